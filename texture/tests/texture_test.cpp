#include "texture/texture.h"
#include "texture/isa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const char* s) {
  Bytes out;
  for (const char* p = s; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// A w x h level where texel i (row-major) is f(i).
template <class F>
Bytes level(std::uint32_t w, std::uint32_t h, F f) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    const std::array<std::uint8_t, 4> t = f(i);
    std::memcpy(&px[4 * i], t.data(), 4);
  }
  return px;
}
std::array<std::uint8_t, 4> grey(int v, int a = 255) {
  return {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), std::uint8_t(a)};
}

std::uint32_t word_at(const std::array<std::uint8_t, 128>& b, int off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t(b[off + 3]) << 24;
}

TEST(DdsHeader, WordsForCommonCases) {
  struct Case {
    std::uint32_t w, h;
    const char* fmt;
    std::uint32_t mips, flags, pitch, caps;
  };
  // w | h | fmt | mip count -> flags | pitch or linear size | caps
  const Case cases[] = {
      {1024, 1024, "DXT1", 0, 0x81007, 524288, 0x1000},
      {1024, 1024, "DXT5", 0, 0x81007, 1048576, 0x1000},
      {1024, 1024, "RGBA8", 0, 0x100F, 4096, 0x1000},
      {1024, 1024, "DXT5", 11, 0xA1007, 1048576, 0x401008},
      {1024, 1024, "RGBA8", 11, 0x2100F, 4096, 0x401008},
      {1024, 1024, "DXT5", 1, 0x81007, 1048576, 0x1000},  // one level: no mip flags
      {2, 2, "DXT1", 0, 0x81007, 8, 0x1000},
      {1, 1, "DXT5", 0, 0x81007, 16, 0x1000},
      {3, 5, "bogus", 0, 0x100F, 12, 0x1000},  // any other tag is uncompressed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fmt) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " mips " +
                 std::to_string(c.mips));
    const auto b = tex::dds_header_bytes(c.w, c.h, c.fmt, c.mips);
    EXPECT_EQ(word_at(b, 4), 124u);
    EXPECT_EQ(word_at(b, 8), c.flags);
    EXPECT_EQ(word_at(b, 12), c.h);
    EXPECT_EQ(word_at(b, 16), c.w);
    EXPECT_EQ(word_at(b, 20), c.pitch);
    EXPECT_EQ(word_at(b, 28), c.mips);
    EXPECT_EQ(word_at(b, 108), c.caps);
    for (int off : {24, 112, 116, 120, 124}) EXPECT_EQ(word_at(b, off), 0u) << off;
  }
}

TEST(DdsHeader, ExactBytes) {
  // 4x4 DXT1 single level, and the 1x1 uncompressed header.
  Bytes dxt1 = hex("44445320 7C000000 07100800 04000000 04000000 08000000");
  dxt1.resize(dxt1.size() + 52, 0);
  for (std::uint8_t b : hex("20000000 04000000 44585431")) dxt1.push_back(b);
  dxt1.resize(dxt1.size() + 20, 0);
  for (std::uint8_t b : hex("00100000")) dxt1.push_back(b);
  dxt1.resize(dxt1.size() + 16, 0);
  ASSERT_EQ(dxt1.size(), 128u);
  const auto got = tex::dds_header_bytes(4, 4, "DXT1");
  EXPECT_EQ(Bytes(got.begin(), got.end()), dxt1);

  const auto u = tex::dds_header_bytes(1, 1, "RGBA8");
  EXPECT_EQ(Bytes(u.begin() + 8, u.begin() + 24), hex("0F100000 01000000 01000000 04000000"));
  EXPECT_EQ(Bytes(u.begin() + 76, u.begin() + 108),
            hex("20000000 41000000 00000000 20000000 0000FF00 00FF0000 FF000000 000000FF"));
}

TEST(DdsHeader, WriterPutsExactly128Bytes) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputc('x', f);  // written at the current position, not at the start
  ASSERT_TRUE(tex::w_dds_h(f, 4, 4, "DXT1"));
  EXPECT_EQ(std::ftell(f), 129);
  std::fclose(f);
}

TEST(Rgba, TexelsAreBgra) {
  const Bytes red = {255, 0, 0, 255};
  EXPECT_EQ(tex::w_rgba(red.data(), 1, 1), hex("0000FFFF"));
  const Bytes two = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(tex::w_rgba(two.data(), 2, 1), hex("03020104 07060508"));
}

TEST(Rgb565, PackAndExpand) {
  EXPECT_EQ(tex::_565(255, 255, 255), 0xFFFF);
  EXPECT_EQ(tex::_565(255, 0, 0), 0xF800);
  EXPECT_EQ(tex::_565(7, 3, 7), 0);  // truncation, not rounding
  EXPECT_EQ(tex::_888(0xFFFF), (tex::Rgb888{255, 255, 255}));
  // No bit replication: 5-bit 16 is 16*255/31 = 131, 6-bit 32 is 32*255/63 = 129.
  EXPECT_EQ(tex::_888(tex::_565(128, 128, 128)), (tex::Rgb888{131, 129, 131}));
}

struct BlockCase {
  const char* name;
  std::uint32_t w, h;
  Bytes px;
  const char* bc1;        // expected c_dxt1 bytes
  const char* bc3_alpha;  // expected alpha half of the first c_dxt5 block, or nullptr
};

std::vector<BlockCase> block_cases() {
  auto uni = [](std::array<std::uint8_t, 4> t) { return level(4, 4, [=](std::uint32_t) { return t; }); };
  std::vector<BlockCase> v;
  // name | w | h | texels -> BC1 bytes | BC3 alpha half
  v.push_back({"white", 4, 4, uni(grey(255)), "FFFFFFFF00000000", "FFFF000000000000"});
  v.push_back({"black", 4, 4, uni(grey(0)), "0000000000000000", "FFFF000000000000"});
  v.push_back({"red", 4, 4, uni({255, 0, 0, 255}), "00F800F800000000", nullptr});
  v.push_back({"transparent", 4, 4, uni(grey(0, 0)), "0000000000000000", "0000000000000000"});
  v.push_back({"alpha128", 4, 4, uni(grey(255, 128)), "FFFFFFFF00000000", "8080000000000000"});
  v.push_back({"checker", 4, 4, level(4, 4, [](std::uint32_t i) { return grey(i % 2 ? 0 : 255); }), "FFFF000044444444",
               nullptr});
  v.push_back({"2x2 white", 2, 2, uni(grey(255)), "FFFF000050505555", "FF00400224499224"});
  v.push_back({"1x1 white", 1, 1, Bytes{255, 255, 255, 255}, "FFFF000054555555", nullptr});
  v.push_back(
      {"ramp", 4, 4, level(4, 4, [](std::uint32_t i) { return grey(int(17 * i)); }), "FFFF0000D5FFAA02", nullptr});
  const int steps[8] = {0, 36, 73, 109, 146, 182, 219, 255};
  v.push_back({"eight alphas", 4, 4, level(4, 4, [&](std::uint32_t i) { return grey(0, steps[i % 8]); }),
               "0000000000000000", "FF00B9CB09B9CB09"});
  const int four[4] = {0, 255, 128, 64};
  v.push_back({"four alphas", 4, 4, level(4, 4, [&](std::uint32_t i) { return grey(0, four[i % 4]); }),
               "0000000000000000", "FF00011DD0011DD0"});
  return v;
}

TEST(BlockEncoders, GoldenBlocks) {
  for (const BlockCase& c : block_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bc1 = tex::c_dxt1(c.px.data(), c.w, c.h);
    EXPECT_EQ(bc1, hex(c.bc1));
    const Bytes bc3 = tex::c_dxt5(c.px.data(), c.w, c.h);
    ASSERT_EQ(bc3.size(), 16u);
    // The colour half is the BC1 block of the same padded texels.
    EXPECT_EQ(Bytes(bc3.begin() + 8, bc3.end()), bc1);
    if (c.bc3_alpha) {
      EXPECT_EQ(Bytes(bc3.begin(), bc3.begin() + 8), hex(c.bc3_alpha));
    }
  }
}

TEST(BlockEncoders, SizesAndAlphaIgnoredByBc1) {
  const Bytes five = level(5, 5, [](std::uint32_t i) { return grey(int(i * 9), int(i)); });
  EXPECT_EQ(tex::c_dxt1(five.data(), 5, 5).size(), 32u);
  EXPECT_EQ(tex::c_dxt5(five.data(), 5, 5).size(), 64u);
  EXPECT_EQ(tex::bc3_size(4096, 4096), 16777216u);
  EXPECT_EQ(tex::bc1_size(4, 4), 8u);
  Bytes opaque = five;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  EXPECT_EQ(tex::c_dxt1(five.data(), 5, 5), tex::c_dxt1(opaque.data(), 5, 5));
}

TEST(BlockEncoders, AlphaLevelIntegerFormMatchesDoubleForm) {
  // The encoder uses the integer form; the format is defined by the double expression.
  for (int a1 = 0; a1 < 256; ++a1)
    for (int a0 = a1 + 1; a0 < 256; ++a0)
      for (int a = a1; a <= a0; ++a) {
        int dbl = static_cast<int>(static_cast<double>(a - a1) / (a0 - a1) * 7 + 0.5);
        dbl = dbl < 0 ? 0 : dbl > 7 ? 7 : dbl;
        const int integer = (14 * (a - a1) + (a0 - a1)) / (2 * (a0 - a1));
        ASSERT_EQ(integer, dbl) << a << " " << a0 << " " << a1;
      }
}

// Plain per-texel reference: pads the level into a zero-filled copy first, as the format
// is defined, then encodes block by block straight from that definition.
Bytes reference_bc3(const Bytes& px, std::uint32_t w, std::uint32_t h, bool colour_only) {
  const std::uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4, pw = bw * 4;
  Bytes pad(std::size_t{pw} * bh * 4 * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) std::memcpy(&pad[(y * pw) * 4], &px[(y * w) * 4], w * 4);
  Bytes out;
  for (std::uint32_t by = 0; by < bh; ++by)
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      int t[16][4];
      for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c) t[i][c] = pad[((by * 4 + i / 4) * pw + bx * 4 + i % 4) * 4 + c];
      if (!colour_only) {
        int a0 = 0, a1 = 255;
        for (auto& x : t) a0 = std::max(a0, x[3]), a1 = std::min(a1, x[3]);
        std::uint64_t bits = 0;
        for (int i = 0; i < 16 && a0 > a1; ++i) {
          int lv = std::clamp(int(double(t[i][3] - a1) / (a0 - a1) * 7 + 0.5), 0, 7);
          bits |= std::uint64_t(lv == 7 ? 0 : lv == 0 ? 1 : 8 - lv) << (3 * i);
        }
        out.push_back(std::uint8_t(a0));
        out.push_back(std::uint8_t(a1));
        for (int b = 0; b < 6; ++b) out.push_back(std::uint8_t(bits >> (8 * b)));
      }
      int mx[3] = {0, 0, 0}, mn[3] = {255, 255, 255};
      for (auto& x : t)
        for (int c = 0; c < 3; ++c) mx[c] = std::max(mx[c], x[c]), mn[c] = std::min(mn[c], x[c]);
      const std::uint16_t c0 = tex::_565(mx[0], mx[1], mx[2]), c1 = tex::_565(mn[0], mn[1], mn[2]);
      const tex::Rgb888 e0 = tex::_888(c0), e1 = tex::_888(c1);
      int p[4][3] = {{e0.r, e0.g, e0.b}, {e1.r, e1.g, e1.b}};
      for (int c = 0; c < 3; ++c) {
        p[2][c] = (2 * p[0][c] + p[1][c]) / 3;
        p[3][c] = (p[0][c] + 2 * p[1][c]) / 3;
      }
      out.insert(out.end(), {std::uint8_t(c0), std::uint8_t(c0 >> 8), std::uint8_t(c1), std::uint8_t(c1 >> 8)});
      for (int r = 0; r < 4; ++r) {
        std::uint8_t row = 0;
        for (int col = 0; col < 4; ++col) {
          const int* x = t[r * 4 + col];
          int best = 0, bd = INT32_MAX;
          for (int k = 0; k < 4; ++k) {
            int d = 0;
            for (int c = 0; c < 3; ++c) d += (x[c] - p[k][c]) * (x[c] - p[k][c]);
            if (d < bd) {
              bd = d;
              best = k;
            }
          }
          row |= std::uint8_t(best << (2 * col));
        }
        out.push_back(row);
      }
    }
  return out;
}

TEST(BlockEncoders, LevelEncoderMatchesReferenceOnRandomLevels) {
  std::mt19937 rng(1234);
  // Odd sizes, and narrow value ranges so that exact distance ties occur often.
  const std::uint32_t sizes[][2] = {{1, 1}, {3, 7}, {5, 5}, {17, 9}, {64, 64}, {33, 130}, {257, 3}};
  for (auto [w, h] : sizes)
    for (int range : {256, 4, 2}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " range " + std::to_string(range));
      Bytes px(std::size_t{w} * h * 4);
      const int base = int(rng() % (257 - range));
      for (auto& b : px) b = std::uint8_t(base + int(rng() % range));
      EXPECT_EQ(tex::c_dxt1(px.data(), w, h), reference_bc3(px, w, h, true));
      EXPECT_EQ(tex::c_dxt5(px.data(), w, h), reference_bc3(px, w, h, false));
    }
}

// Every encoder path this machine can run, restored to the default afterwards.
class EncoderPaths : public ::testing::TestWithParam<tex::detail::Isa> {
 protected:
  void SetUp() override {
    if (!tex::detail::isa_supported(GetParam()))
      GTEST_SKIP() << tex::detail::isa_name(GetParam()) << " is not supported on this processor or build";
    ASSERT_EQ(tex::detail::set_isa(GetParam()), GetParam());
  }
  void TearDown() override { tex::detail::set_isa(tex::detail::best_isa()); }
};

// How many texels of a level have two different palette colours at the same, smallest
// distance: the fixture must contain such ties for the lowest-index rule to be tested.
std::size_t colour_ties(const Bytes& px, std::uint32_t w, std::uint32_t h) {
  std::size_t ties = 0;
  for (std::uint32_t by = 0; by < h / 4; ++by)
    for (std::uint32_t bx = 0; bx < w / 4; ++bx) {
      int mx[3] = {0, 0, 0}, mn[3] = {255, 255, 255};
      for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) {
          const int v = px[((by * 4 + i / 4) * w + bx * 4 + i % 4) * 4 + c];
          mx[c] = std::max(mx[c], v), mn[c] = std::min(mn[c], v);
        }
      const tex::Rgb888 e0 = tex::_888(tex::_565(mx[0], mx[1], mx[2])), e1 = tex::_888(tex::_565(mn[0], mn[1], mn[2]));
      if (e0 == e1) continue;
      const int p[2][3] = {{e0.r, e0.g, e0.b}, {e1.r, e1.g, e1.b}};
      int pal[4][3];
      for (int c = 0; c < 3; ++c) {
        pal[0][c] = p[0][c], pal[1][c] = p[1][c];
        pal[2][c] = (2 * p[0][c] + p[1][c]) / 3, pal[3][c] = (p[0][c] + 2 * p[1][c]) / 3;
      }
      for (int i = 0; i < 16; ++i) {
        int d[4];
        for (int k = 0; k < 4; ++k) {
          d[k] = 0;
          for (int c = 0; c < 3; ++c) {
            const int v = px[((by * 4 + i / 4) * w + bx * 4 + i % 4) * 4 + c] - pal[k][c];
            d[k] += v * v;
          }
        }
        const int best = *std::min_element(d, d + 4);
        int at_best = 0;
        for (int k = 0; k < 4; ++k) at_best += d[k] == best;
        ties += at_best > 1;
      }
    }
  return ties;
}

TEST_P(EncoderPaths, MatchReferenceOnRandomLevels) {
  std::mt19937 rng(99);
  // Widths around the vector group sizes (2 and 4 blocks) and their remainders, heights
  // with partial block rows; narrow value ranges make exact distance ties common, full
  // ranges exercise the extremes.
  const std::uint32_t sizes[][2] = {{1, 1},   {4, 4},   {8, 4},   {16, 16},  {13, 6},   {20, 9},
                                    {36, 11}, {64, 63}, {67, 33}, {200, 17}, {259, 130}};
  std::size_t ties = 0;
  for (auto [w, h] : sizes)
    for (int range : {256, 9, 4, 2}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " range " + std::to_string(range));
      Bytes px(std::size_t{w} * h * 4);
      const int base = int(rng() % (257 - range));
      for (auto& b : px) b = std::uint8_t(base + int(rng() % range));
      ties += colour_ties(px, w, h);
      ASSERT_EQ(tex::c_dxt1(px.data(), w, h), reference_bc3(px, w, h, true));
      ASSERT_EQ(tex::c_dxt5(px.data(), w, h), reference_bc3(px, w, h, false));
    }
  EXPECT_GT(ties, 1000u) << "the fixture lost its exact ties";
}

TEST_P(EncoderPaths, MatchReferenceAcrossSpans) {
  // A vector path may take a shorter road for blocks whose channels span little or nothing;
  // these levels put every block's colour span on either side of any such limit, with its
  // extremes at the ends of the byte range too (where the endpoint colours round past the
  // extremes), and give about two blocks in three a single alpha, so that neighbours of
  // either kind meet.
  std::mt19937 rng(2024);
  const std::uint32_t w = 64, h = 32;
  for (int span : {0, 1, 7, 8, 31, 48, 49, 50, 51, 63, 76, 89, 90, 91, 92, 104, 127, 128, 200, 255})
    for (int where : {0, 1, 2}) {
      SCOPED_TRACE("span " + std::to_string(span) + " at " + std::to_string(where));
      Bytes px(std::size_t{w} * h * 4);
      for (std::uint32_t by = 0; by < h / 4; ++by)
        for (std::uint32_t bx = 0; bx < w / 4; ++bx) {
          // Per block and channel: the full span on one channel at least, a random one on
          // the others; based at 0, at the top, or anywhere.
          int lo[3], sp[3];
          const int full = int(rng() % 3);
          for (int c = 0; c < 3; ++c) {
            sp[c] = c == full ? span : int(rng() % (span + 1));
            lo[c] = where == 0   ? int(rng() % 4)
                    : where == 1 ? 255 - sp[c] - int(rng() % std::min(4, 256 - sp[c]))
                                 : int(rng() % (256 - sp[c]));
          }
          const int corner_lo = int(rng() % 16), corner_hi = (corner_lo + 1 + int(rng() % 15)) % 16;
          const int alpha_kind = int(rng() % 3), one_alpha = alpha_kind == 0 ? 255 : int(rng() % 256);
          for (int i = 0; i < 16; ++i) {
            std::uint8_t* t = &px[((by * 4 + i / 4) * w + bx * 4 + i % 4) * 4];
            for (int c = 0; c < 3; ++c) {
              const int v = i == corner_lo ? 0 : i == corner_hi ? sp[c] : int(rng() % (sp[c] + 1));
              t[c] = std::uint8_t(lo[c] + v);
            }
            t[3] = std::uint8_t(alpha_kind == 2 ? int(rng()) : one_alpha);
          }
        }
      ASSERT_EQ(tex::c_dxt1(px.data(), w, h), reference_bc3(px, w, h, true));
      ASSERT_EQ(tex::c_dxt5(px.data(), w, h), reference_bc3(px, w, h, false));
    }
}

TEST_P(EncoderPaths, EveryAlphaTriple) {
  // One block per run of 14 alphas a1 <= a <= a0 for every pair a1 < a0, plus the two
  // endpoints: every (a0, a1, a) the alpha rule can meet, in shifting texel positions.
  std::vector<std::array<std::uint8_t, 16>> blocks;
  for (int a1 = 0; a1 < 256; ++a1)
    for (int a0 = a1; a0 < 256; ++a0)
      for (int first = a1; first <= a0; first += 14) {
        std::array<std::uint8_t, 16> b;
        b[0] = std::uint8_t(a0), b[1] = std::uint8_t(a1);
        for (int i = 2; i < 16; ++i) b[i] = std::uint8_t(std::min(a0, first + i - 2));
        std::rotate(b.begin(), b.begin() + blocks.size() % 16, b.end());
        blocks.push_back(b);
      }
  const std::uint32_t bw = 256, bh = std::uint32_t((blocks.size() + bw - 1) / bw), w = bw * 4, h = bh * 4;
  Bytes px(std::size_t{w} * h * 4, 0);
  std::mt19937 rng(7);
  for (std::size_t k = 0; k < blocks.size(); ++k)
    for (int i = 0; i < 16; ++i) {
      std::uint8_t* t = &px[((k / bw * 4 + i / 4) * w + k % bw * 4 + i % 4) * 4];
      t[0] = std::uint8_t(rng()), t[1] = std::uint8_t(rng()), t[2] = std::uint8_t(rng());
      t[3] = blocks[k][i];
    }
  const Bytes got = tex::c_dxt5(px.data(), w, h), want = reference_bc3(px, w, h, false);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size() / 16; ++k)
    ASSERT_EQ(std::memcmp(&got[16 * k], &want[16 * k], 16), 0)
        << "block " << k << " alphas a0 " << int(want[16 * k]) << " a1 " << int(want[16 * k + 1]);
}

TEST_P(EncoderPaths, SlicesAndThreadsGiveTheWholeLevel) {
  // Large enough to be split across threads by the whole-level encoders, with an odd edge.
  const std::uint32_t w = 1030, h = 517, rows = (h + 3) / 4;
  std::mt19937 rng(5);
  Bytes px(std::size_t{w} * h * 4);
  for (auto& b : px) b = std::uint8_t(rng());
  const Bytes whole1 = tex::c_dxt1(px.data(), w, h), whole3 = tex::c_dxt5(px.data(), w, h);
  EXPECT_EQ(whole1, reference_bc3(px, w, h, true));
  EXPECT_EQ(whole3, reference_bc3(px, w, h, false));
  // Uneven slices, written in reverse order, fill the same payload.
  Bytes sliced1(whole1.size(), 0xAA), sliced3(whole3.size(), 0xAA);
  const std::uint32_t cuts[] = {rows, 100, 99, 37, 1, 0};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    tex::c_dxt1_rows(px.data(), w, h, cuts[i + 1], cuts[i], sliced1.data());
    tex::c_dxt5_rows(px.data(), w, h, cuts[i + 1], cuts[i], sliced3.data());
  }
  EXPECT_EQ(sliced1, whole1);
  EXPECT_EQ(sliced3, whole3);
}

INSTANTIATE_TEST_SUITE_P(, EncoderPaths,
                         ::testing::Values(tex::detail::Isa::scalar, tex::detail::Isa::avx2, tex::detail::Isa::avx512),
                         [](const auto& param_info) { return std::string(tex::detail::isa_name(param_info.param)); });

}  // namespace
