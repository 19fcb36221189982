// BC1 and BC3 with AVX-512 (F, BW, VL): four horizontally adjacent blocks at once, one per
// 128-bit lane. A block row of four texels is 16 bytes, so one 64-byte load brings the same
// texel row of all four blocks, every per-block value (extremes, palette, packed indices)
// stays in its block's lane, and the four blocks leave in one store. The arithmetic is the
// scalar encoder's, exactly: integer distances, ties to the lowest index.
//
// This file is compiled for AVX-512 and must stay free of inline code shared with the rest
// of the library (see block.h): only intrinsics and the out-of-line scalar block encoders.
#include <immintrin.h>

#include "texture/block.h"
#include "texture/isa.h"

namespace tex::detail {
namespace {

// A pattern of four dwords repeated in every 128-bit lane.
inline __m512i lanes(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) noexcept {
  return _mm512_setr4_epi32(int(a), int(b), int(c), int(d));
}

// RGB565 of the R,G,B bytes of every dword, by truncation.
inline __m512i to565(__m512i x) noexcept {
  const __m512i r = _mm512_slli_epi32(_mm512_and_si512(x, _mm512_set1_epi32(0xF8)), 8);
  const __m512i g = _mm512_and_si512(_mm512_srli_epi32(x, 5), _mm512_set1_epi32(0x7E0));
  const __m512i b = _mm512_and_si512(_mm512_srli_epi32(x, 19), _mm512_set1_epi32(0x1F));
  return _mm512_ternarylogic_epi32(r, g, b, 0xFE);  // r | g | b
}

// The 8-bit palette colour of an endpoint, as words R,G,B,0 (twice per lane): the channel
// truncated to 5 or 6 bits, v, and expanded by floor division without bit replication,
// v * 255 / 31 = 8v + 7v / 31 and v * 255 / 63 = 4v + v / 21, the small quotients exact as
// multiply-high by 2115 (~65536/31) and 3121 (~65536/21) over these ranges.
inline __m512i expand(__m512i x) noexcept {
  const __m512i w = _mm512_unpacklo_epi8(x, _mm512_setzero_si512());
  // Words per texel R, G, B, A; alpha's factors are 0 so its word becomes 0.
  const __m512i shift = _mm512_set1_epi64(0x0000200040002000);  // >>3, >>2, >>3 as multiply-high
  const __m512i whole = _mm512_set1_epi64(0x0000000800040008);  // 8, 4, 8
  const __m512i part = _mm512_set1_epi64(0x0000000700010007);   // 7, 1, 7
  const __m512i m = _mm512_set1_epi64(0x000008430C310843);      // 2115, 3121, 2115
  const __m512i v = _mm512_mulhi_epu16(w, shift);
  return _mm512_add_epi16(_mm512_mullo_epi16(v, whole), _mm512_mulhi_epu16(_mm512_mullo_epi16(v, part), m));
}

inline __m512i square_sum(__m512i d) noexcept { return _mm512_madd_epi16(d, d); }

// ORs the four dwords of each lane together, leaving the result in all four.
inline __m512i or_lanes(__m512i x) noexcept {
  x = _mm512_or_si512(x, _mm512_shuffle_epi32(x, _MM_PERM_BADC));
  return _mm512_or_si512(x, _mm512_shuffle_epi32(x, _MM_PERM_CDAB));
}

// Encodes the four blocks whose top-left texel rows start at p (rows stride bytes apart)
// into out: 32 bytes of BC1 or 64 bytes of BC3.
template <bool kBc3>
inline void encode4(const std::uint8_t* p, std::size_t stride, std::uint8_t* out) noexcept {
  const __m512i row[4] = {_mm512_loadu_si512(p), _mm512_loadu_si512(p + stride), _mm512_loadu_si512(p + 2 * stride),
                          _mm512_loadu_si512(p + 3 * stride)};

  // Per-channel maximum and minimum of each block, in all four dwords of its lane.
  __m512i mx = _mm512_max_epu8(_mm512_max_epu8(row[0], row[1]), _mm512_max_epu8(row[2], row[3]));
  __m512i mn = _mm512_min_epu8(_mm512_min_epu8(row[0], row[1]), _mm512_min_epu8(row[2], row[3]));
  mx = _mm512_max_epu8(mx, _mm512_shuffle_epi32(mx, _MM_PERM_BADC));
  mn = _mm512_min_epu8(mn, _mm512_shuffle_epi32(mn, _MM_PERM_BADC));
  mx = _mm512_max_epu8(mx, _mm512_shuffle_epi32(mx, _MM_PERM_CDAB));
  mn = _mm512_min_epu8(mn, _mm512_shuffle_epi32(mn, _MM_PERM_CDAB));

  const __m512i ends = _mm512_or_si512(to565(mx), _mm512_slli_epi32(to565(mn), 16));

  // Palette: p0, p1 and the two thirds between them; x / 3 is multiply-high by 21846 for
  // every x up to 765.
  const __m512i third = _mm512_set1_epi16(21846);
  const __m512i p0 = expand(mx), p1 = expand(mn);
  const __m512i p2 = _mm512_mulhi_epu16(_mm512_add_epi16(_mm512_add_epi16(p0, p0), p1), third);
  const __m512i p3 = _mm512_mulhi_epu16(_mm512_add_epi16(p0, _mm512_add_epi16(p1, p1)), third);
  // Each palette colour as the word pairs (R, G) and (B, 0) in every dword.
  const __m512i prg[4] = {_mm512_shuffle_epi32(p0, _MM_PERM_AAAA), _mm512_shuffle_epi32(p1, _MM_PERM_AAAA),
                          _mm512_shuffle_epi32(p2, _MM_PERM_AAAA), _mm512_shuffle_epi32(p3, _MM_PERM_AAAA)};
  const __m512i pb[4] = {_mm512_shuffle_epi32(p0, _MM_PERM_BBBB), _mm512_shuffle_epi32(p1, _MM_PERM_BBBB),
                         _mm512_shuffle_epi32(p2, _MM_PERM_BBBB), _mm512_shuffle_epi32(p3, _MM_PERM_BBBB)};

  // Texel channels as words: (R, G) and (B, 0) per dword.
  const __m512i take_rg = lanes(0x80018000, 0x80058004, 0x80098008, 0x800D800C);
  const __m512i take_b = lanes(0x80808002, 0x80808006, 0x8080800A, 0x8080800E);
  const __m512i one = _mm512_set1_epi32(1), two = _mm512_set1_epi32(2), three = _mm512_set1_epi32(3);

  __m512i colour_bits = _mm512_setzero_si512();
  for (int r = 0; r < 4; ++r) {
    const __m512i rg = _mm512_shuffle_epi8(row[r], take_rg);
    const __m512i b = _mm512_shuffle_epi8(row[r], take_b);
    __m512i d[4];
    for (int k = 0; k < 4; ++k)
      d[k] = _mm512_add_epi32(square_sum(_mm512_sub_epi16(rg, prg[k])), square_sum(_mm512_sub_epi16(b, pb[k])));
    // Strictly smaller only, so ties keep the lower index.
    const __mmask16 m1 = _mm512_cmplt_epi32_mask(d[1], d[0]);
    __m512i best = _mm512_min_epi32(d[0], d[1]);
    const __mmask16 m2 = _mm512_cmplt_epi32_mask(d[2], best);
    best = _mm512_min_epi32(best, d[2]);
    const __mmask16 m3 = _mm512_cmplt_epi32_mask(d[3], best);
    __m512i idx = _mm512_maskz_mov_epi32(m1, one);
    idx = _mm512_mask_mov_epi32(idx, m2, two);
    idx = _mm512_mask_mov_epi32(idx, m3, three);
    // Row r's byte of the block, column c at bits 2c.
    const std::uint32_t s = 8u * r;
    colour_bits = _mm512_or_si512(colour_bits, _mm512_sllv_epi32(idx, lanes(s, s + 2, s + 4, s + 6)));
  }
  colour_bits = or_lanes(colour_bits);
  // Per lane: endpoints in the low dword, indices in the high one: the BC1 block.
  const __m512i colour = _mm512_unpacklo_epi32(ends, colour_bits);

  if constexpr (kBc3) {
    const __m512i a0 = _mm512_srli_epi32(mx, 24), a1 = _mm512_srli_epi32(mn, 24);
    const __m512i range = _mm512_sub_epi32(a0, a1);
    const __mmask16 varied = _mm512_cmpneq_epi32_mask(range, _mm512_setzero_si512());
    // level = floor((14 (a - a1) + range) / (2 range)). In single precision the quotient
    // through a reciprocal is within 1e-6 of the exact one, and an exact quotient that is
    // not whole lies at least 1 / 510 below the next integer, so adding 1 / 1024 before
    // truncating gives the exact floor. A block of one alpha divides by zero; its indices
    // are all 0 whatever the lanes hold.
    const __m512 rcp = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_cvtepi32_ps(_mm512_add_epi32(range, range)));
    const __m512 nudge = _mm512_set1_ps(1.0f / 1024.0f);
    // Level 7 is a0 (index 0), level 0 is a1 (index 1), level k is index 8 - k.
    const __m512i index_of = _mm512_setr_epi32(1, 7, 6, 5, 4, 3, 2, 0, 1, 7, 6, 5, 4, 3, 2, 0);
    __m512i bits[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    for (int r = 0; r < 4; ++r) {
      const __m512i t = _mm512_sub_epi32(_mm512_srli_epi32(row[r], 24), a1);
      const __m512i n = _mm512_add_epi32(_mm512_sub_epi32(_mm512_slli_epi32(t, 4), _mm512_slli_epi32(t, 1)), range);
      __m512i level = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(n), rcp), nudge));
      level = _mm512_min_epu32(level, _mm512_set1_epi32(7));
      const __m512i idx = _mm512_maskz_permutexvar_epi32(varied, level, index_of);
      // Texel 4r + c at bit 3 (4r + c) of the 48-bit field: rows 0-1 and rows 2-3 each
      // fill 24 bits of their own dword.
      const std::uint32_t s = 12u * (r & 1);
      bits[r >> 1] = _mm512_or_si512(bits[r >> 1], _mm512_sllv_epi32(idx, lanes(s, s + 3, s + 6, s + 9)));
    }
    const __m512i lo24 = or_lanes(bits[0]), hi24 = or_lanes(bits[1]);
    // Bytes a0, a1, then the 48 index bits: low dword a0 | a1 << 8 | lo24 << 16, high dword
    // lo24 >> 16 | hi24 << 8.
    const __m512i low = _mm512_ternarylogic_epi32(a0, _mm512_slli_epi32(a1, 8), _mm512_slli_epi32(lo24, 16), 0xFE);
    const __m512i high = _mm512_or_si512(_mm512_srli_epi32(lo24, 16), _mm512_slli_epi32(hi24, 8));
    const __m512i alpha = _mm512_unpacklo_epi32(low, high);
    _mm512_storeu_si512(out, _mm512_unpacklo_epi64(alpha, colour));
  } else {
    const __m512i packed = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6), colour);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_castsi512_si256(packed));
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
      for (; bx + 4 <= whole; bx += 4) encode4<kBc3>(src + std::size_t{bx} * 16, stride, dst + bx * BLOCK);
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

void bc1_rows_avx512(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                     std::uint32_t row_end, std::uint8_t* out) noexcept {
  rows<false>(rgba, width, height, row_begin, row_end, out);
}

void bc3_rows_avx512(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                     std::uint32_t row_end, std::uint8_t* out) noexcept {
  rows<true>(rgba, width, height, row_begin, row_end, out);
}

}  // namespace tex::detail
