// Two-pass separable Lanczos. Why colour is weighted by alpha: averaging a red texel of
// alpha 0 with a white texel of alpha 255 should give white at half coverage, not pink;
// the invisible red has no say. Premultiplying (r*a/255) before filtering and dividing by
// the filtered alpha afterwards gives each texel's colour a say in proportion to its
// coverage: (255*0 + 255*255) / (0 + 255) = white.
#include "convert/resample.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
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

namespace {

// Four floats, one premultiplied texel (R, G, B, A). GCC's vector extension: portable, and
// on x86-64 one SSE register, so every tap is a multiply and an add on all four channels.
using v4f = float __attribute__((vector_size(16)));

// The horizontal taps laid out for the vector kernels: each output's weights padded with
// zeros to a multiple of four taps, so that they can be taken four (or two) at a time.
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

// Rows of texels carry this many zero texels past their end, so that the vector kernels may
// read whole groups of taps, and a neighbour's longer window, past a row's last texel: the
// weights there are 0, and 0 times a zero texel adds nothing (garbage could be NaN).
std::uint32_t row_pad(const AxisWeights& wx) noexcept { return std::uint32_t(wx.stride) + 8; }

inline std::uint8_t to_u8(float v) noexcept {
  v = v < 0.f ? 0.f : v > 255.f ? 255.f : v;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// ---- The portable kernels, also the reference for the vector ones.

// Source bytes to premultiplied floats: colour times alpha / 255, alpha as it is.
void premultiply_generic(const std::uint8_t* s, std::uint32_t n, v4f* out) noexcept {
  for (std::uint32_t x = 0; x < n; ++x, s += 4) {
    const float k = float(s[3]) / 255.f;
    out[x] = v4f{s[0] * k, s[1] * k, s[2] * k, float(s[3])};
  }
}

// acc[i] = sum over t < n of w[t] * rows[t][i], for i < floats: one output row of the
// vertical pass. Taken in strips narrow enough that the sums stay in registers across the
// whole window, so each source row is read once per output row.
void vertical_generic(const float* const* rows, const float* w, int n, std::size_t floats, float* acc) noexcept {
  constexpr std::size_t STRIP = 32;
  std::size_t i = 0;
  for (; i + STRIP <= floats; i += STRIP) {
    v4f a[STRIP / 4] = {};
    for (int t = 0; t < n; ++t) {
      const float wt = w[t];
      for (std::size_t j = 0; j < STRIP / 4; ++j) {
        v4f v;
        std::memcpy(&v, rows[t] + i + 4 * j, sizeof v);
        a[j] += wt * v;
      }
    }
    std::memcpy(acc + i, a, sizeof a);
  }
  for (; i < floats; ++i) {
    float a = 0;
    for (int t = 0; t < n; ++t) a += w[t] * rows[t][i];
    acc[i] = a;
  }
}

// One row of the horizontal pass: row (premultiplied texels) through the taps of wx.
void horizontal_generic(const v4f* row, const AxisWeights& wx, const WideTaps&, std::uint32_t width,
                        v4f* out) noexcept {
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = &wx.w[std::size_t(x) * wx.stride];
    const v4f* p = row + wx.start[x];
    const int n = wx.count[x];
    // Two sums halve the chain of dependent additions.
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
// GCC 12's own AVX-512 header trips these (its _mm512_undefined_* helpers).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// ---- AVX2 and AVX-512 kernels. Self-contained intrinsics only: these functions are
// compiled for wider instruction sets than the rest of the file, so they must not
// instantiate inline code that other functions share. Each does the portable kernel's
// arithmetic with the multiply-adds fused and alpha / 255 taken as a multiplication (a
// division per texel cost a third of the whole resampling), so results may differ from it in
// the last bit of a float, well inside the filter's own rounding.

__attribute__((target("avx2,fma"))) void premultiply_avx2(const std::uint8_t* s, std::uint32_t n,
                                                          v4f* out) noexcept {
  std::uint32_t x = 0;
  float* o = reinterpret_cast<float*>(out);
  const __m256 scale = _mm256_set1_ps(1.f / 255.f), one = _mm256_set1_ps(1.f);
  for (; x + 2 <= n; x += 2) {
    const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 4 * x))));
    const __m256 k = _mm256_blend_ps(_mm256_mul_ps(_mm256_permute_ps(f, 0xFF), scale), one, 0x88);
    _mm256_storeu_ps(o + 4 * x, _mm256_mul_ps(f, k));
  }
  for (; x < n; ++x) {
    const std::uint8_t* t = s + 4 * x;
    const float k = float(t[3]) / 255.f;
    o[4 * x] = t[0] * k, o[4 * x + 1] = t[1] * k, o[4 * x + 2] = t[2] * k, o[4 * x + 3] = float(t[3]);
  }
}

__attribute__((target("avx512f"))) void premultiply_avx512(const std::uint8_t* s, std::uint32_t n,
                                                            v4f* out) noexcept {
  std::uint32_t x = 0;
  float* o = reinterpret_cast<float*>(out);
  const __m512 scale = _mm512_set1_ps(1.f / 255.f), one = _mm512_set1_ps(1.f);
  for (; x + 4 <= n; x += 4) {
    const __m512 f = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x))));
    const __m512 k = _mm512_mask_blend_ps(0x8888, _mm512_mul_ps(_mm512_permute_ps(f, 0xFF), scale), one);
    _mm512_storeu_ps(o + 4 * x, _mm512_mul_ps(f, k));
  }
  for (; x < n; ++x) {
    const std::uint8_t* t = s + 4 * x;
    const float k = float(t[3]) / 255.f;
    o[4 * x] = t[0] * k, o[4 * x + 1] = t[1] * k, o[4 * x + 2] = t[2] * k, o[4 * x + 3] = float(t[3]);
  }
}

__attribute__((target("avx2,fma"))) void vertical_avx2(const float* const* rows, const float* w, int n,
                                                       std::size_t floats, float* acc) noexcept {
  std::size_t i = 0;
  for (; i + 64 <= floats; i += 64) {
    __m256 a[8];
    for (auto& v : a) v = _mm256_setzero_ps();
    for (int t = 0; t < n; ++t) {
      const __m256 wt = _mm256_set1_ps(w[t]);
      const float* s = rows[t] + i;
      for (int j = 0; j < 8; ++j) a[j] = _mm256_fmadd_ps(wt, _mm256_loadu_ps(s + 8 * j), a[j]);
    }
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(acc + i + 8 * j, a[j]);
  }
  for (; i + 8 <= floats; i += 8) {
    __m256 a = _mm256_setzero_ps();
    for (int t = 0; t < n; ++t) a = _mm256_fmadd_ps(_mm256_set1_ps(w[t]), _mm256_loadu_ps(rows[t] + i), a);
    _mm256_storeu_ps(acc + i, a);
  }
  for (; i < floats; ++i) {
    float a = 0;
    for (int t = 0; t < n; ++t) a += w[t] * rows[t][i];
    acc[i] = a;
  }
}

__attribute__((target("avx512f"))) void vertical_avx512(const float* const* rows, const float* w, int n,
                                                        std::size_t floats, float* acc) noexcept {
  std::size_t i = 0;
  for (; i + 128 <= floats; i += 128) {
    __m512 a[8];
    for (auto& v : a) v = _mm512_setzero_ps();
    for (int t = 0; t < n; ++t) {
      const __m512 wt = _mm512_set1_ps(w[t]);
      const float* s = rows[t] + i;
      for (int j = 0; j < 8; ++j) a[j] = _mm512_fmadd_ps(wt, _mm512_loadu_ps(s + 16 * j), a[j]);
    }
    for (int j = 0; j < 8; ++j) _mm512_storeu_ps(acc + i + 16 * j, a[j]);
  }
  for (; i + 16 <= floats; i += 16) {
    __m512 a = _mm512_setzero_ps();
    for (int t = 0; t < n; ++t) a = _mm512_fmadd_ps(_mm512_set1_ps(w[t]), _mm512_loadu_ps(rows[t] + i), a);
    _mm512_storeu_ps(acc + i, a);
  }
  for (; i < floats; ++i) {
    float a = 0;
    for (int t = 0; t < n; ++t) a += w[t] * rows[t][i];
    acc[i] = a;
  }
}

// Two taps per multiply-add: a tap's texel and the next one are 8 contiguous floats, and
// their two weights are spread over the matching lanes. Two outputs are summed in the same
// loop, so their chains of additions overlap, and folding the halves together costs one
// exchange of lanes for both. The loop runs to the longer window of the two; the shorter
// one's extra weights are zero and its extra texels lie in the row's padding.
__attribute__((target("avx2,fma"))) void horizontal_avx2(const v4f* row, const AxisWeights& wx, const WideTaps& wt,
                                                         std::uint32_t width, v4f* out) noexcept {
  const float* base = reinterpret_cast<const float*>(row);
  float* o = reinterpret_cast<float*>(out);
  const std::size_t stride = std::size_t(wt.stride);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  auto pair = [&](const float* w) __attribute__((target("avx2,fma"))) {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(w)))), spread);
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
      a0 = _mm256_fmadd_ps(pair(w0 + t), _mm256_loadu_ps(p0 + 4 * t), a0);
      a1 = _mm256_fmadd_ps(pair(w1 + t), _mm256_loadu_ps(p1 + 4 * t), a1);
    }
    _mm256_storeu_ps(o + 4 * x, _mm256_add_ps(_mm256_permute2f128_ps(a0, a1, 0x20), _mm256_permute2f128_ps(a0, a1, 0x31)));
  }
  if (x < width) {
    const float* w = wt.w.data() + x * stride;
    const float* p = base + std::size_t(wx.start[x]) * 4;
    __m256 a = _mm256_setzero_ps();
    for (int t = 0; t < wx.count[x]; t += 2) a = _mm256_fmadd_ps(pair(w + t), _mm256_loadu_ps(p + 4 * t), a);
    _mm_storeu_ps(o + 4 * x, _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
  }
}

// Four taps per multiply-add, the same way, with four outputs in one loop.
__attribute__((target("avx512f"))) void horizontal_avx512(const v4f* row, const AxisWeights& wx, const WideTaps& wt,
                                                           std::uint32_t width, v4f* out) noexcept {
  const float* base = reinterpret_cast<const float*>(row);
  float* o = reinterpret_cast<float*>(out);
  const std::size_t stride = std::size_t(wt.stride);
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  auto quad = [&](const float* w) __attribute__((target("avx512f"))) {
    return _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_loadu_ps(w)));
  };
  std::uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* w = wt.w.data() + x * stride;
    const float* p[4];
    int n = 0;
    for (int j = 0; j < 4; ++j) {
      p[j] = base + std::size_t(wx.start[x + j]) * 4;
      n = wx.count[x + j] > n ? wx.count[x + j] : n;
    }
    __m512 a[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int t = 0; t < n; t += 4)
      for (int j = 0; j < 4; ++j) a[j] = _mm512_fmadd_ps(quad(w + j * stride + t), _mm512_loadu_ps(p[j] + 4 * t), a[j]);
    // Lane sums: (a0: l0+l2, l1+l3, a1: l0+l2, l1+l3), then the pairs of those.
    const __m512 s01 = _mm512_add_ps(_mm512_shuffle_f32x4(a[0], a[1], 0x44), _mm512_shuffle_f32x4(a[0], a[1], 0xEE));
    const __m512 s23 = _mm512_add_ps(_mm512_shuffle_f32x4(a[2], a[3], 0x44), _mm512_shuffle_f32x4(a[2], a[3], 0xEE));
    _mm512_storeu_ps(o + 4 * x, _mm512_add_ps(_mm512_shuffle_f32x4(s01, s23, 0x88), _mm512_shuffle_f32x4(s01, s23, 0xDD)));
  }
  for (; x < width; ++x) {
    const float* w = wt.w.data() + x * stride;
    const float* p = base + std::size_t(wx.start[x]) * 4;
    __m512 a = _mm512_setzero_ps();
    for (int t = 0; t < wx.count[x]; t += 4) a = _mm512_fmadd_ps(quad(w + t), _mm512_loadu_ps(p + 4 * t), a);
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(a), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1)));
    _mm_storeu_ps(o + 4 * x, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
  }
}

// Four texels at once, with the portable kernel's division, clamp, rounding offset and
// truncation, so both give the same bytes.
__attribute__((target("avx512f"))) void unpremultiply_avx512(const v4f* acc, std::uint32_t n,
                                                              std::uint8_t* d) noexcept {
  const float* a = reinterpret_cast<const float*>(acc);
  const __m512 lo = _mm512_setzero_ps(), hi = _mm512_set1_ps(255.f), half = _mm512_set1_ps(0.5f);
  std::uint32_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m512 v = _mm512_loadu_ps(a + 4 * x);
    // Colour lanes scaled by 255 / alpha, the alpha lane as it is.
    const __m512 t = _mm512_mask_mul_ps(v, 0x7777, v, _mm512_div_ps(hi, _mm512_permute_ps(v, 0xFF)));
    __m512i q = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_min_ps(_mm512_max_ps(t, lo), hi), half));
    // Texels whose alpha rounds to 0 are (0, 0, 0, 0).
    const __mmask16 clear = _mm512_cmpeq_epi32_mask(_mm512_shuffle_epi32(q, _MM_PERM_DDDD), _mm512_setzero_si512());
    q = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~clear), q);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm512_cvtepi32_epi8(q));
  }
  for (; x < n; ++x) {
    const float* t = a + 4 * x;
    std::uint8_t* o = d + 4 * x;
    float al = t[3];
    al = al < 0.f ? 0.f : al > 255.f ? 255.f : al;
    const std::uint8_t a8 = static_cast<std::uint8_t>(al + 0.5f);
    if (a8 == 0) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    const float inv = 255.f / t[3];
    for (int c = 0; c < 3; ++c) {
      float v = t[c] * inv;
      v = v < 0.f ? 0.f : v > 255.f ? 255.f : v;
      o[c] = static_cast<std::uint8_t>(v + 0.5f);
    }
    o[3] = a8;
  }
}
#pragma GCC diagnostic pop
#endif

// The kernels of one path.
struct Kernels {
  void (*premultiply)(const std::uint8_t*, std::uint32_t, v4f*) noexcept;
  void (*vertical)(const float* const*, const float*, int, std::size_t, float*) noexcept;
  void (*horizontal)(const v4f*, const AxisWeights&, const WideTaps&, std::uint32_t, v4f*) noexcept;
  void (*unpremultiply)(const v4f*, std::uint32_t, std::uint8_t*) noexcept;
};

// The path in force for the encoders too, so that one switch (tex::detail::set_isa)
// selects every vector path of a conversion.
Kernels kernels() noexcept {
  switch (tex::detail::active_isa()) {
#if DDSTOOL_TEXTURE_X86
    case tex::detail::Isa::avx512:
      return {premultiply_avx512, vertical_avx512, horizontal_avx512, unpremultiply_avx512};
    case tex::detail::Isa::avx2:
      return {premultiply_avx2, vertical_avx2, horizontal_avx2, unpremultiply_generic};
#endif
    default:
      return {premultiply_generic, vertical_generic, horizontal_generic, unpremultiply_generic};
  }
}

// The rows one band of output rows needs, kept in a ring of as many rows as the widest
// vertical window: a row is made when first needed and stays until a row further down takes
// its slot. A row is a source row premultiplied, and also filtered horizontally when that
// pass comes first. No full-size intermediate image is ever held, so a conversion needs
// little more memory than its source and its result.
//
// The source rows come from an image, where any row can be made again, or from a RowSource,
// which hands each row out once: then the ring is sized so that no row is ever needed again
// after its slot was taken (stream_slots), and rows that no window needs are passed over.
class RowRing {
 public:
  // wx and wide are null when the rows are not filtered horizontally.
  RowRing(const ImageView* image, RowSource* stream, std::uint32_t src_width, std::uint32_t width, std::uint32_t pad,
          int slots, const Kernels& k, const AxisWeights* wx, const WideTaps* wide)
      : image_(image), stream_(stream), src_width_(src_width), width_(width), pitch_(width + pad), slots_(slots),
        k_(k), wx_(wx), wide_(wide), rows_(std::size_t(slots) * pitch_, v4f{0, 0, 0, 0}),
        tags_(std::size_t(slots), -1), line_(wx ? src_width + pad : 0, v4f{0, 0, 0, 0}) {}

  // Null when the stream failed, or (never for windows that only move down) when a row
  // handed out earlier has already left the ring.
  const v4f* row(std::int32_t y) {
    const std::size_t slot = std::size_t(y) % slots_;
    v4f* r = rows_.data() + slot * pitch_;
    if (tags_[slot] != y) {
      const std::uint8_t* s = source_row(y);
      if (!s) return nullptr;
      if (wx_) {
        k_.premultiply(s, src_width_, line_.data());
        k_.horizontal(line_.data(), *wx_, *wide_, width_, r);
      } else {
        k_.premultiply(s, src_width_, r);
      }
      tags_[slot] = y;
    }
    return r;
  }

  // The stream's rows past the last one taken. False when the stream failed.
  bool drain(std::uint32_t height) {
    for (; next_ < std::int64_t(height); ++next_)
      if (!stream_->next_row()) return false;
    return true;
  }

 private:
  const std::uint8_t* source_row(std::int32_t y) {
    if (image_) return image_->pixels + std::size_t(y) * image_->width * 4;
    if (y < next_) return nullptr;
    for (; next_ < y; ++next_)
      if (!stream_->next_row()) return nullptr;
    ++next_;
    return stream_->next_row();
  }

  const ImageView* image_;
  RowSource* stream_;
  std::int64_t next_ = 0;  // the stream's next row
  std::uint32_t src_width_;
  std::uint32_t width_;
  std::size_t pitch_;
  int slots_;
  const Kernels& k_;
  const AxisWeights* wx_;
  const WideTaps* wide_;
  std::vector<v4f> rows_;
  std::vector<std::int32_t> tags_;
  std::vector<v4f> line_;
};

// Ring slots for a stream: enough that every row of a window is still in the ring, when
// rows are taken in order as far as the lowest window so far reaches.
int stream_slots(const AxisWeights& wy) noexcept {
  int slots = 1;
  std::int64_t reach = -1;
  for (std::size_t y = 0; y < wy.start.size(); ++y) {
    reach = std::max<std::int64_t>(reach, std::int64_t(wy.start[y]) + wy.count[y] - 1);
    slots = std::max<int>(slots, int(reach - wy.start[y] + 1));
  }
  return slots;
}

// Output rows [y0, y1). With horizontal_first the ring holds horizontally filtered rows and
// each output row is their vertical sum; otherwise the ring holds premultiplied source rows,
// summed vertically first and the one sum filtered horizontally. Either way the vertical
// pass is a contiguous sum over whole rows, and an axis kept at its size costs nothing.
// False when the ring could not give a row.
bool band(RowRing& rows, std::uint32_t src_width, const AxisWeights& wx, const WideTaps& wide, const AxisWeights& wy,
          const Kernels& k, bool horizontal_first, std::uint32_t y0, std::uint32_t y1, RgbaImage& out) {
  const std::uint32_t pad = row_pad(wx);
  const std::uint32_t ring_width = horizontal_first ? out.width() : src_width;
  std::vector<const float*> taps(std::size_t(wy.stride));
  std::vector<v4f> column(ring_width + pad, v4f{0, 0, 0, 0}), line(horizontal_first ? 0 : out.width());
  for (std::uint32_t y = y0; y < y1; ++y) {
    const int n = wy.count[y];
    const float* w = &wy.w[std::size_t(y) * wy.stride];
    const v4f* summed = column.data();
    if (n == 1 && w[0] == 1.f) {
      summed = rows.row(wy.start[y]);  // an axis kept at its size: the row itself
      if (!summed) return false;
    } else {
      for (int t = 0; t < n; ++t) {
        const v4f* r = rows.row(wy.start[y] + t);
        if (!r) return false;
        taps[t] = reinterpret_cast<const float*>(r);
      }
      k.vertical(taps.data(), w, n, std::size_t(ring_width) * 4, reinterpret_cast<float*>(column.data()));
    }
    if (horizontal_first) {
      k.unpremultiply(summed, out.width(), out.row(y));
    } else {
      k.horizontal(summed, wx, wide, out.width(), line.data());
      k.unpremultiply(line.data(), out.width(), out.row(y));
    }
  }
  return true;
}

// Whether filtering horizontally first costs no more taps than vertically first. On a tie
// (a square reduction) it wins: its ring rows are the narrow output width, so the ring stays
// in a core's own cache even when every core is converting a file of its own.
bool horizontal_first(const ImageView& src, const AxisWeights& wx, const AxisWeights& wy, std::uint32_t width,
                      std::uint32_t height) noexcept {
  double taps_x = 0, taps_y = 0;
  for (int c : wx.count) taps_x += c;
  for (int c : wy.count) taps_y += c;
  // taps_x: horizontal taps of one row; taps_y: vertical taps of one column.
  const double vertical_first = double(src.width) * taps_y + double(height) * taps_x;
  const double across_first = double(src.height) * taps_x + double(width) * taps_y;
  return across_first <= vertical_first;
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
    // The weights of each axis are computed once and shared by every row and column.
    const AxisWeights wx = lanczos_weights(src.width, width);
    const AxisWeights wy = lanczos_weights(src.height, height);
    const Kernels k = kernels();
    const WideTaps wide = k.horizontal == horizontal_generic ? WideTaps{} : widen(wx);
    const bool across_first = horizontal_first(src, wx, wy, width, height);

    // Bands of output rows across the shared threads. Each band converts the source rows
    // under its windows once; neighbouring bands share a window's worth of rows, so bands
    // are made no smaller than needed to keep every thread busy.
    const std::uint32_t threads = std::uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::uint32_t rows_per_band = std::max<std::uint32_t>(8, (height + 2 * threads - 1) / (2 * threads));
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, height, rows_per_band),
        [&](const tbb::blocked_range<std::uint32_t>& r) {
          RowRing rows(&src, nullptr, src.width, across_first ? width : src.width, row_pad(wx), wy.stride, k,
                       across_first ? &wx : nullptr, across_first ? &wide : nullptr);
          band(rows, src.width, wx, wide, wy, k, across_first, r.begin(), r.end(), *out);
        },
        tbb::simple_partitioner());
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

std::optional<RgbaImage> resample_rows(RowSource& src, std::uint32_t width, std::uint32_t height) noexcept {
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
    const AxisWeights wx = lanczos_weights(sw, width);
    const AxisWeights wy = lanczos_weights(sh, height);
    const Kernels k = kernels();
    const WideTaps wide = k.horizontal == horizontal_generic ? WideTaps{} : widen(wx);
    const ImageView shape{sw, sh, nullptr};
    const bool across_first = horizontal_first(shape, wx, wy, width, height);
    RowRing rows(nullptr, &src, sw, across_first ? width : sw, row_pad(wx), stream_slots(wy), k,
                 across_first ? &wx : nullptr, across_first ? &wide : nullptr);
    if (!band(rows, sw, wx, wide, wy, k, across_first, 0, height, *out) || !rows.drain(sh)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace conv
