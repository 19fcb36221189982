// Two-pass separable Lanczos. Why colour is weighted by alpha: averaging a red texel of
// alpha 0 with a white texel of alpha 255 should give white at half coverage, not pink;
// the invisible red has no say. Premultiplying (r*a/255) before filtering and dividing by
// the filtered alpha afterwards gives each texel's colour a say in proportion to its
// coverage: (255*0 + 255*255) / (0 + 255) = white.
#include "convert/resample.h"

#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <vector>

#if DDSTOOL_TEXTURE_X86
#include <immintrin.h>
#endif

#include "texture/isa.h"

namespace conv {

double lanczos(double x, int radius) noexcept {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= radius) return 0.0;
  // sinc is exactly zero at every other integer; the formula below would give about 1e-16
  // there, which turns a same-size axis into seven taps instead of one.
  if (x == std::floor(x)) return 0.0;
  const double px = std::numbers::pi * x;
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

AxisWindows::AxisWindows(std::uint32_t src, std::uint32_t dst, int radius)
    : last_(std::int32_t(src) - 1),
      radius_(radius),
      scale_(double(src) / double(dst)),
      fscale_(std::max(1.0, scale_)),
      support_(radius * fscale_),
      start_(dst),
      count_(dst),
      sum_(dst),
      first_fold_(dst, 0.0),
      last_fold_(dst, 0.0) {
  // The same sums in the same order as lanczos_weights, so that every weight comes out the same.
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale_;
    const int lo = int(std::floor(center - support_));
    const int hi = int(std::ceil(center + support_));
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double wj = lanczos((j + 0.5 - center) / fscale_, radius);
      if (wj != 0.0) sum += wj;
    }
    sum_[i] = sum;
    // The edge texels take every tap past them: kept, so that each weight is one tap's work.
    first_fold_[i] = folded(i, 0);
    last_fold_[i] = folded(i, last_);
    const int first = std::clamp(lo, 0, last_), end = std::clamp(hi, 0, last_);
    int a = first, b = end;
    while (a < b && tap_sum(i, a) == 0.0) ++a;
    while (b > a && tap_sum(i, b) == 0.0) --b;
    start_[i] = a;
    count_[i] = b - a + 1;
  }
}

double AxisWindows::folded(std::uint32_t i, std::int32_t j) const noexcept {
  const double center = (i + 0.5) * scale_;
  const int lo = int(std::floor(center - support_));
  const int hi = int(std::ceil(center + support_));
  // Taps past an edge fold into the edge texel; inside, one tap is one texel.
  const int from = std::max(lo, j == 0 ? lo : j), to = std::min(hi, j == last_ ? hi : j);
  double acc = 0;
  for (int t = from; t <= to; ++t) {
    const double wt = lanczos((t + 0.5 - center) / fscale_, radius_);
    if (wt != 0.0) acc += wt;
  }
  return acc;
}

double AxisWindows::tap_sum(std::uint32_t i, std::int32_t j) const noexcept {
  return j == 0 ? first_fold_[i] : j == last_ ? last_fold_[i] : folded(i, j);
}

float AxisWindows::weight(std::uint32_t i, std::int32_t j) const noexcept { return float(tap_sum(i, j) / sum_[i]); }

namespace {

// Four floats, one premultiplied texel (R, G, B, A). GCC's vector extension: portable, and
// on x86-64 one SSE register, so every tap is a multiply and an add on all four channels.
using v4f = float __attribute__((vector_size(16)));

// The horizontal taps laid out for the vector kernels: each output's weights padded with
// zeros to a multiple of four taps, so that they can be taken two at a time.
struct WideTaps {
  std::vector<float> w;
  int stride = 0;  // taps per output, a multiple of 4
};

WideTaps widen(const AxisWeights& aw) {
  WideTaps wt;
  wt.stride = (aw.stride + 3) / 4 * 4;
  wt.w.assign(aw.start.size() * std::size_t(wt.stride), 0.f);
  for (std::size_t x = 0; x < aw.start.size(); ++x)
    for (int t = 0; t < aw.count[x]; ++t) wt.w[x * wt.stride + t] = aw.w[x * aw.stride + t];
  return wt;
}

// Rows that the horizontal pass reads carry this many zero texels past their end, so that the
// vector kernels may read whole pairs of taps, and a neighbour's longer window, past a row's
// last texel: the weights there are 0, and 0 times a zero texel adds nothing (garbage could be
// NaN).
// A window is at most the whole row (its taps past the edges fold into the edge texels), so
// reads stay within the longest window of all past the last texel.
std::uint32_t row_pad(const AxisWeights& wx) noexcept {
  int longest = 0;
  for (int c : wx.count) longest = std::max(longest, c);
  return std::uint32_t(longest) + 8;
}

inline std::uint8_t to_u8(float v) noexcept {
  v = v < 0.f ? 0.f : v > 255.f ? 255.f : v;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// ---- The portable kernels: the arithmetic every path does, operation for operation. This
// file is built without contracting a multiply and an add into one fused step, which rounds
// once instead of twice, so that no path, and no compiler's choice, can round differently.

// Source bytes to premultiplied floats: colour times alpha / 255, alpha as it is. Texel x
// goes to out[x * stride].
void premultiply_generic(const std::uint8_t* s, std::uint32_t n, v4f* out, std::size_t stride) noexcept {
  for (std::uint32_t x = 0; x < n; ++x, s += 4) {
    const float k = float(s[3]) / 255.f;
    out[x * stride] = v4f{s[0] * k, s[1] * k, s[2] * k, float(s[3])};
  }
}

// acc[i] += w[k] * rows[k][i] for k < n in turn, for i < floats: the shares of n source rows
// in one output row, in the order of its taps.
void accumulate_generic(float* acc, const float* const* rows, const float* w, int n, std::size_t floats) noexcept {
  for (std::size_t i = 0; i < floats; ++i)
    for (int k = 0; k < n; ++k) acc[i] += w[k] * rows[k][i];
}

// One row of the horizontal pass: row (premultiplied texels) through the taps of wx.
void horizontal_generic(const v4f* row, const AxisWeights& wx, const WideTaps&, std::uint32_t width,
                        v4f* out) noexcept {
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = &wx.w[std::size_t(x) * wx.stride];
    const v4f* p = row + wx.start[x];
    const int n = wx.count[x];
    // Two sums, of the even and of the odd taps, halve the chain of dependent additions.
    v4f a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
    int t = 0;
    for (; t + 2 <= n; t += 2) {
      a0 += w[t] * p[t];
      a1 += w[t + 1] * p[t + 1];
    }
    if (t < n) a0 += w[t] * p[t];
    out[x] = a0 + a1;
  }
}

// Rows go through the horizontal pass MAX_ROWS at a time, interleaved texel by texel: texel j
// of row r is lines[j * MAX_ROWS + r]. The first nrows rows are filtered into outs[r], with
// the arithmetic of horizontal_generic.
constexpr int MAX_ROWS = 4;

void interleaved_generic(const v4f* lines, int nrows, const AxisWeights& wx, const WideTaps&, std::uint32_t width,
                         v4f* const* outs) noexcept {
  for (int r = 0; r < nrows; ++r)
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &wx.w[std::size_t(x) * wx.stride];
      const v4f* p = lines + std::size_t(wx.start[x]) * MAX_ROWS + r;
      const int n = wx.count[x];
      v4f a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
      int t = 0;
      for (; t + 2 <= n; t += 2) {
        a0 += w[t] * p[std::size_t(t) * MAX_ROWS];
        a1 += w[t + 1] * p[std::size_t(t + 1) * MAX_ROWS];
      }
      if (t < n) a0 += w[t] * p[std::size_t(t) * MAX_ROWS];
      outs[r][x] = a0 + a1;
    }
}

// n <= MAX_ROWS source rows, w texels each, premultiplied into lines interleaved as above.
void premultiply_rows_generic(const std::uint8_t* const* src, int n, std::uint32_t w, v4f* lines) noexcept {
  for (int r = 0; r < n; ++r) premultiply_generic(src[r], w, lines + r, MAX_ROWS);
}

// Back to straight alpha: colour divided by the filtered alpha; fully transparent is black.
void unpremultiply_generic(const v4f* acc, std::uint32_t n, std::uint8_t* d) noexcept {
  for (std::uint32_t x = 0; x < n; ++x, d += 4) {
    const float a = acc[x][3];
    const std::uint8_t a8 = to_u8(a);
    if (a8 == 0) {
      std::memset(d, 0, 4);
      continue;
    }
    const float inv = 255.f / a;
    d[0] = to_u8(acc[x][0] * inv);
    d[1] = to_u8(acc[x][1] * inv);
    d[2] = to_u8(acc[x][2] * inv);
    d[3] = a8;
  }
}

#if DDSTOOL_TEXTURE_X86
// ---- AVX2 kernels. Self-contained intrinsics only: these functions are compiled for a wider
// instruction set than the rest of the file, so they must not instantiate inline code that
// other functions share. Each does the portable kernel's operations on the same values in the
// same order, only more lanes at a time: a multiply and then an add where it adds a product
// (no fused multiply-add, which is why "fma" is not among their targets), alpha / 255 and
// 255 / alpha as true divisions (or a table of the portable division's results), the same
// clamp, rounding offset and truncation. So every path gives the same bytes.

__attribute__((target("avx2"))) void premultiply_avx2(const std::uint8_t* s, std::uint32_t n, v4f* out,
                                                      std::size_t stride) noexcept {
  std::uint32_t x = 0;
  float* o = reinterpret_cast<float*>(out);
  const __m256 v255 = _mm256_set1_ps(255.f), one = _mm256_set1_ps(1.f);
  const __m256i zero = _mm256_setzero_si256();
  // The alpha bytes of eight texels, one per 32-bit lane: texels 0-3 in the low half, 4-7 in
  // the high half; their eight factors take one division.
  const __m256i alpha_of = _mm256_setr_epi8(3, -1, -1, -1, 7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1, 3, -1, -1, -1,
                                            7, -1, -1, -1, 11, -1, -1, -1, 15, -1, -1, -1);
  for (; x + 8 <= n; x += 8) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
    const __m256 k = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(b, alpha_of)), v255);
    // Widened within each half, so that register j holds texel j low and texel j + 4 high,
    // the same halves as their factors in k.
    const __m256i lo = _mm256_unpacklo_epi8(b, zero), hi = _mm256_unpackhi_epi8(b, zero);
    const __m256i t[4] = {_mm256_unpacklo_epi16(lo, zero), _mm256_unpackhi_epi16(lo, zero),
                          _mm256_unpacklo_epi16(hi, zero), _mm256_unpackhi_epi16(hi, zero)};
#define DDSTOOL_PREMULTIPLY_ONE(j)                                                \
  {                                                                               \
    const __m256 kk = _mm256_blend_ps(_mm256_permute_ps(k, (j)*0x55), one, 0x88); \
    const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(t[j]), kk);                 \
    _mm_storeu_ps(o + 4 * (x + (j)) * stride, _mm256_castps256_ps128(v));         \
    _mm_storeu_ps(o + 4 * (x + (j) + 4) * stride, _mm256_extractf128_ps(v, 1));   \
  }
    DDSTOOL_PREMULTIPLY_ONE(0)
    DDSTOOL_PREMULTIPLY_ONE(1)
    DDSTOOL_PREMULTIPLY_ONE(2)
    DDSTOOL_PREMULTIPLY_ONE(3)
#undef DDSTOOL_PREMULTIPLY_ONE
  }
  for (; x < n; ++x) {
    const std::uint8_t* t = s + 4 * x;
    const float k = float(t[3]) / 255.f;
    float* d = o + 4 * x * stride;
    d[0] = float(t[0]) * k, d[1] = float(t[1]) * k, d[2] = float(t[2]) * k, d[3] = float(t[3]);
  }
}

// The factor of each alpha, computed once as the portable kernel computes it: (a / 255 three
// times, then 1 for the alpha lane itself).
struct AlphaFactors {
  v4f k[256];
  AlphaFactors() noexcept {
    for (int a = 0; a < 256; ++a) {
      const float f = float(a) / 255.f;
      k[a] = v4f{f, f, f, 1.f};
    }
  }
};

// Four rows at once, a texel of each in turn, so that every texel column of the interleaved
// lines is one whole cache line written in order (a row at a time wrote a quarter of each
// line per pass, and the stores waited for the lines). Missing rows repeat the last one.
__attribute__((target("avx2"))) void premultiply_rows_avx2(const std::uint8_t* const* src, int n, std::uint32_t w,
                                                           v4f* lines) noexcept {
  static const AlphaFactors factors;
  static_assert(MAX_ROWS == 4, "the kernel writes four rows");
  const std::uint8_t* s[4];
  for (int r = 0; r < 4; ++r) s[r] = src[r < n ? r : n - 1];
  float* o = reinterpret_cast<float*>(lines);
  for (std::uint32_t x = 0; x < w; ++x, o += 16)
    for (int r = 0; r < 4; ++r) {
      int texel;
      std::memcpy(&texel, s[r] + 4 * std::size_t(x), 4);
      const __m128 f = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(texel)));
      const __m128 k = _mm_load_ps(reinterpret_cast<const float*>(&factors.k[s[r][4 * std::size_t(x) + 3]]));
      _mm_storeu_ps(o + 4 * r, _mm_mul_ps(f, k));
    }
}

__attribute__((target("avx2"))) void accumulate_avx2(float* acc, const float* const* rows, const float* w, int n,
                                                     std::size_t floats) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= floats; i += 32) {
    __m256 a[4];
    for (int j = 0; j < 4; ++j) a[j] = _mm256_loadu_ps(acc + i + 8 * j);
    for (int k = 0; k < n; ++k) {
      const __m256 wv = _mm256_set1_ps(w[k]);
      for (int j = 0; j < 4; ++j) a[j] = _mm256_add_ps(a[j], _mm256_mul_ps(wv, _mm256_loadu_ps(rows[k] + i + 8 * j)));
    }
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(acc + i + 8 * j, a[j]);
  }
  for (; i + 8 <= floats; i += 8) {
    __m256 a = _mm256_loadu_ps(acc + i);
    for (int k = 0; k < n; ++k) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(w[k]), _mm256_loadu_ps(rows[k] + i)));
    _mm256_storeu_ps(acc + i, a);
  }
  for (; i < floats; ++i)
    for (int k = 0; k < n; ++k) {
      const float p = w[k] * rows[k][i];
      acc[i] = acc[i] + p;
    }
}

// One row, for the horizontal pass that comes second. Two taps per step: a tap's texel and
// the next one are 8 contiguous floats, and their two weights are spread over the matching
// lanes, so the low half sums the even taps and the high half the odd ones, as the portable
// kernel's two sums do. Two outputs are summed in the same loop, so their chains of additions
// overlap. The loop runs to the longer window of the two; the shorter one's extra weights are
// zero and its extra texels lie in the row or its padding, so they add zeros, which change no
// sum.
__attribute__((target("avx2"))) void horizontal_avx2(const v4f* row, const AxisWeights& wx, const WideTaps& wt,
                                                     std::uint32_t width, v4f* out) noexcept {
  const float* base = reinterpret_cast<const float*>(row);
  float* o = reinterpret_cast<float*>(out);
  const std::size_t stride = std::size_t(wt.stride);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  auto pair = [&](const float* w) __attribute__((target("avx2"))) {
    return _mm256_permutevar8x32_ps(
        _mm256_castps128_ps256(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(w)))), spread);
  };
  std::uint32_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const float* w0 = wt.w.data() + x * stride;
    const float* w1 = w0 + stride;
    const float* p0 = base + std::size_t(wx.start[x]) * 4;
    const float* p1 = base + std::size_t(wx.start[x + 1]) * 4;
    const int n = wx.count[x] > wx.count[x + 1] ? wx.count[x] : wx.count[x + 1];
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (int t = 0; t < n; t += 2) {
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(pair(w0 + t), _mm256_loadu_ps(p0 + 4 * t)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(pair(w1 + t), _mm256_loadu_ps(p1 + 4 * t)));
    }
    _mm256_storeu_ps(o + 4 * x,
                     _mm256_add_ps(_mm256_permute2f128_ps(a0, a1, 0x20), _mm256_permute2f128_ps(a0, a1, 0x31)));
  }
  if (x < width) {
    const float* w = wt.w.data() + x * stride;
    const float* p = base + std::size_t(wx.start[x]) * 4;
    __m256 a = _mm256_setzero_ps();
    for (int t = 0; t < wx.count[x]; t += 2)
      a = _mm256_add_ps(a, _mm256_mul_ps(pair(w + t), _mm256_loadu_ps(p + 4 * t)));
    _mm_storeu_ps(o + 4 * x, _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
  }
}

// MAX_ROWS interleaved rows: a tap's texel in rows 0-1 and in rows 2-3 are 8 contiguous floats
// each, so one broadcast weight serves two rows per multiply and the four rows of a window
// are one stream. Even and odd taps go to sums of their own, as the portable kernel's two
// sums; two outputs at a time keep eight chains of additions in flight.
__attribute__((target("avx2"))) void interleaved_avx2(const v4f* lines, int nrows, const AxisWeights& wx,
                                                      const WideTaps& wt, std::uint32_t width,
                                                      v4f* const* outs) noexcept {
  static_assert(MAX_ROWS == 4, "the kernel takes rows two by two in two registers");
  const float* base = reinterpret_cast<const float*>(lines);
  const std::size_t stride = std::size_t(wt.stride);
  auto store = [&](std::uint32_t x, __m256 s01, __m256 s23) __attribute__((target("avx2"))) {
    const __m128 v[4] = {_mm256_castps256_ps128(s01), _mm256_extractf128_ps(s01, 1), _mm256_castps256_ps128(s23),
                         _mm256_extractf128_ps(s23, 1)};
    for (int r = 0; r < nrows; ++r) _mm_storeu_ps(reinterpret_cast<float*>(outs[r] + x), v[r]);
  };
  std::uint32_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const float* w0 = wt.w.data() + x * stride;
    const float* w1 = w0 + stride;
    const float* p0 = base + std::size_t(wx.start[x]) * 16;
    const float* p1 = base + std::size_t(wx.start[x + 1]) * 16;
    const int n = wx.count[x] > wx.count[x + 1] ? wx.count[x] : wx.count[x + 1];
    __m256 e0 = _mm256_setzero_ps(), f0 = e0, o0 = e0, q0 = e0, e1 = e0, f1 = e0, o1 = e0, q1 = e0;
    for (int t = 0; t < n; t += 2) {
      const float* a = p0 + std::size_t(t) * 16;
      const float* b = p1 + std::size_t(t) * 16;
      const __m256 we0 = _mm256_broadcast_ss(w0 + t), wo0 = _mm256_broadcast_ss(w0 + t + 1);
      const __m256 we1 = _mm256_broadcast_ss(w1 + t), wo1 = _mm256_broadcast_ss(w1 + t + 1);
      e0 = _mm256_add_ps(e0, _mm256_mul_ps(we0, _mm256_loadu_ps(a)));
      f0 = _mm256_add_ps(f0, _mm256_mul_ps(we0, _mm256_loadu_ps(a + 8)));
      o0 = _mm256_add_ps(o0, _mm256_mul_ps(wo0, _mm256_loadu_ps(a + 16)));
      q0 = _mm256_add_ps(q0, _mm256_mul_ps(wo0, _mm256_loadu_ps(a + 24)));
      e1 = _mm256_add_ps(e1, _mm256_mul_ps(we1, _mm256_loadu_ps(b)));
      f1 = _mm256_add_ps(f1, _mm256_mul_ps(we1, _mm256_loadu_ps(b + 8)));
      o1 = _mm256_add_ps(o1, _mm256_mul_ps(wo1, _mm256_loadu_ps(b + 16)));
      q1 = _mm256_add_ps(q1, _mm256_mul_ps(wo1, _mm256_loadu_ps(b + 24)));
    }
    store(x, _mm256_add_ps(e0, o0), _mm256_add_ps(f0, q0));
    store(x + 1, _mm256_add_ps(e1, o1), _mm256_add_ps(f1, q1));
  }
  if (x < width) {
    const float* w = wt.w.data() + x * stride;
    const float* p = base + std::size_t(wx.start[x]) * 16;
    __m256 e = _mm256_setzero_ps(), f = e, o = e, q = e;
    for (int t = 0; t < wx.count[x]; t += 2) {
      const float* a = p + std::size_t(t) * 16;
      const __m256 we = _mm256_broadcast_ss(w + t), wo = _mm256_broadcast_ss(w + t + 1);
      e = _mm256_add_ps(e, _mm256_mul_ps(we, _mm256_loadu_ps(a)));
      f = _mm256_add_ps(f, _mm256_mul_ps(we, _mm256_loadu_ps(a + 8)));
      o = _mm256_add_ps(o, _mm256_mul_ps(wo, _mm256_loadu_ps(a + 16)));
      q = _mm256_add_ps(q, _mm256_mul_ps(wo, _mm256_loadu_ps(a + 24)));
    }
    store(x, _mm256_add_ps(e, o), _mm256_add_ps(f, q));
  }
}

// Two texels per register, four per step.
__attribute__((target("avx2"))) void unpremultiply_avx2(const v4f* acc, std::uint32_t n, std::uint8_t* d) noexcept {
  const float* a = reinterpret_cast<const float*>(acc);
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.f), half = _mm256_set1_ps(0.5f);
  auto two = [&](const float* t) __attribute__((target("avx2"))) {
    const __m256 v = _mm256_loadu_ps(t);
    // Colour lanes scaled by 255 / alpha, the alpha lane as it is.
    const __m256 scaled = _mm256_blend_ps(_mm256_mul_ps(v, _mm256_div_ps(hi, _mm256_permute_ps(v, 0xFF))), v, 0x88);
    // The clamp as the portable one: max(x, 0) takes 0 for a NaN, which only a texel of
    // alpha 0 can give, and such a texel is cleared below.
    const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_max_ps(scaled, lo), hi), half));
    // Texels whose alpha rounds to 0 are (0, 0, 0, 0).
    const __m256i clear = _mm256_cmpeq_epi32(_mm256_shuffle_epi32(q, 0xFF), _mm256_setzero_si256());
    return _mm256_andnot_si256(clear, q);
  };
  std::uint32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m256i q01 = two(a + 4 * x), q23 = two(a + 4 * x + 8);
    // Words in the order texel 0, 2, 1, 3; bytes in the same order; then put right.
    const __m256i w = _mm256_packus_epi32(q01, q23);
    const __m256i b = _mm256_packus_epi16(w, w);
    const __m256i fixed = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm256_castsi256_si128(fixed));
  }
  if (x < n) unpremultiply_generic(acc + x, n - x, d + 4 * x);
}
#endif

// The kernels of one path.
struct Kernels {
  void (*premultiply)(const std::uint8_t*, std::uint32_t, v4f*, std::size_t) noexcept;
  void (*accumulate)(float*, const float* const*, const float*, int, std::size_t) noexcept;
  void (*horizontal)(const v4f*, const AxisWeights&, const WideTaps&, std::uint32_t, v4f*) noexcept;
  void (*unpremultiply)(const v4f*, std::uint32_t, std::uint8_t*) noexcept;
  void (*interleaved)(const v4f*, int, const AxisWeights&, const WideTaps&, std::uint32_t, v4f* const*) noexcept;
  void (*premultiply_rows)(const std::uint8_t* const*, int, std::uint32_t, v4f*) noexcept;
};

// The path in force for the encoders too, so that one switch (tex::detail::set_isa)
// selects every vector path of a conversion. Processors with AVX-512 take the AVX2 kernels:
// they give the same bytes by construction, which wider kernels would have to be shown to.
Kernels kernels() noexcept {
  switch (tex::detail::active_isa()) {
#if DDSTOOL_TEXTURE_X86
    case tex::detail::Isa::avx512:
    case tex::detail::Isa::avx2:
      return {premultiply_avx2,   accumulate_avx2,  horizontal_avx2,
              unpremultiply_avx2, interleaved_avx2, premultiply_rows_avx2};
#endif
    default:
      return {premultiply_generic,   accumulate_generic,  horizontal_generic,
              unpremultiply_generic, interleaved_generic, premultiply_rows_generic};
  }
}

// What one resampling does, worked out once for all its rows. A source row is "prepared":
// premultiplied, and also filtered horizontally when that pass comes first; the vertical pass
// sums prepared rows into output rows, which are then "finished": filtered horizontally when
// that pass comes second, and unpremultiplied into the output.
// Rows wider than this are filtered horizontally texel by texel from their bytes, their
// weights worked out as they are needed: a float line of such a row, or a weight table for it,
// would be hundreds of megabytes (16.7 million texels: 268 MB a line, 400 MB of weights for 16
// outputs), where the decoded row is 4 bytes a texel.
constexpr std::uint32_t WIDE_ROW_TEXELS = 1u << 19;

// The horizontal pass of one source row of bytes straight into out, with the arithmetic of
// premultiply_generic and horizontal_generic: the same products summed in the same two chains.
void horizontal_wide(const std::uint8_t* src, const AxisWindows& wx, std::uint32_t width, v4f* out) noexcept {
  for (std::uint32_t x = 0; x < width; ++x) {
    v4f a[2] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    for (std::int32_t t = 0; t < wx.count(x); ++t) {
      const std::int32_t j = wx.start(x) + t;
      const std::uint8_t* s = src + 4 * std::size_t(j);
      const float k = float(s[3]) / 255.f;
      const v4f p = v4f{s[0] * k, s[1] * k, s[2] * k, float(s[3])};
      a[t & 1] += wx.weight(x, j) * p;
    }
    out[x] = a[0] + a[1];
  }
}

struct Plan {
  Plan(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width, std::uint32_t out_height)
      : sw(source_width),
        sh(source_height),
        width(out_width),
        height(out_height),
        wide_rows(sw > WIDE_ROW_TEXELS),
        wx(wide_rows ? AxisWeights{} : lanczos_weights(sw, width)),
        wy(sh, height),
        k(kernels()),
        wide(wide_rows || k.horizontal == horizontal_generic ? WideTaps{} : widen(wx)),
        pad(row_pad(wx)) {
    if (wide_rows) {
      // The horizontal pass always comes first for such rows, so that no float row of their
      // width is ever held.
      wx_windows.emplace(sw, width);
      across_first = true;
      return;
    }
    // Whether filtering horizontally first costs no more taps than vertically first. On a tie
    // (a square reduction) it wins: the rows the vertical pass sums are then the narrow output
    // width.
    double taps_x = 0, taps_y = 0;
    for (int c : wx.count) taps_x += c;
    for (std::uint32_t y = 0; y < height; ++y) taps_y += wy.count(y);
    across_first = double(sh) * taps_x + double(width) * taps_y <= double(sw) * taps_y + double(height) * taps_x;
  }

  // Texels in a prepared row: the output width, or the source width with the padding that
  // the horizontal pass reads past its end.
  std::size_t prepared_texels() const noexcept { return across_first ? width : std::size_t(sw) + pad; }
  // Floats of a prepared row that carry texels.
  std::size_t summed_floats() const noexcept { return std::size_t(across_first ? width : sw) * 4; }
  // Texels of a line: MAX_ROWS of them, interleaved, are the scratch prepare() needs; one is
  // the scratch finish() needs.
  std::size_t line_texels() const noexcept { return wide_rows ? 0 : across_first ? std::size_t(sw) + pad : width; }

  // n <= MAX_ROWS source rows src[i] into out[i] (prepared_texels() each); lines: MAX_ROWS
  // lines of line_texels(), their padding zero, which hold the rows interleaved.
  void prepare(const std::uint8_t* const* src, int n, v4f* lines, v4f* const* out) const noexcept {
    if (wide_rows) {
      for (int i = 0; i < n; ++i) horizontal_wide(src[i], *wx_windows, width, out[i]);
    } else if (across_first) {
      k.premultiply_rows(src, n, sw, lines);
      k.interleaved(lines, n, wx, wide, width, out);
    } else {
      for (int i = 0; i < n; ++i) k.premultiply(src[i], sw, out[i], 1);
    }
  }

  void finish(std::uint32_t y, const v4f* summed, v4f* line, RgbaImage& out) const noexcept {
    if (across_first) {
      k.unpremultiply(summed, width, out.row(y));
    } else {
      k.horizontal(summed, wx, wide, width, line);
      k.unpremultiply(line, width, out.row(y));
    }
  }

  std::uint32_t sw, sh, width, height;
  bool wide_rows;
  AxisWeights wx;  // empty for wide rows, which use wx_windows
  std::optional<AxisWindows> wx_windows;
  AxisWindows wy;
  Kernels k;
  WideTaps wide;
  std::uint32_t pad;
  bool across_first = true;
};

// The vertical pass over output rows [y0, y1), fed the prepared source rows first_row() to
// last_row() in order, each once.
//
// A reduction keeps only the output rows whose windows are open: each source row is added
// into those that cover it, with their weights, and an output row is finished as its last
// source row is added, so a few output rows are all it holds, however long the windows are (a
// 1024 x 1024 image brought to 1 x 1 sums all 1024 rows into one). An output row's sum takes
// its source rows in the order of its taps, as a sum over the window would.
//
// An enlargement's windows are a few source rows, each in many output rows: it keeps those
// source rows in a ring instead, and sums each output row from it when its window is complete.
class VerticalPass {
 public:
  VerticalPass(const Plan& plan, std::uint32_t y0, std::uint32_t y1, RgbaImage& out)
      : plan_(plan),
        out_(out),
        y0_(y0),
        y1_(y1),
        next_(y0),
        ring_(plan.height > plan.sh),
        line_(plan.across_first ? 0 : plan.width) {
    const AxisWindows& wy = plan.wy;
    first_ = wy.start(y0);
    for (std::uint32_t y = y0; y < y1; ++y) {
      first_ = std::min(first_, wy.start(y));
      last_ = std::max(last_, wy.start(y) + wy.count(y) - 1);
    }
    // Output rows in the order their windows open. Trimming a window's zero taps can move
    // its ends, so that order is not taken for granted.
    if (!ring_) {
      by_start_.resize(y1 - y0);
      for (std::uint32_t y = y0; y < y1; ++y) by_start_[y - y0] = y;
      std::stable_sort(by_start_.begin(), by_start_.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return wy.start(a) < wy.start(b); });
    }
    if (ring_) {
      // Enough slots that every row of a window is still there when the windows before it are
      // complete, as rows come in order.
      std::int64_t reach = -1;
      for (std::uint32_t y = y0; y < y1; ++y) {
        reach = std::max<std::int64_t>(reach, std::int64_t(wy.start(y)) + wy.count(y) - 1);
        slots_ = std::max<int>(slots_, int(reach - wy.start(y) + 1));
      }
      ring_rows_.assign(std::size_t(slots_) * plan.prepared_texels(), v4f{0, 0, 0, 0});
      sum_.assign(plan.prepared_texels(), v4f{0, 0, 0, 0});
    }
  }

  std::int32_t first_row() const noexcept { return first_; }
  std::int32_t last_row() const noexcept { return last_; }

  // Source rows r0 .. r0 + n - 1 (prepared_texels() texels each). May throw std::bad_alloc.
  void push(std::int32_t r0, int n, const v4f* const* rows) {
    if (ring_) {
      for (int i = 0; i < n; ++i) push_ring(r0 + i, rows[i]);
      return;
    }
    const AxisWindows& wy = plan_.wy;
    const std::int32_t r1 = r0 + n;
    for (; next_ < y1_ && wy.start(by_start_[next_ - y0_]) < r1; ++next_) {
      if (free_.empty()) free_.emplace_back(plan_.prepared_texels(), v4f{0, 0, 0, 0});
      open_.push_back({by_start_[next_ - y0_], std::move(free_.back())});
      free_.pop_back();
    }
    const std::size_t floats = plan_.summed_floats();
    for (std::size_t i = 0; i < open_.size();) {
      Open& o = open_[i];
      const std::int32_t start = wy.start(o.y), end = start + wy.count(o.y);
      const std::int32_t from = std::max(r0, start), to = std::min(r1, end);
      if (from < to) {
        if (wy.count(o.y) == 1 && wy.weight(o.y, start) == 1.f) {
          plan_.finish(o.y, rows[start - r0], line_.data(), out_);  // an axis kept at its size: the row itself
        } else {
          const float* taps[MAX_ROWS];
          float w[MAX_ROWS];
          for (std::int32_t r = from; r < to; ++r) {
            taps[r - from] = reinterpret_cast<const float*>(rows[r - r0]);
            w[r - from] = wy.weight(o.y, r);
          }
          plan_.k.accumulate(reinterpret_cast<float*>(o.sum.data()), taps, w, to - from, floats);
          if (to == end) plan_.finish(o.y, o.sum.data(), line_.data(), out_);
        }
      }
      if (r1 >= end) {
        // Done: its buffer, cleared, serves the next output row.
        std::fill(o.sum.begin(), o.sum.end(), v4f{0, 0, 0, 0});
        free_.push_back(std::move(o.sum));
        open_.erase(open_.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
  }

 private:
  struct Open {
    std::uint32_t y;
    std::vector<v4f> sum;
  };

  void push_ring(std::int32_t r, const v4f* row) {
    std::memcpy(ring_rows_.data() + std::size_t(r % slots_) * plan_.prepared_texels(), row,
                plan_.prepared_texels() * sizeof(v4f));
    for (; next_ < y1_ && plan_.wy.start(next_) + plan_.wy.count(next_) - 1 <= r; ++next_) sum_ring(next_);
  }

  void sum_ring(std::uint32_t y) {
    const AxisWindows& wy = plan_.wy;
    const std::int32_t s = wy.start(y), n = wy.count(y);
    const std::size_t texels = plan_.prepared_texels();
    auto slot = [&](std::int32_t r) { return ring_rows_.data() + std::size_t(r % slots_) * texels; };
    if (n == 1 && wy.weight(y, s) == 1.f) {
      plan_.finish(y, slot(s), line_.data(), out_);
      return;
    }
    std::fill(sum_.begin(), sum_.end(), v4f{0, 0, 0, 0});
    for (std::int32_t t = 0; t < n; ++t) {
      const float* tap = reinterpret_cast<const float*>(slot(s + t));
      const float w = wy.weight(y, s + t);
      plan_.k.accumulate(reinterpret_cast<float*>(sum_.data()), &tap, &w, 1, plan_.summed_floats());
    }
    plan_.finish(y, sum_.data(), line_.data(), out_);
  }

  const Plan& plan_;
  RgbaImage& out_;
  std::uint32_t y0_, y1_;
  std::uint32_t next_;  // reduction: the next output row to open (by_start_); enlargement: to sum
  bool ring_;
  std::int32_t first_ = 0, last_ = -1;
  std::vector<std::uint32_t> by_start_;
  std::vector<Open> open_;
  std::vector<std::vector<v4f>> free_;
  int slots_ = 1;
  std::vector<v4f> ring_rows_, sum_;
  std::vector<v4f> line_;
};

// Source rows prepared MAX_ROWS at a time: the horizontal pass shares each output's weights
// among them, and the vertical pass loads and stores each sum once for all of them.
class Block {
 public:
  explicit Block(const Plan& plan)
      : plan_(plan),
        lines_(std::size_t(MAX_ROWS) * plan.line_texels(), v4f{0, 0, 0, 0}),
        prepared_(std::size_t(MAX_ROWS) * plan.prepared_texels(), v4f{0, 0, 0, 0}) {
    for (int i = 0; i < MAX_ROWS; ++i) out_[i] = prepared_.data() + std::size_t(i) * plan.prepared_texels();
  }
  // Rows r0 .. r0 + n - 1, n <= MAX_ROWS, into the pass.
  void run(std::int32_t r0, int n, const std::uint8_t* const* src, VerticalPass& pass) {
    plan_.prepare(src, n, lines_.data(), out_);
    pass.push(r0, n, out_);
  }

 private:
  const Plan& plan_;
  std::vector<v4f> lines_, prepared_;
  v4f* out_[MAX_ROWS];
};

// Output rows [y0, y1) of the image src.
void band(const Plan& plan, const ImageView& src, std::uint32_t y0, std::uint32_t y1, RgbaImage& out) {
  VerticalPass pass(plan, y0, y1, out);
  Block block(plan);
  for (std::int32_t r = pass.first_row(); r <= pass.last_row(); r += MAX_ROWS) {
    const int n = std::min<std::int32_t>(MAX_ROWS, pass.last_row() + 1 - r);
    const std::uint8_t* rows[MAX_ROWS];
    for (int i = 0; i < n; ++i) rows[i] = src.pixels + std::size_t(r + i) * src.width * 4;
    block.run(r, n, rows, pass);
  }
}

// The rows of src in turn on the calling thread. False when the source failed.
bool stream_alone(const Plan& plan, RowSource& src, RgbaImage& out) {
  VerticalPass pass(plan, 0, plan.height, out);
  Block block(plan);
  // The source's rows last only until the next one: a few are copied to go through together,
  // unless they are so wide that each goes through alone.
  const std::size_t row_bytes = std::size_t(plan.sw) * 4;
  const int together = plan.wide_rows ? 1 : MAX_ROWS;
  std::vector<std::uint8_t> copies(plan.wide_rows ? 0 : std::size_t(MAX_ROWS) * row_bytes);
  const std::uint8_t* rows[MAX_ROWS];
  std::int32_t r0 = 0;
  int n = 0;
  for (std::int32_t r = 0; r < std::int32_t(plan.sh); ++r) {
    const std::uint8_t* row = src.next_row();
    if (!row) return false;
    if (r < pass.first_row() || r > pass.last_row()) continue;
    if (n == 0) r0 = r;
    if (plan.wide_rows) {
      rows[n] = row;
    } else {
      std::memcpy(copies.data() + std::size_t(n) * row_bytes, row, row_bytes);
      rows[n] = copies.data() + std::size_t(n) * row_bytes;
    }
    if (++n == together || r == pass.last_row()) {
      block.run(r0, n, rows, pass);
      n = 0;
    }
  }
  return true;
}

// The rows of src with the shared threads. The calling thread does nothing but take the
// source's rows, in groups, so that the decoder never waits; each group is prepared by a task
// of its own, and whichever task finds the next group in order ready adds the ready groups to
// the vertical pass, in order. Only the groups in flight are held; when all are, the calling
// thread works through them too.
bool stream_shared(const Plan& plan, RowSource& src, RgbaImage& out) {
  struct Group {
    std::int32_t r0 = 0, n = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<v4f> prepared;
    std::atomic<bool> ready{false};
  };
  VerticalPass pass(plan, 0, plan.height, out);
  const std::size_t row_bytes = std::size_t(plan.sw) * 4;
  const std::size_t texels = plan.prepared_texels();
  // Groups of about 256 KiB: big enough that handing one over costs little against filtering
  // it, small enough that the groups in flight stay in the caches.
  const std::size_t per_row = row_bytes + texels * sizeof(v4f);
  const std::int32_t rows_per_group =
      std::int32_t(std::clamp<std::size_t>((256u << 10) / per_row / MAX_ROWS, 1, 8)) * MAX_ROWS;
  // A group for every thread, and a few to fill while they work.
  const int threads = tbb::this_task_arena::max_concurrency();
  const std::size_t slots = std::size_t(std::max(2, threads + threads / 2));
  // The premultiplied source lines, a source row wide each, belong to the threads, not to the
  // groups waiting in line.
  tbb::enumerable_thread_specific<std::vector<v4f>> lines(std::size_t(MAX_ROWS) * plan.line_texels(), v4f{0, 0, 0, 0});
  std::vector<std::unique_ptr<Group>> groups;
  for (std::size_t i = 0; i < slots; ++i) {
    auto g = std::make_unique<Group>();
    g->bytes.resize(std::size_t(rows_per_group) * row_bytes);
    g->prepared.assign(std::size_t(rows_per_group) * texels, v4f{0, 0, 0, 0});
    groups.push_back(std::move(g));
  }

  // Group k lives in slot k % slots; taken counts the groups filled, added those in the pass.
  std::atomic<std::size_t> taken{0}, added{0};
  std::atomic<bool> broken{false};
  std::mutex adding;
  auto add_ready = [&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(adding, std::try_to_lock);
        if (!lock.owns_lock()) return;
        try {
          for (std::size_t k = added.load(); k < taken.load(); k = added.load()) {
            Group& g = *groups[k % slots];
            if (!g.ready.load(std::memory_order_acquire)) break;
            const std::int32_t from = std::max(g.r0, pass.first_row());
            const std::int32_t to = std::min(g.r0 + g.n, pass.last_row() + 1);
            const v4f* rows[MAX_ROWS];
            for (std::int32_t r = from; r < to; r += MAX_ROWS) {
              const int n = std::min<std::int32_t>(MAX_ROWS, to - r);
              for (int j = 0; j < n; ++j) rows[j] = g.prepared.data() + std::size_t(r + j - g.r0) * texels;
              pass.push(r, n, rows);
            }
            g.ready.store(false, std::memory_order_relaxed);
            added.store(k + 1, std::memory_order_release);
          }
        } catch (...) {
          broken = true;  // out of memory for a sum: the caller gives up
          return;
        }
      }
      // A group that became ready while the lock was held found it taken: look once more.
      const std::size_t k = added.load();
      if (k >= taken.load() || !groups[k % slots]->ready.load(std::memory_order_acquire)) return;
    }
  };

  tbb::task_group tasks;
  bool failed = false;
  for (std::int32_t next = 0; next < std::int32_t(plan.sh) && !failed && !broken;) {
    const std::size_t k = taken.load();
    if (k >= added.load(std::memory_order_acquire) + slots) {
      // Every group is in flight: the filtering is behind the decoder, so this thread helps
      // it until all are done rather than wait for a thread that may be busy elsewhere.
      tasks.wait();
      add_ready();
      if (broken) break;
    }
    Group& g = *groups[k % slots];
    g.r0 = next;
    g.n = std::min<std::int32_t>(rows_per_group, std::int32_t(plan.sh) - next);
    for (std::int32_t i = 0; i < g.n; ++i) {
      const std::uint8_t* row = src.next_row();
      if (!row) {
        failed = true;
        g.n = i;
        break;
      }
      std::memcpy(g.bytes.data() + std::size_t(i) * row_bytes, row, row_bytes);
    }
    next += g.n;
    taken.store(k + 1, std::memory_order_release);
    tasks.run([&, gp = &g] {
      std::vector<v4f>& scratch = lines.local();
      const std::uint8_t* src_rows[MAX_ROWS];
      v4f* out_rows[MAX_ROWS];
      for (std::int32_t i = 0; i < gp->n; i += MAX_ROWS) {
        const int n = std::min<std::int32_t>(MAX_ROWS, gp->n - i);
        for (int j = 0; j < n; ++j) {
          src_rows[j] = gp->bytes.data() + std::size_t(i + j) * row_bytes;
          out_rows[j] = gp->prepared.data() + std::size_t(i + j) * texels;
        }
        plan.prepare(src_rows, n, scratch.data(), out_rows);
      }
      gp->ready.store(true, std::memory_order_release);
      add_ready();
    });
  }
  tasks.wait();
  add_ready();
  return !failed && !broken && added.load() == taken.load();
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
    const Plan plan(src.width, src.height, width, height);
    // Bands of output rows across the shared threads. Each band prepares the source rows
    // under its windows once; neighbouring bands share a window's worth of rows, so bands are
    // made no smaller than needed to keep every thread busy.
    const std::uint32_t threads = std::uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::uint32_t rows_per_band = std::max<std::uint32_t>(8, (height + 2 * threads - 1) / (2 * threads));
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, height, rows_per_band),
        [&](const tbb::blocked_range<std::uint32_t>& r) { band(plan, src, r.begin(), r.end(), *out); },
        tbb::simple_partitioner());
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

std::optional<RgbaImage> resample_rows(RowSource& src, std::uint32_t width, std::uint32_t height,
                                       bool share_threads) noexcept {
  const std::uint32_t sw = src.width(), sh = src.height();
  if (sw == 0 || sh == 0 || width == 0 || height == 0) return std::nullopt;
  auto out = RgbaImage::create(width, height);
  if (!out) return std::nullopt;
  try {
    if (sw == width && sh == height) {
      for (std::uint32_t y = 0; y < sh; ++y) {
        const std::uint8_t* row = src.next_row();
        if (!row) return std::nullopt;
        std::memcpy(out->row(y), row, std::size_t(width) * 4);
      }
      return out;
    }
    const Plan plan(sw, sh, width, height);
    // Groups of rows that wide would be hundreds of megabytes: those go through one by one.
    const bool shared = share_threads && !plan.wide_rows && tbb::this_task_arena::max_concurrency() > 1;
    if (!(shared ? stream_shared(plan, src, *out) : stream_alone(plan, src, *out))) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace conv
