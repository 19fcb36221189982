#include "convert/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MB = std::size_t{1} << 20;

// Every test starts from an empty keeper with room for what it keeps.
class BufferPool : public ::testing::Test {
 protected:
  void SetUp() override {
    conv::release_kept_buffers();
    saved_ = conv::kept_buffer_budget();
    conv::set_kept_buffer_budget(256 * MB);
  }
  void TearDown() override { conv::set_kept_buffer_budget(saved_); }

 private:
  std::size_t saved_ = 0;
};

TEST_F(BufferPool, AGivenBackBlockServesTheNextRequestThatFits) {
  conv::Buffer a = conv::allocate_buffer(3 * MB);
  ASSERT_TRUE(a);
  std::memset(a.get(), 0xAB, 3 * MB);
  std::uint8_t* const first = a.get();
  const std::size_t capacity = a.get_deleter().capacity();
  EXPECT_GE(capacity, 3 * MB);
  a.reset();
  EXPECT_EQ(conv::kept_buffer_bytes(), capacity);

  conv::Buffer b = conv::allocate_buffer(3 * MB + 5);
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(conv::kept_buffer_bytes(), 0u);
  std::memset(b.get(), 0, 3 * MB + 5);  // every requested byte is there
}

TEST_F(BufferPool, TheSmallestBlockThatFits) {
  conv::Buffer four = conv::allocate_buffer(4 * MB), sixteen = conv::allocate_buffer(16 * MB);
  std::uint8_t* const p4 = four.get();
  std::uint8_t* const p16 = sixteen.get();
  four.reset();
  sixteen.reset();
  // request | buffer it gets (nullptr: a new one)
  const struct {
    std::size_t bytes;
    std::uint8_t* expect;
  } cases[] = {
      {3 * MB, p4},       // the 4 MB buffer, not the 16 MB one
      {5 * MB, p16},      // 4 MB is taken
      {2 * MB, nullptr},  // none left
  };
  std::vector<conv::Buffer> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    held.push_back(conv::allocate_buffer(c.bytes));
    ASSERT_TRUE(held.back());
    if (c.expect) {
      EXPECT_EQ(held.back().get(), c.expect);
    } else {
      EXPECT_NE(held.back().get(), p4);
      EXPECT_NE(held.back().get(), p16);
    }
  }
}

TEST_F(BufferPool, TheBudgetDropsTheOldestAndZeroKeepsNothing) {
  conv::set_kept_buffer_budget(9 * MB);
  conv::Buffer a = conv::allocate_buffer(4 * MB), b = conv::allocate_buffer(4 * MB), c = conv::allocate_buffer(4 * MB);
  std::uint8_t* const pb = b.get();
  std::uint8_t* const pc = c.get();
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(conv::kept_buffer_bytes(), 8 * MB);  // a went back to the system
  conv::Buffer again = conv::allocate_buffer(4 * MB);
  EXPECT_TRUE(again.get() == pb || again.get() == pc);

  conv::set_kept_buffer_budget(0);
  EXPECT_EQ(conv::kept_buffer_bytes(), 0u);
  again.reset();
  EXPECT_EQ(conv::kept_buffer_bytes(), 0u);

  conv::set_kept_buffer_budget(64 * MB);
  conv::allocate_buffer(4 * MB).reset();
  conv::allocate_buffer(MB / 2).reset();  // small requests use the heap and are not kept
  EXPECT_EQ(conv::kept_buffer_bytes(), 4 * MB);
  conv::release_kept_buffers();
  EXPECT_EQ(conv::kept_buffer_bytes(), 0u);
  EXPECT_EQ(conv::kept_buffer_budget(), 64 * MB);
}

TEST_F(BufferPool, ZeroBytesIsNoBlock) { EXPECT_FALSE(conv::allocate_buffer(0)); }

#if defined(__SANITIZE_ADDRESS__)
// The fuzzing of the decoders relies on the sanitizer seeing overruns of these buffers.
TEST_F(BufferPool, TheSanitizerSeesPastTheRequestAndIntoKeptBuffers) {
  EXPECT_DEATH(
      {
        conv::Buffer b = conv::allocate_buffer(3 * MB + 1);
        volatile std::uint8_t* p = b.get();
        p[3 * MB + 1] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        conv::Buffer b = conv::allocate_buffer(3 * MB);
        volatile std::uint8_t* p = b.get();
        b.reset();
        p[0] = 1;
      },
      "use-after-poison");
  // Given back to the system rather than kept.
  EXPECT_DEATH(
      {
        conv::set_kept_buffer_budget(0);
        conv::Buffer b = conv::allocate_buffer(3 * MB);
        volatile std::uint8_t* p = b.get();
        b.reset();
        p[0] = 1;
      },
      "use-after-poison");
}
#endif

// Threads taking and giving back buffers of mixed sizes: a buffer handed to two holders at once
// would show as a stamp overwritten by the other holder.
TEST_F(BufferPool, NeverHandedToTwoHoldersAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &bad] {
      std::mt19937 rng{unsigned(t)};
      for (int i = 0; i < 150; ++i) {
        const std::size_t bytes = MB + rng() % (6 * MB);
        conv::Buffer b = conv::allocate_buffer(bytes);
        if (!b) {
          ++bad[std::size_t(t)];
          continue;
        }
        const std::uint8_t stamp = std::uint8_t(t * 16 + i % 16);
        std::memset(b.get(), stamp, bytes);
        std::this_thread::yield();
        for (std::size_t at : {std::size_t(0), bytes / 2, bytes - 1}) bad[std::size_t(t)] += b[at] != stamp;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[std::size_t(t)], 0) << t;
  EXPECT_LE(conv::kept_buffer_bytes(), 256 * MB);
}

}  // namespace
