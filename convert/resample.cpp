// Two-pass separable Lanczos. Why colour is weighted by alpha: averaging a red texel of
// alpha 0 with a white texel of alpha 255 should give white at half coverage, not pink;
// the invisible red has no say. Premultiplying (r*a/255) before filtering and dividing by
// the filtered alpha afterwards gives each texel's colour a say in proportion to its
// coverage: (255*0 + 255*255) / (0 + 255) = white.
#include "convert/resample.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace conv {

double lanczos(double x, int radius) noexcept {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= radius) return 0.0;
  const double px = M_PI * x;
  return radius * std::sin(px) * std::sin(px / radius) / (px * px);
}

AxisWeights lanczos_weights(std::uint32_t src, std::uint32_t dst, int radius) {
  AxisWeights aw;
  const double scale = double(src) / double(dst);
  const double fscale = std::max(1.0, scale);
  const double support = radius * fscale;
  aw.stride = int(std::ceil(support * 2)) + 2;
  aw.start.resize(dst);
  aw.count.resize(dst);
  aw.w.assign(std::size_t(dst) * aw.stride, 0.0f);
  std::vector<double> acc(aw.stride);
  const int last = int(src) - 1;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale;  // in source coordinates, texel j spans [j, j+1)
    const int lo = int(std::floor(center - support));
    const int hi = int(std::ceil(center + support));
    // Clamp to the edges: out-of-range taps add their weight to the edge texel.
    const int first = std::clamp(lo, 0, last), end = std::clamp(hi, 0, last);
    std::fill(acc.begin(), acc.end(), 0.0);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double wj = lanczos((j + 0.5 - center) / fscale, radius);
      if (wj == 0.0) continue;
      acc[std::clamp(j, 0, last) - first] += wj;
      sum += wj;
    }
    // Trim zero taps at both ends so the window starts on a contributing texel.
    int a = 0, b = end - first;
    while (a < b && acc[a] == 0.0) ++a;
    while (b > a && acc[b] == 0.0) --b;
    aw.start[i] = first + a;
    aw.count[i] = b - a + 1;
    for (int k = a; k <= b; ++k) aw.w[std::size_t(i) * aw.stride + (k - a)] = float(acc[k] / sum);
  }
  return aw;
}

namespace {

// Premultiplied float RGBA, one image's worth.
struct FloatPlane {
  std::uint32_t width = 0, height = 0;
  std::unique_ptr<float[]> px;
};

inline std::uint8_t to_u8(float v) noexcept {
  v = v < 0.f ? 0.f : v > 255.f ? 255.f : v;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

std::optional<RgbaImage> resample(const ImageView& src, std::uint32_t width, std::uint32_t height) noexcept {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return std::nullopt;
  auto out = RgbaImage::create(width, height);
  if (!out) return std::nullopt;
  if (src.width == width && src.height == height) {
    std::memcpy(out->data(), src.pixels, out->size_bytes());
    return out;
  }
  try {
    const AxisWeights wx = lanczos_weights(src.width, width);
    const AxisWeights wy = lanczos_weights(src.height, height);

    // Horizontal pass: src.width x src.height bytes -> width x src.height premultiplied floats.
    FloatPlane mid{width, src.height, std::unique_ptr<float[]>(new (std::nothrow) float[std::size_t(width) * src.height * 4])};
    if (!mid.px) return std::nullopt;
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, src.height), [&](const tbb::blocked_range<std::uint32_t>& r) {
      std::vector<float> row(std::size_t(src.width) * 4);
      for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
        const std::uint8_t* s = src.pixels + std::size_t(y) * src.width * 4;
        for (std::uint32_t x = 0; x < src.width; ++x) {
          const float a = s[4 * x + 3];
          const float k = a / 255.f;
          row[4 * x + 0] = s[4 * x + 0] * k;
          row[4 * x + 1] = s[4 * x + 1] * k;
          row[4 * x + 2] = s[4 * x + 2] * k;
          row[4 * x + 3] = a;
        }
        float* d = mid.px.get() + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
          const float* w = &wx.w[std::size_t(x) * wx.stride];
          const float* p = &row[std::size_t(wx.start[x]) * 4];
          float acc[4] = {0, 0, 0, 0};
          for (int t = 0; t < wx.count[x]; ++t)
            for (int c = 0; c < 4; ++c) acc[c] += w[t] * p[4 * t + c];
          std::memcpy(d + 4 * x, acc, sizeof acc);
        }
      }
    });

    // Vertical pass, then back to straight alpha.
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height), [&](const tbb::blocked_range<std::uint32_t>& r) {
      std::vector<float> acc(std::size_t(width) * 4);
      for (std::uint32_t y = r.begin(); y < r.end(); ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        const float* w = &wy.w[std::size_t(y) * wy.stride];
        for (int t = 0; t < wy.count[y]; ++t) {
          const float* s = mid.px.get() + std::size_t(wy.start[y] + t) * width * 4;
          const float wt = w[t];
          for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wt * s[i];
        }
        std::uint8_t* d = out->row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
          const float a = acc[4 * x + 3];
          const std::uint8_t a8 = to_u8(a);
          if (a8 == 0) {
            std::memset(d + 4 * x, 0, 4);
            continue;
          }
          const float inv = 255.f / a;
          d[4 * x + 0] = to_u8(acc[4 * x + 0] * inv);
          d[4 * x + 1] = to_u8(acc[4 * x + 1] * inv);
          d[4 * x + 2] = to_u8(acc[4 * x + 2] * inv);
          d[4 * x + 3] = a8;
        }
      }
    });
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace conv
