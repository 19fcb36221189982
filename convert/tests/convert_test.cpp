#include "convert/buffer_pool.h"
#include "convert/convert.h"
#include "convert/resample.h"
#include "convert/tests/resample_reference.h"
#include "testing/temp_dir.h"
#include "texture/texture.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <zlib.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <utility>
#include <sstream>
#include <string>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;
using ddstest::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> t) {
  Bytes px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], t.data(), 4);
  return px;
}
Bytes noise(std::uint32_t w, std::uint32_t h, unsigned seed, bool alpha) {
  std::mt19937 rng(seed);
  Bytes px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3 && !alpha) ? 255 : std::uint8_t(rng());
  return px;
}
void write_png(const std::string& path, std::uint32_t w, std::uint32_t h, const Bytes& px) {
  ASSERT_TRUE(stbi_write_png(path.c_str(), int(w), int(h), 4, px.data(), int(w * 4)));
}
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
conv::RgbaImage image_of(std::uint32_t w, std::uint32_t h, const Bytes& px) {
  auto img = conv::RgbaImage::create(w, h);
  std::memcpy(img->data(), px.data(), px.size());
  return std::move(*img);
}
std::uint32_t word(const Bytes& b, std::size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t(b[off + 3]) << 24;
}

TEST(ConvertFit, Rectangles) {
  struct Case {
    std::uint32_t sw, sh, tw, th, x, y, w, h;
  };
  // source | target -> x | y | width | height
  const Case cases[] = {
      {2048, 1024, 1024, 1024, 0, 256, 1024, 512}, {512, 1536, 1024, 1024, 341, 0, 341, 1024},
      {79, 237, 1024, 1024, 341, 0, 341, 1023},  // 237 * (1024/237) is just below 1024
      {640, 480, 256, 256, 0, 32, 256, 192},       {300, 7, 32, 32, 0, 15, 32, 1},  // at least one row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    const conv::FitRect r = conv::fit_rect(c.sw, c.sh, c.tw, c.th);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.y, c.y);
    EXPECT_EQ(r.width, c.w);
    EXPECT_EQ(r.height, c.h);
  }
}

TEST(ConvertMips, LevelCountsAndSizes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t levels;
  };
  const Case cases[] = {{32, 32, 6},      {64, 64, 7},  {128, 128, 8}, {256, 256, 9}, {512, 512, 10},
                        {1024, 1024, 11}, {256, 64, 9}, {1, 1, 1},     {5, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto img = image_of(c.w, c.h, noise(c.w, c.h, 7, true));
    const auto levels = conv::gen_mips(img);
    ASSERT_EQ(levels.size(), c.levels);
    std::uint32_t w = c.w, h = c.h;
    for (const auto& l : levels) {
      EXPECT_EQ(l.width(), w);
      EXPECT_EQ(l.height(), h);
      w = std::max(1u, w / 2);
      h = std::max(1u, h / 2);
    }
    EXPECT_EQ(std::memcmp(levels[0].data(), img.data(), img.size_bytes()), 0);
  }
  const auto wide = image_of(256, 64, noise(256, 64, 1, false));
  const auto chain = conv::gen_mips(wide);
  EXPECT_EQ(chain[6].width(), 4u);
  EXPECT_EQ(chain[7].width(), 2u);
  EXPECT_EQ(chain[8].width(), 1u);
  EXPECT_EQ(conv::gen_mips(wide, 3).size(), 3u);
}

TEST(ConvertResample, WeightsCoverTheFootprintAndSumToOne) {
  struct Case {
    std::uint32_t src, dst;
    int min_taps;
  };
  // A 4:1 reduction stretches the 3-lobe kernel over 4 * 6 source texels.
  const Case cases[] = {{4096, 1024, 23}, {1024, 1024, 1}, {10, 37, 5}, {7, 1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + "->" + std::to_string(c.dst));
    const conv::AxisWeights aw = conv::lanczos_weights(c.src, c.dst);
    for (std::uint32_t i = 0; i < c.dst; ++i) {
      std::int32_t sum = 0;
      for (int t = 0; t < aw.count[i]; ++t) sum += aw.w[std::size_t(i) * aw.stride + t];
      ASSERT_EQ(sum, conv::WEIGHT_ONE);
      ASSERT_GE(aw.start[i], 0);
      ASSERT_LE(aw.start[i] + aw.count[i], int(c.src));
    }
    EXPECT_GE(aw.count[c.dst / 2], c.min_taps);
  }
}

TEST(ConvertResample, WeightsStayWithinWhatTheSumsCanHold) {
  // The 32-bit sums hold any window whose rounded |weights| add up to at most 65535 / 16384,
  // about 4 (see resample.cpp): the kernel's lobes keep every window near 1.55 at worst (a
  // resize by one texel, sampled half a texel off the kernel's centre), reductions,
  // enlargements, odd ratios and folded edges alike.
  double worst = 0;
  for (std::uint32_t src : {1u, 2u, 3u, 5u, 7u, 16u, 26u, 37u, 100u, 255u, 1000u, 4096u})
    for (std::uint32_t dst : {1u, 2u, 3u, 4u, 9u, 25u, 31u, 64u, 99u, 256u, 1023u, 4096u}) {
      const conv::AxisWindows w(src, dst);
      worst = std::max(worst, w.largest_abs_sum());
    }
  EXPECT_GT(worst, 1.5);
  EXPECT_LT(worst, 1.6);
}

TEST(ConvertResample, WindowsWorkedOutOneByOneAreTheTablesWeights) {
  // The horizontal pass reads a table of weights, the vertical pass asks for them one by one;
  // one weight off by a unit would change bytes. Edges where taps fold, reductions to one
  // texel, enlargements, and an axis reduced 4096-fold.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{4096, 1024}, {1024, 1},   {1, 16}, {7, 1},      {10, 37},
                                                           {1000, 999},  {237, 1023}, {3, 2},  {65535, 16}, {5, 5}};
  for (const auto& [src, dst] : cases) {
    SCOPED_TRACE(std::to_string(src) + "->" + std::to_string(dst));
    const conv::AxisWeights table = conv::lanczos_weights(src, dst);
    const conv::AxisWindows windows(src, dst);
    ASSERT_EQ(windows.size(), dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
      ASSERT_EQ(windows.start(i), table.start[i]) << "output " << i;
      ASSERT_EQ(windows.count(i), table.count[i]) << "output " << i;
      for (int t = 0; t < table.count[i]; ++t)
        ASSERT_EQ(windows.weight(i, table.start[i] + t), table.w[std::size_t(i) * table.stride + t])
            << i << " tap " << t;
    }
  }
}

TEST(ConvertResample, WeightsWorkedOutWithoutATableSumToOne) {
  // An axis with more taps than are held works each weight out when it is asked for, from the
  // same doubles as the rounding that was made good when the windows were laid out: every
  // window still sums to exactly one.
  const std::uint32_t src = 1u << 22;
  for (std::uint32_t dst : {3u, 1u}) {
    const conv::AxisWindows windows(src, dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
      std::int64_t sum = 0;
      for (std::int32_t j = windows.start(i); j < windows.start(i) + windows.count(i); ++j) sum += windows.weight(i, j);
      EXPECT_EQ(sum, conv::WEIGHT_ONE) << src << "->" << dst << " output " << i;
    }
  }
}

TEST(ConvertResample, MatchesDoubleReferenceWithinOne) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
    bool alpha;
  };
  // The next two reduce one axis 10,000-fold: thousands of taps of a unit or two each, where
  // rounding every tap alone would throw the window off. The last has too many taps for its
  // weights to be held, so they are worked out as they are asked for.
  const Case cases[] = {{64, 48, 16, 12, true},  {33, 17, 50, 9, true},   {40, 40, 10, 10, false},
                        {7, 5, 3, 11, true},     {2, 20000, 2, 2, false}, {20000, 2, 2, 2, true},
                        {2, 1200000, 2, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    const Bytes src = noise(c.sw, c.sh, c.sw * 31 + c.dh, c.alpha);
    const auto got = conv::resample({c.sw, c.sh, src.data()}, c.dw, c.dh);
    ASSERT_TRUE(got);
    const Bytes want = reference_resample(src, c.sw, c.sh, c.dw, c.dh);
    EXPECT_LE(worst_visible_diff(got->data(), want), 1);
  }
}

// An image handed out row by row, as a decoder would, and at most once each.
class VectorRows : public conv::RowSource {
 public:
  VectorRows(std::uint32_t w, std::uint32_t h, const Bytes& px, std::uint32_t fail_at = UINT32_MAX)
      : w_(w), h_(h), px_(px), fail_at_(fail_at) {}
  std::uint32_t width() const noexcept override { return w_; }
  std::uint32_t height() const noexcept override { return h_; }
  const std::uint8_t* next_row() noexcept override {
    if (taken_ >= h_ || taken_ == fail_at_) return nullptr;
    return px_.data() + std::size_t(taken_++) * w_ * 4;
  }
  std::uint32_t taken_ = 0;

 private:
  std::uint32_t w_, h_;
  const Bytes& px_;
  std::uint32_t fail_at_;
};

TEST(ConvertResample, RowsInTurnGiveTheWholeImagesBytes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // Reductions by whole and odd factors, enlargements, either pass first, an axis kept at its
  // size, the same size, single rows and columns.
  const Case cases[] = {{256, 256, 64, 64}, {200, 100, 100, 100}, {100, 200, 100, 100}, {37, 29, 90, 70},
                        {300, 20, 17, 40},  {20, 300, 40, 17},    {64, 48, 64, 12},     {64, 48, 16, 48},
                        {33, 33, 33, 33},   {1, 50, 5, 5},        {50, 1, 5, 5},        {9, 9, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    const Bytes src = noise(c.sw, c.sh, c.sw * 7 + c.dh, true);
    const auto whole = conv::resample({c.sw, c.sh, src.data()}, c.dw, c.dh);
    VectorRows rows(c.sw, c.sh, src);
    const auto streamed = conv::resample_rows(rows, c.dw, c.dh);
    ASSERT_TRUE(whole && streamed);
    EXPECT_EQ(Bytes(streamed->data(), streamed->data() + streamed->size_bytes()),
              Bytes(whole->data(), whole->data() + whole->size_bytes()));
    EXPECT_EQ(rows.taken_, c.sh) << "every row is taken, so that a decoder reads its file to the end";
  }
  // A source that fails part-way gives nothing, whichever pass it fails in, on one thread or
  // shared.
  for (bool shared : {false, true})
    for (std::uint32_t fail_at : {0u, 40u, 99u}) {
      const Bytes src = noise(80, 100, fail_at, true);
      VectorRows rows(80, 100, src, fail_at);
      EXPECT_FALSE(conv::resample_rows(rows, 20, 25, shared)) << fail_at << (shared ? " shared" : "");
    }
}

TEST(ConvertResample, RowsWiderThanAnyTable) {
  // Rows of more than half a million texels are filtered from their bytes with weights worked
  // out as they go (a float line or a weight table of them would be hundreds of megabytes):
  // the same filter, whole and streamed.
  const std::uint32_t sw = 600000, sh = 3, dw = 7, dh = 2;
  const Bytes src = noise(sw, sh, 17, true);
  const auto whole = conv::resample({sw, sh, src.data()}, dw, dh);
  VectorRows rows(sw, sh, src);
  const auto streamed = conv::resample_rows(rows, dw, dh);
  ASSERT_TRUE(whole && streamed);
  EXPECT_EQ(Bytes(streamed->data(), streamed->data() + streamed->size_bytes()),
            Bytes(whole->data(), whole->data() + whole->size_bytes()));
  EXPECT_LE(worst_visible_diff(whole->data(), reference_resample(src, sw, sh, dw, dh)), 1);
}

TEST(ConvertResample, InvariantsOfAlphaWeighting) {
  // A constant image stays exactly constant, up and down.
  for (auto [dw, dh] : {std::pair{13u, 7u}, std::pair{200u, 90u}}) {
    const Bytes src = solid(50, 30, {200, 17, 99, 140});
    const auto got = conv::resample({50, 30, src.data()}, dw, dh);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->data(), got->data() + got->size_bytes()), solid(dw, dh, {200, 17, 99, 140}));
  }
  // Same size: unchanged, colour of transparent texels included.
  const Bytes n = noise(9, 9, 3, true);
  const auto same = conv::resample({9, 9, n.data()}, 9, 9);
  EXPECT_EQ(Bytes(same->data(), same->data() + same->size_bytes()), n);
  // Transparent red lends no colour: half transparent red, half opaque white gives white.
  Bytes half = solid(16, 16, {255, 255, 255, 255});
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) std::memcpy(&half[(y * 16 + x) * 4], "\xff\x00\x00\x00", 4);
  const auto mixed = conv::resample({16, 16, half.data()}, 4, 4);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint8_t* t = mixed->data() + 4 * i;
    if (t[3] == 0) {
      EXPECT_EQ(t[0] + t[1] + t[2], 0) << "transparent texels are black";
    } else {
      EXPECT_EQ(t[0], 255);
      EXPECT_GE(t[1], 254) << "no red bleeds into the visible white";
      EXPECT_GE(t[2], 254);
    }
  }
}

struct ConvertCase {
  const char* name;
  std::uint32_t sw, sh;
  std::array<std::uint8_t, 4> texel;  // a solid source
  std::uint32_t tw, th;
  const char* fmt;
  bool mips, keep;
  const char* message;
  std::size_t file_size;
  const char* first_block;  // hex of the payload's first bytes, or nullptr
};

std::string hexs(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

TEST(ConvertToDds, Table) {
  // name | source size | texel | target | fmt | mips | keep -> message | file size | first payload bytes
  const ConvertCase cases[] = {
      {"transparent red resampled",
       2048,
       1024,
       {255, 0, 0, 0},
       1024,
       1024,
       "DXT1",
       false,
       false,
       "OK (DXT1 1024x1024)",
       128 + 524288,
       "0000000000000000"},
      {"opaque red resampled",
       2048,
       1024,
       {255, 0, 0, 255},
       1024,
       1024,
       "DXT1",
       false,
       false,
       "OK (DXT1 1024x1024)",
       128 + 524288,
       "00F800F800000000"},
      {"transparent red same size",
       64,
       64,
       {255, 0, 0, 0},
       64,
       64,
       "DXT1",
       false,
       false,
       "OK (DXT1 64x64)",
       128 + 2048,
       "00F800F800000000"},
      {"rgba8 tag as passed",
       8,
       8,
       {1, 2, 3, 4},
       512,
       512,
       "RGBA8",
       false,
       false,
       "OK (RGBA8 512x512)",
       128 + 512 * 512 * 4,
       "03020104"},
      {"dxt5 alpha",
       16,
       16,
       {0, 0, 0, 128},
       16,
       16,
       "DXT5",
       false,
       false,
       "OK (DXT5 16x16)",
       128 + 256,
       "8080000000000000"
       "0000000000000000"},
      {"mips 1x1", 4, 4, {9, 9, 9, 255}, 1, 1, "DXT5", true, false, "OK (DXT5 1x1)", 128 + 16, nullptr},
      {"mips 64",
       64,
       64,
       {9, 9, 9, 255},
       64,
       64,
       "DXT1",
       true,
       false,
       "OK (DXT1 64x64)",
       128 + (256 + 64 + 16 + 4 + 1 + 1 + 1) * 8,
       nullptr},
      {"keep aspect wide",
       200,
       100,
       {255, 255, 255, 255},
       64,
       64,
       "DXT5",
       false,
       true,
       "OK (DXT5 64x64)",
       128 + 16 * 16 * 16,
       "0000000000000000"
       "0000000000000000"},  // top rows: transparent canvas
  };
  TempDir dir;
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / (std::string(c.name) + ".png"), out = dir / (std::string(c.name) + ".dds");
    write_png(in, c.sw, c.sh, solid(c.sw, c.sh, c.texel));
    const conv::ConversionResult r = conv::convert_to_dds(in, out, c.tw, c.th, c.fmt, c.mips, c.keep);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, c.message);
    const Bytes file = read_file(out);
    ASSERT_EQ(file.size(), c.file_size);
    const auto header = tex::dds_header_bytes(
        c.tw, c.th, c.fmt, c.mips ? std::uint32_t(conv::gen_mips(*conv::RgbaImage::zeroed(c.tw, c.th)).size()) : 0);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), Bytes(header.begin(), header.end()));
    if (c.first_block) {
      EXPECT_EQ(hexs(file.data() + 128, std::strlen(c.first_block) / 2), c.first_block);
    }
  }
}

TEST(ConvertToDds, StreamedRowsWriteTheSameFiles) {
  // A conversion among many streams its PNG or JPEG rows into the resampler on its own thread;
  // one alone streams them while the other threads filter; a format without rows is decoded
  // whole and its resampling split. The files are the same to the byte, and so are the
  // messages of a failure.
  TempDir dir;
  const Bytes px = noise(300, 170, 5, true);
  write_png(dir / "a.png", 300, 170, px);
  ASSERT_TRUE(stbi_write_tga((dir / "a.tga").c_str(), 300, 170, 4, px.data()));
  // Tall and smooth, so that most rows are filtered against the row above, and in many
  // groups of rows: the shared road writes each row where its group keeps it, and groups
  // are used again.
  Bytes smooth(std::size_t(80) * 3000 * 4);
  for (std::size_t i = 0; i < smooth.size(); ++i) {
    const std::size_t x = i / 4 % 80, y = i / 320;
    smooth[i] = std::uint8_t(i % 4 == 3 ? 128 + (y / 7) % 128 : (x * 3 + y / 5 + (i % 4) * 40 + (i * 2654435761u >> 29)));
  }
  write_png(dir / "tall.png", 80, 3000, smooth);
  ASSERT_TRUE(stbi_write_tga((dir / "tall.tga").c_str(), 80, 3000, 4, smooth.data()));
  ASSERT_TRUE(stbi_write_jpg((dir / "b.jpg").c_str(), 300, 170, 4, px.data(), 90));
  Bytes cut = read_file(dir / "b.jpg");
  cut.resize(cut.size() * 2 / 3);
  std::ofstream(dir / "cut.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(cut.data()), std::streamsize(cut.size()));
  struct Case {
    const char* input;
    std::uint32_t w, h;
    const char* format;
    bool mips, fit;
  };
  const Case cases[] = {{"a.png", 128, 64, "DXT5", false, false},   {"a.png", 100, 100, "DXT1", true, true},
                        {"a.png", 600, 340, "RGBA8", false, false}, {"b.jpg", 64, 64, "DXT5", true, false},
                        {"b.jpg", 96, 40, "RGBA8", false, true},    {"b.jpg", 300, 170, "DXT5", false, false},
                        {"cut.jpg", 64, 64, "DXT5", false, false},  {"tall.png", 40, 500, "DXT5", false, false},
                        {"tall.png", 80, 3000, "RGBA8", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    // Four threads, so that the automatic pace shares them even on a one-core machine.
    conv::ConversionResult shared, whole;
    tbb::task_arena(4).execute([&] {
      shared = conv::convert_to_dds(dir / c.input, dir / "shared.dds", c.w, c.h, c.format, c.mips, c.fit,
                                    conv::Pace::automatic);
      const fs::path twin = fs::path(dir / c.input).replace_extension(".tga");
      if (fs::exists(twin))
        whole = conv::convert_to_dds(twin, dir / "whole.dds", c.w, c.h, c.format, c.mips, c.fit, conv::Pace::automatic);
    });
    const auto alone = conv::convert_to_dds(dir / c.input, dir / "alone.dds", c.w, c.h, c.format, c.mips, c.fit,
                                            conv::Pace::among_many);
    EXPECT_EQ(alone.ok, shared.ok);
    EXPECT_EQ(alone.message, shared.message);
    if (shared.ok) {
      EXPECT_TRUE(read_file(dir / "alone.dds") == read_file(dir / "shared.dds"));
    }
    if (!whole.message.empty()) {
      ASSERT_TRUE(whole.ok) << whole.message;
      EXPECT_TRUE(read_file(dir / "whole.dds") == read_file(dir / "shared.dds")) << "the same texels decoded whole";
    }
  }
}

TEST(ConvertToDds, MipCountInHeader) {
  TempDir dir;
  write_png(dir / "a.png", 32, 32, noise(32, 32, 5, true));
  ASSERT_TRUE(conv::convert_to_dds(dir / "a.png", dir / "a.dds", 1024, 1024, "DXT5", true).ok);
  const Bytes f = read_file(dir / "a.dds");
  EXPECT_EQ(word(f, 28), 11u);
  EXPECT_EQ(word(f, 8), 0xA1007u);
  EXPECT_EQ(word(f, 108), 0x401008u);
  std::size_t expect = 128;
  for (std::uint32_t s = 1024; s >= 1; s /= 2) expect += tex::bc3_size(s, s);
  EXPECT_EQ(f.size(), expect);
  // The texture gets the permission bits of any new file, not a temporary file's 0600.
  const mode_t mask = ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.dds").c_str(), &st), 0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  ASSERT_TRUE(conv::convert_to_dds(dir / "a.png", dir / "b.dds", 1, 1, "DXT5", true).ok);
  const Bytes one = read_file(dir / "b.dds");
  EXPECT_EQ(word(one, 28), 1u);
  EXPECT_EQ(word(one, 8), 0x81007u);  // a single level sets no mip flag
}

TEST(ConvertToDds, FailuresLeaveNoOutput) {
  TempDir dir;
  std::ofstream(dir / "empty.png").flush();
  std::ofstream(dir / "garbage.png") << "this is not an image at all, only text";
  write_png(dir / "good.png", 40, 40, noise(40, 40, 2, true));
  Bytes good = read_file(dir / "good.png");
  std::ofstream(dir / "truncated.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), long(good.size() / 2));
  struct Case {
    const char* name;
    std::string input, output;
    const char* prefix;
  };
  const Case cases[] = {
      {"missing", dir / "nope.png", dir / "nope.dds", "无法打开: "},
      {"empty", dir / "empty.png", dir / "empty.dds", "无法打开: "},
      {"garbage", dir / "garbage.png", dir / "garbage.dds", "无法打开: "},
      {"truncated", dir / "truncated.png", dir / "truncated.dds", "无法打开: "},
      {"output dir missing", dir / "good.png", dir / "no/such/dir/x.dds", "失败: "},
      {"output dir is a file", dir / "good.png", dir / "good.png/x.dds", "失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = conv::convert_to_dds(c.input, c.output, 64, 64, "DXT5");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind(c.prefix, 0), 0u) << r.message;
    EXPECT_GT(r.message.size(), std::strlen(c.prefix)) << "the error text follows";
    EXPECT_FALSE(fs::exists(c.output));
  }
  // A failed conversion leaves an earlier file under the target untouched, and no stray
  // temporary files stand in the directory.
  std::ofstream(dir / "keep.dds") << "earlier";
  EXPECT_FALSE(conv::convert_to_dds(dir / "garbage.png", dir / "keep.dds", 64, 64, "DXT5").ok);
  EXPECT_EQ(read_file(dir / "keep.dds"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
  ASSERT_TRUE(conv::convert_to_dds(dir / "good.png", dir / "keep.dds", 64, 64, "DXT5").ok);
  EXPECT_EQ(read_file(dir / "keep.dds").size(), 128u + 16 * 16 * 16);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// The names a conversion creates in the output directory, as inotify reports them.
std::vector<std::string> names_created(const std::string& dir, const std::function<void()>& step) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  step();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      std::string name(e->mask & IN_CREATE ? "+" : ">");
      name.append(e->name);
      names.push_back(name);
    }
  ::close(fd);
  return names;
}

// A kill at any moment must leave no temporary file: a free name is linked straight from the
// unnamed file, and only a taken one passes through a temporary name. Temporary names of
// processes that are gone are removed when the directory is next written.
TEST(ConvertToDds, OutputNamesAndStaleTemporaries) {
  TempDir dir;
  TempDir src;
  write_png(src / "a.png", 8, 8, noise(8, 8, 1, true));
  auto convert = [&] { ASSERT_TRUE(conv::convert_to_dds(src / "a.png", dir / "a.dds", 8, 8, "DXT1").ok); };
  EXPECT_EQ(names_created(dir.path().string(), convert), std::vector<std::string>({"+a.dds"}));
  const std::vector<std::string> again = names_created(dir.path().string(), convert);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], ">a.dds");  // the temporary name moved over the earlier file

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  TempDir out;
  const std::string stale = conv::temp_output_name(out / "x.dds", std::uint64_t(gone), 3);
  const std::string live = conv::temp_output_name(out / "y.dds", std::uint64_t(::getpid()), 0);
  for (const std::string& f : {stale, live, out / "notes.tmp1_x", out / "z.tmp"}) std::ofstream(f) << "x";
  fs::create_symlink("/nonexistent", conv::temp_output_name(out / "w.dds", std::uint64_t(gone), 0));
  ASSERT_TRUE(conv::convert_to_dds(src / "a.png", out / "a.dds", 8, 8, "DXT1").ok);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>({"a.dds", "notes.tmp1_x", "w.dds.tmp" + std::to_string(gone) + "_0",
                                            "y.dds.tmp" + std::to_string(::getpid()) + "_0", "z.tmp"}));
}

TEST(ConvertFiles, TemporaryNames) {
  // name | whether it is a temporary output name | the process id it carries
  const struct {
    const char* name;
    bool temp;
    std::uint64_t pid;
  } cases[] = {
      {"a.dds.tmp123_0", true, 123}, {"a.tmp7_12", true, 7},
      {".tmp7_1", false, 0},         {"a.dds.tmp_0", false, 0},
      {"a.dds.tmp12_", false, 0},    {"a.dds.tmp12_x", false, 0},
      {"a.dds.tmpx12_3", false, 0},  {"a.dds.tmp12345678901_0", false, 0},
      {"a.dds", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t pid = 0;
    EXPECT_EQ(conv::parse_temp_output_name(c.name, pid), c.temp);
    if (c.temp) {
      EXPECT_EQ(pid, c.pid);
    }
  }
  std::uint64_t pid = 0;
  EXPECT_TRUE(conv::parse_temp_output_name(conv::temp_output_name("d/out.dds", 4242, 9), pid));
  EXPECT_EQ(pid, 4242u);
}

// Runs one conversion in limited_convert under an address-space limit: its exit status and
// its line ("ok|fail <grown KiB> <message>").
std::pair<int, std::string> run_limited(const std::vector<std::string>& args) {
  std::string cmd = std::string(DDSTOOL_BINARY_DIR) + "/convert/limited_convert";
  for (const std::string& a : args) cmd += " '" + a + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

struct BombCase {
  const char* file;
  const char* threads;  // "0": one per core
  const char* size;
  const char* format;
  bool mips, keep_aspect, ok;
  long data_mb;  // decoded source + output (with mips), MB
};

// Each conversion runs under a 3 GB address-space limit, and its resident memory may grow by
// no more than the decoded source and the output plus 64 MB.
void expect_bounded(const BombCase* cases, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves its shadow memory: an address-space limit says nothing here";
#endif
  TempDir dir;
  const std::string threads_all = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  for (const BombCase& c : std::vector<BombCase>(cases, cases + n)) {
    SCOPED_TRACE(c.file);
    const std::string threads = std::string(c.threads) == "0" ? threads_all : c.threads;
    const auto [status, line] =
        run_limited({"3000", threads,
                     c.file[0] == '/' ? std::string(c.file)
                                      : std::string(DDSTOOL_SOURCE_DIR) + "/convert/tests/data/hostile/" + c.file,
                     dir / "out.dds", c.size, c.size, c.format, c.mips ? "1" : "0", c.keep_aspect ? "1" : "0"});
    EXPECT_EQ(status, c.ok ? 0 : 1) << line;
    long grown_kib = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%*s %ld", &grown_kib), 1) << line;
    EXPECT_LE(grown_kib, (c.data_mb + 64) * 1024) << line;
    EXPECT_EQ(line.find("out of memory"), std::string::npos) << line;
  }
}

// Damaged files whose headers claim huge images are refused before anything is decoded.
TEST(ConvertMemory, DamagedHugeHeadersDecodeNothing) {
  // file | threads | target | format | mips | keep aspect | succeeds | source + output, MB
  const BombCase cases[] = {
      {"mem_resample_psd_1048576x29_17GB_at_1x1.psd", "1", "1", "RGBA8", false, false, false, 0},
      {"accept_truncated_bmp_62B_16384x16384.bmp", "0", "1024", "DXT5", false, false, false, 0},
      {"fuzz_timeout_bmp_91B_31x5963776.bmp", "0", "1024", "DXT5", false, false, false, 0},
      {"accept_damaged_psd_rle_8389883x29.psd", "0", "1024", "DXT5", false, false, false, 0},
      {"mem_resample_ring_png_4000x65535_68B.png", "1", "16", "DXT5", false, true, false, 0},
      {"mem_resample_ring_png_1x16777216_68B.png", "1", "16", "DXT5", false, false, false, 0},
      {"fuzz_oom_gif_134B_3328x54016.gif", "0", "1024", "DXT5", false, false, false, 0},
      {"fuzz_oom_exr_691B_16777223x6.exr", "0", "1024", "DXT5", false, false, false, 0},
      {"fuzz_accept_tiff_726B_13x8388619_one_strip.tif", "0", "1024", "DXT5", false, false, false, 0},
  };
  expect_bounded(cases, std::size(cases));
}

// A valid grey PNG of w x h zero texels, its image data deflated as it is made: a file of
// a few hundred KB that decodes to gigabytes.
void write_zero_png(const std::string& path, std::uint32_t w, std::uint32_t h) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(std::uint8_t(v >> s));
  };
  auto chunk = [&](const char* type, const Bytes& data) {
    be32(std::uint32_t(data.size()));
    const std::size_t at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    be32(std::uint32_t(::crc32(0, png.data() + at, uInt(data.size() + 4))));
  };
  chunk("IHDR", {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w),
                 std::uint8_t(h >> 24), std::uint8_t(h >> 16), std::uint8_t(h >> 8), std::uint8_t(h), 8, 0, 0, 0, 0});
  z_stream z{};
  ASSERT_EQ(::deflateInit(&z, 9), Z_OK);
  const Bytes row(std::size_t(w) + 1, 0);  // filter byte 0, zero samples
  Bytes out(1 << 16), idat;
  for (std::uint32_t y = 0; y <= h; ++y) {
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = y < h ? uInt(row.size()) : 0;
    const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      ::deflate(&z, flush);
      idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", {});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

// A reduction holds a few output rows, not the source rows of its whole window: valid PNGs
// that decode to a gigabyte (4000x65535) and to 64 MB in one column (1x16777216) stream into
// a 16x16 texture on one thread, where the source is never held; a valid 1024x1024 PNG with
// mips holds its source and its levels.
TEST(ConvertMemory, ReductionsHoldAFewRows) {
  TempDir dir;
  write_zero_png(dir / "tall.png", 4000, 65535);
  write_zero_png(dir / "column.png", 1, 16777216);
  const std::string tall = dir / "tall.png", column = dir / "column.png";
  // file | threads | target | format | mips | keep aspect | succeeds | source + output, MB
  const BombCase cases[] = {
      {tall.c_str(), "1", "16", "DXT5", false, true, true, 0},
      {column.c_str(), "1", "16", "DXT5", false, false, true, 0},
      {"mem_mips_plain1024_valid.png", "0", "1024", "DXT5", true, false, true, 10},
  };
  expect_bounded(cases, std::size(cases));
}

// A directory that refuses new entries: read-only, or for root (whom permission bits do not
// stop) immutable. False when this file system cannot make one.
bool refuse_entries(const std::string& d, bool refuse) {
  if (::geteuid() != 0) return ::chmod(d.c_str(), refuse ? 0555 : 0755) == 0;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = refuse ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(ConvertToDds, UnwritableDirectory) {
  TempDir dir;
  write_png(dir / "a.png", 8, 8, noise(8, 8, 1, true));
  fs::create_directory(dir / "ro");
  if (!refuse_entries(dir / "ro", true)) GTEST_SKIP() << "this file system has no immutable directories";
  const auto r = conv::convert_to_dds(dir / "a.png", dir / "ro/a.dds", 8, 8, "DXT1");
  refuse_entries(dir / "ro", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("失败: ", 0), 0u) << r.message;
  EXPECT_TRUE(fs::is_empty(dir / "ro"));
}

// An independent reader (Pillow's DDS plug-in) decodes our files back to the working image.
TEST(ConvertToDds, ReadByIndependentClient) {
  if (::access("/usr/bin/python3", X_OK) != 0 || std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
    GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed (python3-pil)";
  TempDir dir;
  const std::uint32_t w = 64, h = 64;
  // A smooth image with smooth alpha: block compression keeps it within a few levels.
  Bytes px(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* t = &px[(y * w + x) * 4];
      t[0] = std::uint8_t(x * 4), t[1] = std::uint8_t(y * 4), t[2] = std::uint8_t(255 - x * 2),
      t[3] = std::uint8_t(64 + y * 3);
    }
  write_png(dir / "src.png", w, h, px);
  std::ofstream(dir / "src.raw", std::ios::binary).write(reinterpret_cast<const char*>(px.data()), long(px.size()));
  struct Case {
    const char* fmt;
    const char* channels;
    int max_diff;
  };
  const Case cases[] = {{"RGBA8", "RGBA", 0}, {"DXT5", "RGBA", 24}, {"DXT1", "RGB", 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    const std::string out = dir / (std::string(c.fmt) + ".dds");
    ASSERT_TRUE(conv::convert_to_dds(dir / "src.png", out, w, h, c.fmt).ok);
    const std::string cmd = "/usr/bin/python3 " DDSTOOL_SOURCE_DIR "/convert/tests/read_dds.py '" + out + "' '" +
                            (dir / "src.raw") + "' 64 64 " + c.channels;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned gw = 0, gh = 0;
    int max_d = -1;
    double mean = -1;
    ASSERT_EQ(std::fscanf(p, "%u %u %d %lf", &gw, &gh, &max_d, &mean), 4);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(gw, w);
    EXPECT_EQ(gh, h);
    EXPECT_LE(max_d, c.max_diff);
    EXPECT_LE(mean, c.max_diff / 3.0);
  }
}

// One conversion at a time must work too: the caller waits outside the pool, so a batch of
// one job slot once waited for ever.
class ConvertBatch : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Jobs, ConvertBatch, ::testing::Values(1, 4));

TEST_P(ConvertBatch, ReportsInListOrderAndLaterSameOutputWins) {
  TempDir dir;
  std::vector<conv::BatchJob> jobs;
  for (int i = 0; i < 12; ++i) {
    const std::string in = dir / ("in" + std::to_string(i) + ".png");
    // Larger images first so that later jobs tend to finish earlier.
    const std::uint32_t s = i < 3 ? 512 : 16;
    write_png(in, s, s, solid(s, s, {std::uint8_t(i * 20), 0, 0, 255}));
    jobs.push_back({in, dir / ("out" + std::to_string(i % 6) + ".dds")});
  }
  jobs.push_back({dir / "missing.png", dir / "missing.dds"});
  std::vector<std::string> events;
  conv::BatchOptions opt;
  opt.width = opt.height = 4;
  opt.format = "RGBA8";
  opt.jobs = GetParam();
  const std::size_t budget = conv::kept_buffer_budget();
  conv::run_batch(
      jobs, opt, [&](std::size_t k) { events.push_back("start " + std::to_string(k)); },
      [&](std::size_t k, const conv::ConversionResult& r) {
        events.push_back("done " + std::to_string(k) + (r.ok ? " ok" : " fail"));
      });
  // Buffers kept between the conversions are the system's again, and the budget is as it was.
  EXPECT_EQ(conv::kept_buffer_bytes(), 0u);
  EXPECT_EQ(conv::kept_buffer_budget(), budget);
  ASSERT_EQ(events.size(), 2 * jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    EXPECT_EQ(events[2 * k], "start " + std::to_string(k));
    EXPECT_EQ(events[2 * k + 1], "done " + std::to_string(k) + (k < 12 ? " ok" : " fail"));
  }
  // out0..out5 each hold the later of their two jobs (i + 6): red = (i + 6) * 20.
  for (int o = 0; o < 6; ++o) {
    const Bytes f = read_file(dir / ("out" + std::to_string(o) + ".dds"));
    ASSERT_EQ(f.size(), 128u + 64);
    EXPECT_EQ(f[128 + 2], (o + 6) * 20) << o;
  }
}

// One conversion in a child process of its own, so that its peak resident memory is its
// own: the test program runs just this test of itself, with the conversion in the
// environment, under an address-space limit that keeps a runaway from the machine.
TEST(DISABLED_ConvertMemory, Child) {
  const char* plan = std::getenv("DDSTOOL_MEMORY_CHILD");
  ASSERT_NE(plan, nullptr);
  std::istringstream in(plan);
  std::string input, output, format;
  std::uint32_t w = 0, h = 0;
  int mips = 0, keep = 0;
  in >> input >> output >> w >> h >> format >> mips >> keep;
  const conv::ConversionResult r = conv::convert_to_dds(input, output, w, h, format, mips != 0, keep != 0);
  std::printf("result %d %s\n", int(r.ok), r.message.c_str());
}

struct ChildRun {
  long peak_kb = -1;
  std::string out;
};

ChildRun run_child(const std::string& plan, const std::string& log) {
  ChildRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An address-space limit rather than a resident one: the one the kernel enforces.
    const rlimit lim{4000000000ull, 4000000000ull};
    ::setrlimit(RLIMIT_AS, &lim);
    ::setenv("DDSTOOL_MEMORY_CHILD", plan.c_str(), 1);
    std::freopen(log.c_str(), "w", stdout);
    ::execl("/proc/self/exe", "convert_tests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=DISABLED_ConvertMemory.Child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    run.peak_kb = usage.ru_maxrss;
    const Bytes text = read_file(log);
    run.out.assign(text.begin(), text.end());
  }
  return run;
}

TEST(ConvertMemory, PeakStaysNearSourceAndOutput) {
  // The resampler keeps a few output rows' worth of sums, however far a row's window
  // reaches: a mip chain resamples level 0 to 1 x 1 with a window of every row, and a header
  // that declares 4000 x 65535 brought to 16 x 16 has windows of 24,578 rows. Holding those
  // windows took 610 MB for the first case below and 9.2 GB for the header before failing.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and doubles what is resident";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and doubles what is resident";
#endif
#endif
  TempDir dir;
  write_png(dir / "a.png", 1024, 1024, noise(1024, 1024, 9, true));
  write_png(dir / "tiny.png", 16, 16, noise(16, 16, 9, true));
  // A PNG header declaring 4000 x 65535 RGBA, with a few bytes of image data.
  static const std::uint8_t bomb[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x0f, 0xa0, 0x00, 0x00, 0xff, 0xff, 0x08, 0x06, 0x00, 0x00, 0x00, 0x77, 0xd9, 0x63, 0xf9, 0x00,
      0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x80, 0x01, 0x00, 0x00, 0x0a, 0x00,
      0x01, 0x7f, 0x80, 0x74, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  std::ofstream(dir / "bomb.png", std::ios::binary).write(reinterpret_cast<const char*>(bomb), sizeof bomb);

  // The program itself, its libraries and threads: a conversion of a 16 x 16 image.
  const ChildRun base = run_child(dir / "tiny.png" + " " + dir / "t.dds" + " 16 16 DXT5 0 0", dir / "log");
  ASSERT_GT(base.peak_kb, 0) << base.out;
  ASSERT_NE(base.out.find("result 1"), std::string::npos) << base.out;

  struct Case {
    const char* input;
    std::uint32_t w, h;
    bool mips, keep;
    double allowed_mb;
    bool ok;
  };
  // input | target | mips | keep aspect -> MB allowed beyond the program itself | converts.
  // Allowed: 3 x (decoded source + output texels of every level), at most those + 64 MB; the
  // header holds nothing decoded and gets the 64 MB.
  const Case cases[] = {{"a.png", 1024, 1024, true, false, 3 * (4.19 + 5.59), true},
                        {"a.png", 2048, 2048, true, false, 3 * (4.19 + 22.4), true},
                        {"bomb.png", 16, 16, false, true, 64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.w) + (c.mips ? " mips" : ""));
    const ChildRun run =
        run_child(dir / c.input + " " + dir / "out.dds" + " " + std::to_string(c.w) + " " + std::to_string(c.h) +
                      " DXT5 " + std::to_string(int(c.mips)) + " " + std::to_string(int(c.keep)),
                  dir / "log");
    ASSERT_GT(run.peak_kb, 0) << run.out;
    EXPECT_NE(run.out.find(c.ok ? "result 1" : "result 0"), std::string::npos) << run.out;
    const double beyond_mb = double(run.peak_kb - base.peak_kb) / 1024.0;
    EXPECT_LE(beyond_mb, c.allowed_mb) << "peak " << run.peak_kb << " KB, base " << base.peak_kb << " KB";
  }
}

}  // namespace

#include "convert/names.h"

namespace {

TEST(ConvertNames, StemExtensionAndAcceptance) {
  struct Case {
    const char* path;
    const char* stem;
    const char* ext;
    bool accepted;
    const char* dds;
  };
  // path -> stem | extension | accepted | output name
  const Case cases[] = {
      {"/a/b/photo.png", "photo", ".png", true, "photo.dds"},
      {"/a/PHOTO.PNG", "PHOTO", ".PNG", true, "PHOTO.dds"},
      {"shot.final.v2.jpeg", "shot.final.v2", ".jpeg", true, "shot.final.v2.dds"},
      {"/x/.png", ".png", "", false, ".png.dds"},     // the only dot is the first character
      {"/x/name.", "name.", "", false, "name..dds"},  // ends in a dot
      {"/x/notes.txt", "notes", ".txt", false, "notes.dds"},
      {"/x.y/Makefile", "Makefile", "", false, "Makefile.dds"},
      {"a.TiFf", "a", ".TiFf", true, "a.dds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(conv::file_stem(c.path), c.stem);
    EXPECT_EQ(conv::file_ext(c.path), c.ext);
    EXPECT_EQ(conv::is_accepted(c.path), c.accepted);
    EXPECT_EQ(conv::dds_name(c.path), c.dds);
  }
}

}  // namespace
