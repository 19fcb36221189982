// The row filters and the widening of png_unfilter.h.
#include "convert/png_unfilter.h"

#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace conv::png {
namespace {

// The Paeth predictor: whichever of left, up and up-left is closest to left + up - up-left,
// ties in that order.
inline std::uint8_t paeth(int a, int b, int c) noexcept {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filters below read a filtered row from src and write the unfiltered row to dst. dst may
// be src itself or lie before it in the same buffer (texels following the inflated stream
// from the front): every byte is read before any store reaches it, since each step loads its
// source bytes before storing, and stores never run ahead of the loads.

// Sub: every byte plus the byte one texel to its left, a running sum per channel. With SSE2
// the running sum over four texels is two shifted additions, carried from one group of four
// to the next.
void unfilter_sub(const std::uint8_t* src, std::uint8_t* dst, std::size_t len, unsigned bpp) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  if (bpp == 4) {
    __m128i carry = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi8(v, carry);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
      carry = _mm_shuffle_epi32(v, 0xFF);  // the last texel, in all four
    }
  } else if (bpp == 3) {
    // Four texels are 12 bytes: 16 are loaded, 12 stored, since the 4 after them may still be
    // filtered input.
    __m128i carry = _mm_setzero_si128();
    for (; i + 16 <= len; i += 12) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
      v = _mm_add_epi8(v, carry);
      std::uint8_t out[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      std::memcpy(dst + i, out, 12);
      // The last texel (bytes 9-11) spread over the next four.
      __m128i last = _mm_srli_si128(_mm_slli_si128(v, 4), 13);
      last = _mm_or_si128(last, _mm_slli_si128(last, 3));
      carry = _mm_or_si128(last, _mm_slli_si128(last, 6));
    }
  }
#endif
  for (; i < len; ++i) dst[i] = std::uint8_t(src[i] + (i >= bpp ? dst[i - bpp] : 0));
}

// Up: every byte plus the byte above it.
void unfilter_up(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
#endif
  for (; i < len; ++i) dst[i] = std::uint8_t(src[i] + prev[i]);
}

#ifdef __SSE2__
// One texel of bpp (3 or 4) bytes widened to 16-bit lanes.
inline __m128i load_texel16(const std::uint8_t* p, unsigned bpp) noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, p, bpp);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}
#endif

// Average: every byte plus the mean (rounded down) of its left and up neighbours; with SSE2
// a texel at a time, as for Paeth below.
void unfilter_average(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len,
                      unsigned bpp) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  if ((bpp == 4 || bpp == 3) && len >= bpp) {
    const __m128i zero = _mm_setzero_si128();
    auto load = [bpp](const std::uint8_t* p) { return load_texel16(p, bpp); };
    __m128i a = zero;  // nothing left of the first texel
    for (; i + bpp <= len; i += bpp) {
      const __m128i pred = _mm_srli_epi16(_mm_add_epi16(a, load(prev + i)), 1);
      a = _mm_and_si128(_mm_add_epi16(load(src + i), pred), _mm_set1_epi16(0xFF));
      const std::uint32_t v = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
      std::memcpy(dst + i, &v, bpp);
    }
  }
#endif
  for (; i < len; ++i) {
    const int left = i >= bpp ? dst[i - bpp] : 0;
    dst[i] = std::uint8_t(src[i] + ((left + prev[i]) >> 1));
  }
}

// Paeth: every byte plus the predictor of its left, up and up-left neighbours. A texel
// depends on the one before it, so SSE2 works one texel at a time, all its channels at once
// in 16-bit lanes: the same distances and the same order of ties as paeth() above.
void unfilter_paeth(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len,
                    unsigned bpp) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  if ((bpp == 4 || bpp == 3) && len >= bpp) {
    const __m128i zero = _mm_setzero_si128();
    auto load = [bpp](const std::uint8_t* p) { return load_texel16(p, bpp); };
    __m128i a = zero, c = zero;  // left and up-left of the first texel are 0
    for (; i + bpp <= len; i += bpp) {
      const __m128i b = load(prev + i);
      const __m128i x = load(src + i);
      // p = a + b - c; pa = |p - a| = |b - c|, pb = |p - b| = |a - c|, pc = |p - c| = |a + b - 2c|.
      const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
      const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
      const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
      const __m128i sum = _mm_add_epi16(bc, ac);
      const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
      // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
      const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
      const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(use_c, b), _mm_and_si128(use_c, c));
      const __m128i pred = _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
      const __m128i out = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
      const std::uint32_t v = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(out, zero)));
      std::memcpy(dst + i, &v, bpp);
      a = out;
      c = b;
    }
  }
#endif
  for (; i < len; ++i) {
    const int left = i >= bpp ? dst[i - bpp] : 0, up_left = i >= bpp ? prev[i - bpp] : 0;
    dst[i] = std::uint8_t(src[i] + paeth(left, prev[i], up_left));
  }
}

// RGB to RGBA with alpha 255. On x86-64 four texels at a time with one byte shuffle (SSSE3,
// present wherever the encoders' AVX2 path is); the last texels one by one, since a 16-byte
// load must not run past the row.
#if DDSTOOL_TEXTURE_X86
__attribute__((target("ssse3"))) void widen_rgb_ssse3(const std::uint8_t* s, std::uint32_t width,
                                                      std::uint8_t* d) noexcept {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  std::uint32_t x = 0;
  for (; x + 6 <= width; x += 4)  // 16 bytes read from 18 present
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(d + 4 * x),
        _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x)), spread), opaque));
  for (; x < width; ++x)
    d[4 * x] = s[3 * x], d[4 * x + 1] = s[3 * x + 1], d[4 * x + 2] = s[3 * x + 2], d[4 * x + 3] = 255;
}
#endif

void widen_rgb(const std::uint8_t* s, std::uint32_t width, std::uint8_t* d) noexcept {
#if DDSTOOL_TEXTURE_X86
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    widen_rgb_ssse3(s, width, d);
    return;
  }
#endif
  for (std::uint32_t x = 0; x < width; ++x, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
}

}  // namespace

bool unfilter(std::uint8_t type, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len,
              unsigned bpp) noexcept {
  switch (type) {
    case 0:
      if (dst != src) std::memmove(dst, src, len);
      return true;
    case 1: unfilter_sub(src, dst, len, bpp); return true;
    case 2: unfilter_up(src, dst, prev, len); return true;
    case 3: unfilter_average(src, dst, prev, len, bpp); return true;
    case 4: unfilter_paeth(src, dst, prev, len, bpp); return true;
    default: return false;
  }
}

void widen(const std::uint8_t* s, std::uint32_t width, unsigned channels, std::uint8_t* d) noexcept {
  switch (channels) {
    case 4: std::memcpy(d, s, std::size_t(width) * 4); break;
    case 3: widen_rgb(s, width, d); break;
    case 2:
      for (std::uint32_t x = 0; x < width; ++x, s += 2, d += 4) d[0] = d[1] = d[2] = s[0], d[3] = s[1];
      break;
    default:
      for (std::uint32_t x = 0; x < width; ++x, ++s, d += 4) d[0] = d[1] = d[2] = s[0], d[3] = 255;
      break;
  }
}
}  // namespace conv::png
