// The resampler's float64 reference, shared by the tests that compare against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "convert/resample.h"

namespace {

// Straight from the definition, in double precision: premultiply, filter each axis with the
// kernel and clamped edges, divide by the filtered alpha, transparent is black.
inline std::vector<std::uint8_t> reference_resample(const std::vector<std::uint8_t>& src, std::uint32_t sw,
                                                    std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  auto axis = [](std::uint32_t s, std::uint32_t d) {
    std::vector<std::vector<double>> w(d, std::vector<double>(s, 0.0));
    const double scale = double(s) / d, fs = std::max(1.0, scale);
    for (std::uint32_t i = 0; i < d; ++i) {
      const double c = (i + 0.5) * scale;
      double sum = 0;
      for (int j = int(std::floor(c - 3 * fs)); j <= int(std::ceil(c + 3 * fs)); ++j) {
        const double v = conv::lanczos((j + 0.5 - c) / fs);
        w[i][std::clamp(j, 0, int(s) - 1)] += v;
        sum += v;
      }
      for (auto& v : w[i]) v /= sum;
    }
    return w;
  };
  const auto wx = axis(sw, dw), wy = axis(sh, dh);
  // Vertical then horizontal: the order does not change exact sums.
  std::vector<double> mid(std::size_t(sw) * dh * 4, 0.0);
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t sy = 0; sy < sh; ++sy) {
      if (wy[y][sy] == 0) continue;
      for (std::uint32_t x = 0; x < sw; ++x) {
        const std::uint8_t* p = &src[(std::size_t(sy) * sw + x) * 4];
        double* m = &mid[(std::size_t(y) * sw + x) * 4];
        for (int c = 0; c < 3; ++c) m[c] += wy[y][sy] * p[c] * p[3] / 255.0;
        m[3] += wy[y][sy] * p[3];
      }
    }
  std::vector<std::uint8_t> out(std::size_t(dw) * dh * 4, 0);
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::uint32_t sx = 0; sx < sw; ++sx)
        for (int c = 0; c < 4; ++c) acc[c] += wx[x][sx] * mid[(std::size_t(y) * sw + sx) * 4 + c];
      std::uint8_t* d = &out[(std::size_t(y) * dw + x) * 4];
      const double a = std::clamp(acc[3], 0.0, 255.0);
      if (std::lround(a) == 0) continue;
      for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(std::lround(std::clamp(acc[c] * 255.0 / acc[3], 0.0, 255.0)));
      d[3] = std::uint8_t(std::lround(a));
    }
  return out;
}

// The largest difference from the reference. Dividing by a tiny alpha amplifies rounding, so
// colour is compared only where the reference texel is visible enough for it to matter.
inline int worst_visible_diff(const std::uint8_t* got, const std::vector<std::uint8_t>& want) {
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::size_t t = i - i % 4;
    if (i % 4 != 3 && want[t + 3] < 8) continue;
    worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
  }
  return worst;
}

}  // namespace
