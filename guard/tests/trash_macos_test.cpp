// The macOS back-end driven through a fake system layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace {

// Checks how guard::_platform_trash drives the macOS calls and turns their failures into a Status,
// without a real trash. The fixture fills a layer table with free functions; plain function
// pointers carry no context, so these reach the running test's state through one global pointer. A
// test sets the statuses and comment, calls _platform_trash, then reads back what the fakes
// recorded. The option fields start at 99 and the wanted flags at true, values no test expects, so
// a call that never came cannot pass for a right one.
struct MacFake {
  std::int32_t make_ref_status = 0;
  std::int32_t move_status = 0;
  const char* comment = nullptr;

  int make_ref_calls = 0;
  std::string path;
  std::uint32_t make_ref_options = 99;
  bool is_directory_wanted = true;
  int move_calls = 0;
  bool move_got_filled_ref = false;
  bool target_wanted = true;
  std::uint32_t move_options = 99;
  std::int32_t comment_for = 0;
};
MacFake* fake = nullptr;

std::int32_t fake_make_ref(const std::uint8_t* path, std::uint32_t options, guard::_FSRef* ref,
                           std::uint8_t* is_directory) {
  ++fake->make_ref_calls;
  fake->path = reinterpret_cast<const char*>(path);
  fake->make_ref_options = options;
  fake->is_directory_wanted = is_directory != nullptr;
  // The 80 bytes run from 0xA0 to 0xEF, so fake_move can tell this ref from a zeroed or partly
  // copied one.
  for (int i = 0; i < 80; ++i) ref->hidden[i] = static_cast<std::uint8_t>(0xA0 + i);
  return fake->make_ref_status;
}
std::int32_t fake_move(const guard::_FSRef* source, guard::_FSRef* target, std::uint32_t options) {
  ++fake->move_calls;
  fake->move_got_filled_ref = true;
  for (int i = 0; i < 80; ++i)
    if (source->hidden[i] != static_cast<std::uint8_t>(0xA0 + i)) fake->move_got_filled_ref = false;
  fake->target_wanted = target != nullptr;
  fake->move_options = options;
  return fake->move_status;
}
const char* fake_comment(std::int32_t status) {
  fake->comment_for = status;
  return fake->comment;
}

class TrashMacos : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &state_;
    layer_.FSPathMakeRefWithOptions = fake_make_ref;
    layer_.FSMoveObjectToTrashSync = fake_move;
    layer_.GetMacOSStatusCommentString = fake_comment;
    // Must come before _platform_init, which reports ENOSYS off Apple systems when no layer is
    // installed.
    guard::_install_macos_layer(&layer_);
    ASSERT_FALSE(guard::_platform_init(guard::Platform::macos));
  }
  void TearDown() override {
    // The fakes write through the global pointer unchecked, so they are taken out before it goes
    // null.
    guard::_install_macos_layer(nullptr);
    fake = nullptr;
  }
  MacFake state_;
  guard::MacSysLayer layer_;
};

TEST_F(TrashMacos, PathBytesGoUnchangedWithLinkOptionAndTheRefIsHandedBack) {
  for (const char* path : {"/Users/u/caf\xC3\xA9 link", "/Volumes/x/raw\xFF"}) {
    SCOPED_TRACE(path);
    // Assigns in place: the global pointer stays valid and the counters restart, so one move is
    // expected per path.
    state_ = MacFake{};
    ASSERT_FALSE(guard::_platform_trash(path));
    EXPECT_EQ(state_.path, path);
    EXPECT_EQ(state_.make_ref_options, 1u);  // kFSPathMakeRefDoNotFollowLeafSymlink
    EXPECT_FALSE(state_.is_directory_wanted);
    EXPECT_EQ(state_.move_calls, 1);
    EXPECT_TRUE(state_.move_got_filled_ref);
    EXPECT_FALSE(state_.target_wanted);
    EXPECT_EQ(state_.move_options, 0u);
  }
}

TEST_F(TrashMacos, FailuresCarryTheStatusCommentWithReplacementCharacters) {
  // A failed make-ref must stop the work before the move, hence 0 moves in those rows. In the "bad
  // bytes" row 0xFF, 0xFE and the cut-off 0xC3 each become one U+FFFD.
  struct Case {
    const char* what;
    std::int32_t make_ref_status, move_status;
    const char* comment;
    const char* message;
    int errnum;
    int move_calls;
  };
  // case           | make-ref | move  | comment bytes         | message                    | errno  | moves
  const Case cases[] = {
      {"no such file", -43, 0, "File not found", "File not found", ENOENT, 0},
      {"bad bytes", -43, 0, "File \xFF\xFEnot \xC3", "File \xEF\xBF\xBD\xEF\xBF\xBDnot \xEF\xBF\xBD", ENOENT, 0},
      {"move refused", 0, -5000, "Access denied", "Access denied", EACCES, 1},
      {"no comment", 0, -36, nullptr, "OSStatus -36 (no description)", EIO, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_ = MacFake{};
    state_.make_ref_status = c.make_ref_status;
    state_.move_status = c.move_status;
    state_.comment = c.comment;
    const guard::Status s = guard::_platform_trash("/Users/u/f");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->message, c.message);
    EXPECT_EQ(s->errnum, c.errnum);
    EXPECT_EQ(state_.move_calls, c.move_calls);
    // The comment is looked up for the call that failed: -43 from make-ref, but -5000 or -36 from
    // the move.
    EXPECT_EQ(state_.comment_for, c.make_ref_status != 0 ? c.make_ref_status : c.move_status);
  }
}

#ifndef __APPLE__
TEST(TrashMacosBinding, RealLayerIsNotAvailableHere) {
  guard::_install_macos_layer(nullptr);
  const guard::Status s = guard::_platform_init(guard::Platform::macos);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, ENOSYS);
}
#endif

}  // namespace
