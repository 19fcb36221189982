// Every vector path of the resampler against a float64 reference, forced one by one through
// the switch the encoders share.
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
  struct Case { std::uint32_t sw, sh, dw, dh; bool alpha; };
  // Reductions of 4:1 and odd ratios, enlargements, one axis kept at its size (the other
  // reduced, as 2048x1024 -> 1024x1024), widths that are not multiples of the vector
  // kernels' four outputs, and one-texel sides.
  const Case cases[] = {{64, 64, 16, 16, true},  {67, 45, 13, 11, true}, {40, 20, 20, 20, true},
                        {20, 40, 20, 9, false},  {9, 7, 31, 22, true},  {131, 3, 7, 3, true},
                        {1, 13, 5, 4, true},     {17, 1, 3, 1, false},  {50, 50, 49, 51, true}};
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
  for (const std::array<std::uint8_t, 4> texel : {std::array<std::uint8_t, 4>{200, 17, 99, 140},
                                                  std::array<std::uint8_t, 4>{255, 255, 255, 255},
                                                  std::array<std::uint8_t, 4>{3, 250, 128, 1}})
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

TEST(ResamplePathsCompared, AgreeWithinOne) {
  // The fused multiply-adds of the vector paths may move a rounding by one step, no more.
  const Bytes src = noise(301, 203, 11, true);
  std::vector<Bytes> results;
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
    if (!tex::detail::isa_supported(isa)) continue;
    tex::detail::set_isa(isa);
    const auto got = conv::resample({301, 203, src.data()}, 77, 64);
    ASSERT_TRUE(got);
    results.emplace_back(got->data(), got->data() + got->size_bytes());
  }
  tex::detail::set_isa(tex::detail::best_isa());
  for (std::size_t r = 1; r < results.size(); ++r)
    for (std::size_t i = 0; i < results[0].size(); ++i) {
      const std::size_t t = i - i % 4;
      if (i % 4 != 3 && results[0][t + 3] < 8) continue;
      ASSERT_LE(std::abs(int(results[r][i]) - int(results[0][i])), 1) << "path " << r << " byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(, ResamplePaths, ::testing::Values(Isa::scalar, Isa::avx2, Isa::avx512),
                         [](const auto& param_info) { return std::string(tex::detail::isa_name(param_info.param)); });

}  // namespace
