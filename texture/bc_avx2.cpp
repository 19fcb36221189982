// BC1 and BC3 with AVX2: two horizontally adjacent blocks at once, one per 128-bit lane, in
// the same shape as the AVX-512 path (see bc_avx512.cpp for the reasoning behind each step).
//
// This file is compiled for AVX2 and must stay free of inline code shared with the rest of
// the library (see block.h): only intrinsics and the out-of-line scalar block encoders.
#include <immintrin.h>

#include "texture/block.h"
#include "texture/isa.h"

namespace tex::detail {
namespace {

inline __m256i lanes(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) noexcept {
  return _mm256_setr_epi32(int(a), int(b), int(c), int(d), int(a), int(b), int(c), int(d));
}

inline __m256i to565(__m256i x) noexcept {
  const __m256i r = _mm256_slli_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0xF8)), 8);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi32(x, 5), _mm256_set1_epi32(0x7E0));
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(x, 19), _mm256_set1_epi32(0x1F));
  return _mm256_or_si256(_mm256_or_si256(r, g), b);
}

// v * 255 / 31 = 8v + 7v / 31 and v * 255 / 63 = 4v + v / 21, as words R, G, B, 0.
inline __m256i expand(__m256i x) noexcept {
  const __m256i w = _mm256_unpacklo_epi8(x, _mm256_setzero_si256());
  const __m256i shift = _mm256_set1_epi64x(0x0000200040002000);
  const __m256i whole = _mm256_set1_epi64x(0x0000000800040008);
  const __m256i part = _mm256_set1_epi64x(0x0000000700010007);
  const __m256i m = _mm256_set1_epi64x(0x000008430C310843);
  const __m256i v = _mm256_mulhi_epu16(w, shift);
  return _mm256_add_epi16(_mm256_mullo_epi16(v, whole), _mm256_mulhi_epu16(_mm256_mullo_epi16(v, part), m));
}

inline __m256i square_sum(__m256i d) noexcept { return _mm256_madd_epi16(d, d); }

inline __m256i or_lanes(__m256i x) noexcept {
  x = _mm256_or_si256(x, _mm256_shuffle_epi32(x, 0x4E));
  return _mm256_or_si256(x, _mm256_shuffle_epi32(x, 0xB1));
}

template <bool kBc3>
inline void encode2(const std::uint8_t* p, std::size_t stride, std::uint8_t* out) noexcept {
  const __m256i row[4] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + stride)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * stride)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * stride))};

  __m256i mx = _mm256_max_epu8(_mm256_max_epu8(row[0], row[1]), _mm256_max_epu8(row[2], row[3]));
  __m256i mn = _mm256_min_epu8(_mm256_min_epu8(row[0], row[1]), _mm256_min_epu8(row[2], row[3]));
  mx = _mm256_max_epu8(mx, _mm256_shuffle_epi32(mx, 0x4E));
  mn = _mm256_min_epu8(mn, _mm256_shuffle_epi32(mn, 0x4E));
  mx = _mm256_max_epu8(mx, _mm256_shuffle_epi32(mx, 0xB1));
  mn = _mm256_min_epu8(mn, _mm256_shuffle_epi32(mn, 0xB1));

  const __m256i ends = _mm256_or_si256(to565(mx), _mm256_slli_epi32(to565(mn), 16));

  const __m256i third = _mm256_set1_epi16(21846);
  const __m256i p0 = expand(mx), p1 = expand(mn);
  const __m256i p2 = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(p0, p0), p1), third);
  const __m256i p3 = _mm256_mulhi_epu16(_mm256_add_epi16(p0, _mm256_add_epi16(p1, p1)), third);
  const __m256i prg[4] = {_mm256_shuffle_epi32(p0, 0x00), _mm256_shuffle_epi32(p1, 0x00),
                          _mm256_shuffle_epi32(p2, 0x00), _mm256_shuffle_epi32(p3, 0x00)};
  const __m256i pb[4] = {_mm256_shuffle_epi32(p0, 0x55), _mm256_shuffle_epi32(p1, 0x55),
                         _mm256_shuffle_epi32(p2, 0x55), _mm256_shuffle_epi32(p3, 0x55)};

  const __m256i take_rg = lanes(0x80018000, 0x80058004, 0x80098008, 0x800D800C);
  const __m256i take_b = lanes(0x80808002, 0x80808006, 0x8080800A, 0x8080800E);
  const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), three = _mm256_set1_epi32(3);

  __m256i colour_bits = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    const __m256i rg = _mm256_shuffle_epi8(row[r], take_rg);
    const __m256i b = _mm256_shuffle_epi8(row[r], take_b);
    __m256i d[4];
    for (int k = 0; k < 4; ++k)
      d[k] = _mm256_add_epi32(square_sum(_mm256_sub_epi16(rg, prg[k])), square_sum(_mm256_sub_epi16(b, pb[k])));
    // Strictly smaller only, so ties keep the lower index.
    const __m256i m1 = _mm256_cmpgt_epi32(d[0], d[1]);
    __m256i best = _mm256_min_epi32(d[0], d[1]);
    const __m256i m2 = _mm256_cmpgt_epi32(best, d[2]);
    best = _mm256_min_epi32(best, d[2]);
    const __m256i m3 = _mm256_cmpgt_epi32(best, d[3]);
    __m256i idx = _mm256_and_si256(m1, one);
    idx = _mm256_blendv_epi8(idx, two, m2);
    idx = _mm256_blendv_epi8(idx, three, m3);
    const std::uint32_t s = 8u * r;
    colour_bits = _mm256_or_si256(colour_bits, _mm256_sllv_epi32(idx, lanes(s, s + 2, s + 4, s + 6)));
  }
  colour_bits = or_lanes(colour_bits);
  const __m256i colour = _mm256_unpacklo_epi32(ends, colour_bits);

  if constexpr (kBc3) {
    const __m256i a0 = _mm256_srli_epi32(mx, 24), a1 = _mm256_srli_epi32(mn, 24);
    const __m256i range = _mm256_sub_epi32(a0, a1);
    const __m256i flat = _mm256_cmpeq_epi32(range, _mm256_setzero_si256());
    const __m256 rcp = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_cvtepi32_ps(_mm256_add_epi32(range, range)));
    const __m256 nudge = _mm256_set1_ps(1.0f / 1024.0f);
    const __m256i index_of = _mm256_setr_epi32(1, 7, 6, 5, 4, 3, 2, 0);
    __m256i bits[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int r = 0; r < 4; ++r) {
      const __m256i t = _mm256_sub_epi32(_mm256_srli_epi32(row[r], 24), a1);
      const __m256i n = _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(t, 4), _mm256_slli_epi32(t, 1)), range);
      __m256i level = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(n), rcp), nudge));
      level = _mm256_min_epu32(level, _mm256_set1_epi32(7));
      const __m256i idx = _mm256_andnot_si256(flat, _mm256_permutevar8x32_epi32(index_of, level));
      const std::uint32_t s = 12u * (r & 1);
      bits[r >> 1] = _mm256_or_si256(bits[r >> 1], _mm256_sllv_epi32(idx, lanes(s, s + 3, s + 6, s + 9)));
    }
    const __m256i lo24 = or_lanes(bits[0]), hi24 = or_lanes(bits[1]);
    const __m256i low = _mm256_or_si256(_mm256_or_si256(a0, _mm256_slli_epi32(a1, 8)), _mm256_slli_epi32(lo24, 16));
    const __m256i high = _mm256_or_si256(_mm256_srli_epi32(lo24, 16), _mm256_slli_epi32(hi24, 8));
    const __m256i alpha = _mm256_unpacklo_epi32(low, high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi64(alpha, colour));
  } else {
    const __m256i packed = _mm256_permute4x64_epi64(colour, 0x08);  // qwords 0 and 2 to the bottom
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
}

template <bool kBc3>
void rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
          std::uint32_t row_end, std::uint8_t* out) noexcept {
  constexpr std::size_t BLOCK = kBc3 ? 16 : 8;
  const std::uint32_t bw = (width + 3) / 4;
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t by = row_begin; by < row_end; ++by) {
    std::uint32_t bx = 0;
    if (std::uint64_t{by} * 4 + 4 <= height) {
      const std::uint32_t whole = width / 4;
      const std::uint8_t* src = rgba + std::size_t{by} * 4 * stride;
      std::uint8_t* dst = out + std::size_t{by} * bw * BLOCK;
      for (; bx + 2 <= whole; bx += 2) encode2<kBc3>(src + std::size_t{bx} * 16, stride, dst + bx * BLOCK);
    }
    for (; bx < bw; ++bx) {
      if constexpr (kBc3)
        bc3_block_at(rgba, width, height, bx, by, out);
      else
        bc1_block_at(rgba, width, height, bx, by, out);
    }
  }
}

}  // namespace

void bc1_rows_avx2(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                   std::uint32_t row_end, std::uint8_t* out) noexcept {
  rows<false>(rgba, width, height, row_begin, row_end, out);
}

void bc3_rows_avx2(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                   std::uint32_t row_end, std::uint8_t* out) noexcept {
  rows<true>(rgba, width, height, row_begin, row_end, out);
}

}  // namespace tex::detail
