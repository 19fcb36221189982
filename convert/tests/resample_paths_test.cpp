// Every vector path of the resampler against a float64 reference and against each other,
// forced one by one through the switch the encoders share.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "convert/resample.h"
#include "convert/tests/resample_reference.h"
#include "texture/isa.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tex::detail::Isa;

Bytes noise(std::uint32_t w, std::uint32_t h, unsigned seed, bool alpha) {
  std::mt19937 rng(seed);
  Bytes px(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3 && !alpha) ? 255 : std::uint8_t(rng());
  return px;
}

class ResamplePaths : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (!tex::detail::isa_supported(GetParam()))
      GTEST_SKIP() << tex::detail::isa_name(GetParam()) << " is not supported on this processor or build";
    ASSERT_EQ(tex::detail::set_isa(GetParam()), GetParam());
  }
  void TearDown() override { tex::detail::set_isa(tex::detail::best_isa()); }
};

TEST_P(ResamplePaths, WithinOneOfDoubleReference) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
    bool alpha;
  };
  // Reductions of 4:1, 2:1 (wide enough that its windows go through as planes) and odd
  // ratios, enlargements, one axis kept at its size (the other reduced, as 2048x1024 ->
  // 1024x1024), widths that are not multiples of the vector kernels' four outputs, and
  // one-texel sides.
  const Case cases[] = {{64, 64, 16, 16, true}, {67, 45, 13, 11, true}, {40, 20, 20, 20, true},
                        {20, 40, 20, 9, false}, {9, 7, 31, 22, true},   {131, 3, 7, 3, true},
                        {1, 13, 5, 4, true},    {17, 1, 3, 1, false},   {50, 50, 49, 51, true},
                        {98, 66, 49, 33, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    const Bytes src = noise(c.sw, c.sh, c.sw * 7 + c.dw, c.alpha);
    const auto got = conv::resample({c.sw, c.sh, src.data()}, c.dw, c.dh);
    ASSERT_TRUE(got);
    const Bytes want = reference_resample(src, c.sw, c.sh, c.dw, c.dh);
    EXPECT_LE(worst_visible_diff(got->data(), want), 1);
    // Where the reference is fully transparent the texel is black, not merely transparent.
    for (std::size_t t = 0; t < want.size(); t += 4) {
      if (got->data()[t + 3] == 0) {
        ASSERT_EQ(got->data()[t] | got->data()[t + 1] | got->data()[t + 2], 0) << "texel " << t / 4;
      }
    }
  }
}

TEST_P(ResamplePaths, ConstantStaysExact) {
  for (const std::array<std::uint8_t, 4> texel :
       {std::array<std::uint8_t, 4>{200, 17, 99, 140}, std::array<std::uint8_t, 4>{255, 255, 255, 255},
        std::array<std::uint8_t, 4>{3, 250, 128, 2}, std::array<std::uint8_t, 4>{3, 250, 128, 3}})
    for (auto [dw, dh] : {std::pair{13u, 7u}, std::pair{300u, 90u}, std::pair{64u, 30u}}) {
      SCOPED_TRACE(std::to_string(dw) + "x" + std::to_string(dh) + " alpha " + std::to_string(texel[3]));
      Bytes src(64 * 30 * 4);
      for (std::size_t i = 0; i < src.size(); i += 4) std::memcpy(&src[i], texel.data(), 4);
      const auto got = conv::resample({64, 30, src.data()}, dw, dh);
      ASSERT_TRUE(got);
      for (std::size_t i = 0; i < got->size_bytes(); i += 4)
        ASSERT_EQ(std::memcmp(got->data() + i, texel.data(), 4), 0) << "texel " << i / 4;
    }
}

// A row source over an image, as a decoder hands rows out: each once, in order.
class ImageRows : public conv::RowSource {
 public:
  ImageRows(std::uint32_t w, std::uint32_t h, const Bytes& px) : w_(w), h_(h), px_(px) {}
  std::uint32_t width() const noexcept override { return w_; }
  std::uint32_t height() const noexcept override { return h_; }
  const std::uint8_t* next_row() noexcept override {
    return taken_ < h_ ? px_.data() + std::size_t(taken_++) * w_ * 4 : nullptr;
  }

 private:
  std::uint32_t w_, h_, taken_ = 0;
  const Bytes& px_;
};

TEST(ResamplePathsCompared, EveryPathAndRoadGivesTheSameBytes) {
  // The same file on every machine: each vector path against the portable one, byte for byte,
  // and each of them whole, streamed on one thread and streamed across the shared threads.
  // Random texels with every alpha, so that divisions by tiny alphas, where a rounding
  // difference would be magnified, are everywhere.
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // Besides odd ratios: reductions by 4, 3 and 2 (their windows are folded, even and odd tap
  // counts, with and without taps between the pairs), reductions and enlargements to and
  // from one texel, row counts that leave a block of rows short, widths whose channels leave
  // tails after the vector kernels' 16 (accumulate) and 8 texels (unpremultiply). Reductions
  // by 2 whose inside windows go through as planes and as pairs of rows, with runs of those
  // windows that are and are not multiples of the kernels' 16 (x) and with a last pair of
  // rows cut short by a band or the image's end. Reductions by 4 whose inside windows go
  // through as planes: runs of them longer than the kernel's 16 outputs and not a multiple of
  // them (512 and 404 wide), and of exactly 16, whose reads end nearest the planes' ends (88);
  // and reductions by 4 down, from pairs of rows two pairs apart, after the pass across and
  // before it (64x400).
  const Case cases[] = {{301, 203, 77, 64}, {512, 512, 128, 128}, {1024, 37, 1, 1},     {40, 600, 40, 7},
                        {33, 17, 130, 61},  {200, 100, 100, 100}, {100, 200, 100, 100}, {7, 1, 300, 2},
                        {255, 257, 256, 3}, {64, 64, 63, 65},     {404, 90, 101, 30},   {96, 61, 32, 20},
                        {1, 1, 5, 3},       {1, 9, 1, 2},         {13, 1, 1, 1},        {6, 5, 3, 2},
                        {2, 2, 3, 3},       {84, 44, 21, 11},   {130, 66, 65, 33},    {76, 258, 38, 129},
                        {512, 40, 256, 20}, {68, 130, 34, 130}, {1030, 203, 515, 101}, {88, 88, 22, 22},
                        {64, 400, 40, 100}};
  // Random texels with every alpha, and the same with alpha only 0, 1 and 255, where a
  // division by the smallest alphas and fully transparent windows are common.
  for (const Case& c : cases)
    for (bool extremes : {false, true}) {
      SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                   std::to_string(c.dh) + (extremes ? " alpha 0, 1, 255" : ""));
      Bytes src = noise(c.sw, c.sh, c.sw * 13 + c.dh, true);
      if (extremes)
        for (std::size_t i = 3; i < src.size(); i += 4) src[i] = std::array<std::uint8_t, 3>{0, 1, 255}[src[i] % 3];
      std::vector<std::pair<std::string, Bytes>> results;
      for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
        if (!tex::detail::isa_supported(isa)) continue;
        tex::detail::set_isa(isa);
        const std::string name = tex::detail::isa_name(isa);
        const auto whole = conv::resample({c.sw, c.sh, src.data()}, c.dw, c.dh);
        ImageRows alone_rows(c.sw, c.sh, src), shared_rows(c.sw, c.sh, src);
        const auto alone = conv::resample_rows(alone_rows, c.dw, c.dh);
        const auto shared = conv::resample_rows(shared_rows, c.dw, c.dh, true);
        ASSERT_TRUE(whole && alone && shared) << name;
        results.emplace_back(name + " whole", Bytes(whole->data(), whole->data() + whole->size_bytes()));
        results.emplace_back(name + " streamed", Bytes(alone->data(), alone->data() + alone->size_bytes()));
        results.emplace_back(name + " streamed on all threads",
                             Bytes(shared->data(), shared->data() + shared->size_bytes()));
      }
      tex::detail::set_isa(tex::detail::best_isa());
      for (std::size_t r = 1; r < results.size(); ++r) {
        const Bytes& a = results[0].second;
        const Bytes& b = results[r].second;
        ASSERT_EQ(a.size(), b.size());
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
        EXPECT_TRUE(diff.first == a.end()) << results[r].first << " differs from " << results[0].first << " at byte "
                                           << (diff.first - a.begin()) << ": " << int(*diff.second) << " against "
                                           << int(*diff.first);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(, ResamplePaths, ::testing::Values(Isa::scalar, Isa::avx2, Isa::avx512),
                         [](const auto& param_info) { return std::string(tex::detail::isa_name(param_info.param)); });

}  // namespace
