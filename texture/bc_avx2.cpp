// BC1 and BC3 with AVX2: two horizontally adjacent blocks at once, one per 128-bit lane, so
// that every per-block value (extremes, palette, packed indices) stays in its block's lane.
// Wide blocks take 32-bit distances, narrow ones 16-bit distances (narrow_indices), the
// narrowest (most blocks of a photograph) a shorter form of them (tight_indices) in a second
// loop over each run of pairs, and the alpha half a threshold search on bytes (alpha_half).
// Every road gives the scalar encoder's bytes. Processors with AVX-512 run this path too: an
// AVX-512 path of four blocks at once in 32-bit lanes ran at half its speed on an AVX-512
// EPYC (1000 against 1970 Mpix/s for BC1 on a 4096^2 photo-like level, 940 against 1550 for
// BC3), and was dropped.
//
// This file is compiled for AVX2 and must stay free of inline code shared with the rest of
// the library (see block.h): only intrinsics and the out-of-line scalar block encoders.
#include <immintrin.h>

#include <cstring>

#include "texture/block.h"
#include "texture/isa.h"

namespace tex::detail {
namespace {

// The widest span of red, green or blue that narrow_indices() computes exactly.
constexpr int NARROW_SPAN = 90;
// The widest span that tight_indices() computes exactly.
constexpr int TIGHT_SPAN = 49;

// The loops' constants, each element repeated (b: bytes, w: words, d: dwords, q: qwords, by
// value in hex). They are made once per call of rows() and hidden from the optimiser there,
// so that every use reads them from memory: GCC otherwise rebuilds each one at its every use
// from a general register (a move and a broadcast), which in these loops costs about a fifth
// of all instructions. The few that differ within a lane are named by what they hold.
struct Consts {
  __m256i b01;
  __m256i b02;
  __m256i b04;
  __m256i b07;
  __m256i b_narrow_span;
  __m256i b_tight_span;
  __m256i d00000001;
  __m256i d00000002;
  __m256i d00000003;
  __m256i d00100001;
  __m256i d00400001;
  __m256i d00FFFFFF;
  __m256i dFF000000;
  __m256i q0000000000000FFF;
  __m256i q000000F800FC00F8;
  __m256i q0000073A030D073A;
  __m256i q0000000100400800;
  __m256i w0001;
  __m256i w0002;
  __m256i w0003;
  __m256i w000D;
  __m256i w000E;
  __m256i w0100;
  __m256i w0401;
  __m256i w0801;
  __m256i w0908;
  __m256i w0D0C;
  __m256i w124A;
  __m256i w5556;
  __m256i w8002;
  __m256i w800A;
  __m256i w800E;
  // Words 2^17 / 3 and 2^16 / 3 rounded up, in the low and the high qword of each lane.
  __m256i thirds;
};

inline Consts make_consts() noexcept {
  Consts k;
  k.b01 = _mm256_set1_epi8(1);
  k.b02 = _mm256_set1_epi8(2);
  k.b04 = _mm256_set1_epi8(4);
  k.b07 = _mm256_set1_epi8(7);
  k.b_narrow_span = _mm256_set1_epi8(NARROW_SPAN);
  k.b_tight_span = _mm256_set1_epi8(TIGHT_SPAN);
  k.d00000001 = _mm256_set1_epi32(1);
  k.d00000002 = _mm256_set1_epi32(2);
  k.d00000003 = _mm256_set1_epi32(3);
  k.d00100001 = _mm256_set1_epi32(0x00100001);
  k.d00400001 = _mm256_set1_epi32(0x00400001);
  k.d00FFFFFF = _mm256_set1_epi32(0x00FFFFFF);
  k.dFF000000 = _mm256_set1_epi32(int(0xFF000000));
  k.q0000000000000FFF = _mm256_set1_epi64x(0xFFF);
  k.q000000F800FC00F8 = _mm256_set1_epi64x(0x000000F800FC00F8);
  k.q0000073A030D073A = _mm256_set1_epi64x(0x0000073A030D073A);
  k.q0000000100400800 = _mm256_set1_epi64x(0x0000000100400800);
  k.w0001 = _mm256_set1_epi16(1);
  k.w0002 = _mm256_set1_epi16(2);
  k.w0003 = _mm256_set1_epi16(3);
  k.w000D = _mm256_set1_epi16(13);
  k.w000E = _mm256_set1_epi16(14);
  k.w0100 = _mm256_set1_epi16(0x0100);
  k.w0401 = _mm256_set1_epi16(0x0401);
  k.w0801 = _mm256_set1_epi16(0x0801);
  k.w0908 = _mm256_set1_epi16(0x0908);
  k.w0D0C = _mm256_set1_epi16(0x0D0C);
  k.w124A = _mm256_set1_epi16(4682);
  k.w5556 = _mm256_set1_epi16(21846);
  k.w8002 = _mm256_set1_epi16(short(0x8002));
  k.w800A = _mm256_set1_epi16(short(0x800A));
  k.w800E = _mm256_set1_epi16(short(0x800E));
  k.thirds = _mm256_setr_epi64x(std::int64_t(0xAAACAAACAAACAAACull), 0x5556555655565556,
                                std::int64_t(0xAAACAAACAAACAAACull), 0x5556555655565556);
  return k;
}

inline __m256i lanes(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) noexcept {
  return _mm256_setr_epi32(int(a), int(b), int(c), int(d), int(a), int(b), int(c), int(d));
}

// The endpoints mx and mn of dwords 0 and 1 of each lane truncated to 5, 6 and 5 bits but kept
// in place, as words R & F8, G & FC, B & F8, 0 each.
inline __m256i truncated(const Consts& k, __m256i x) noexcept {
  return _mm256_and_si256(_mm256_unpacklo_epi8(x, _mm256_setzero_si256()), k.q000000F800FC00F8);
}

// Words c0, c1 (RGB565) in every dword of each lane, from truncated() words: (R & F8) << 8 |
// (G & FC) << 3 | (B & F8) >> 3 is one eighth of 2048 (R & F8) + 64 (G & FC) + (B & F8), one
// word multiply-add and the sum of its dword pairs.
inline __m256i ends565(const Consts& k, __m256i w) noexcept {
  const __m256i e = _mm256_madd_epi16(w, k.q0000000100400800);
  const __m256i c = _mm256_srli_epi32(_mm256_add_epi32(e, _mm256_shuffle_epi32(e, 0xB1)), 3);  // c0, c0, c1, c1
  return _mm256_shuffle_epi8(c, lanes(0x09080100, 0x09080100, 0x09080100, 0x09080100));
}

// The 8-bit colours of truncated() words. With x the channel truncated to 5 or 6 bits but kept
// in place (x = 8v or 4v), the expansion v * 255 / 31 = 8v + 7v / 31 is x + x * 1850 / 2^16,
// and v * 255 / 63 = 4v + v / 21 is x + x * 781 / 2^16, floored: exact for every x (the
// factors are a hair above 7/248 and 1/84, and never enough to reach the next integer).
inline __m256i expand_truncated(const Consts& k, __m256i w) noexcept {
  return _mm256_add_epi16(w, _mm256_mulhi_epu16(w, k.q0000073A030D073A));
}

// The 8-bit colours of the endpoints in dwords 0 and 1 of each lane, as words R, G, B, 0 each.
inline __m256i expand(const Consts& k, __m256i x) noexcept { return expand_truncated(k, truncated(k, x)); }

inline __m256i square_sum(__m256i d) noexcept { return _mm256_madd_epi16(d, d); }

inline __m256i or_lanes(__m256i x) noexcept {
  x = _mm256_or_si256(x, _mm256_shuffle_epi32(x, 0x4E));
  return _mm256_or_si256(x, _mm256_shuffle_epi32(x, 0xB1));
}

// The index dword of each block (row r's byte at bits 8r), in every dword of its lane, for any
// block: squared distances to the four palette colours in 32-bit lanes, one texel a dword.
inline __m256i wide_indices(const Consts& k, const __m256i row[4], __m256i mx, __m256i mn) noexcept {
  const __m256i third = k.w5556;
  const __m256i p0 = expand(k, mx), p1 = expand(k, mn);
  const __m256i p2 = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(p0, p0), p1), third);
  const __m256i p3 = _mm256_mulhi_epu16(_mm256_add_epi16(p0, _mm256_add_epi16(p1, p1)), third);
  const __m256i prg[4] = {_mm256_shuffle_epi32(p0, 0x00), _mm256_shuffle_epi32(p1, 0x00),
                          _mm256_shuffle_epi32(p2, 0x00), _mm256_shuffle_epi32(p3, 0x00)};
  const __m256i pb[4] = {_mm256_shuffle_epi32(p0, 0x55), _mm256_shuffle_epi32(p1, 0x55), _mm256_shuffle_epi32(p2, 0x55),
                         _mm256_shuffle_epi32(p3, 0x55)};

  const __m256i take_rg = lanes(0x80018000, 0x80058004, 0x80098008, 0x800D800C);
  const __m256i take_b = lanes(0x80808002, 0x80808006, 0x8080800A, 0x8080800E);
  const __m256i one = k.d00000001, two = k.d00000002, three = k.d00000003;

  __m256i colour_bits = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    const __m256i rg = _mm256_shuffle_epi8(row[r], take_rg);
    const __m256i b = _mm256_shuffle_epi8(row[r], take_b);
    __m256i d[4];
    for (int e = 0; e < 4; ++e)
      d[e] = _mm256_add_epi32(square_sum(_mm256_sub_epi16(rg, prg[e])), square_sum(_mm256_sub_epi16(b, pb[e])));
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
  return or_lanes(colour_bits);
}

// The same index dwords (in dword 0 of each lane) for blocks whose red, green and blue each
// span at most NARROW_SPAN, in 16-bit lanes, sixteen texels a register: most blocks of a
// photograph qualify.
//
// With P1 the 8-bit colour of endpoint 1, u = texel - P1 and q_k = palette colour k - P1,
// the nearest colour minimises |u - q_k|^2, that is maximises f_k = 2 u.q_k - |q_k|^2 (ties
// still to the lowest k), and f_1 = 0. Each endpoint colour lies within 7 of its channel's
// extreme (truncation to 5 bits, then floor expansion), so per channel -7 <= u <= span + 7
// and 0 <= q_k <= span + 14. The byte multiply-add takes u + 7 (0..104) unsigned and q_k
// (0..104) signed; its pair sums and the three-channel sum stay below 2^15, and
// |f_k| <= 3 (span + 7)^2 < 2^15, so f_k = 2 (u + 7).q_k - (14 sum(q_k) + |q_k|^2) is exact
// in 16-bit words that wrap around, though the doubled product alone may not fit them.
inline __m256i narrow_indices(const Consts& k, const __m256i row[4], __m256i ends_w) noexcept {
  const __m256i pal = expand_truncated(k, ends_w);          // words P0 (R,G,B,0), P1 (R,G,B,0)
  const __m256i swapped = _mm256_shuffle_epi32(pal, 0x4E);  // P1, P0
  const __m256i p23 = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_add_epi16(pal, pal), swapped),
                                         k.w5556);  // P2, P3
  const __m256i p1 = _mm256_shuffle_epi32(pal, 0xEE);
  const __m256i q01 = _mm256_sub_epi16(pal, p1);  // q0, 0
  const __m256i q23 = _mm256_sub_epi16(p23, p1);  // q2, q3
  // Bytes per lane as dwords: q0, P1, q2, q3 (alpha bytes 0).
  const __m256i qb = _mm256_packus_epi16(_mm256_blend_epi32(q01, pal, 0xCC), q23);
  // texel - (P1 - 7), wrapping: u + 7 in each colour byte; the alpha byte meets a factor 0.
  const __m256i base = _mm256_sub_epi8(_mm256_shuffle_epi32(qb, 0x55), k.b07);
  // Each q_k as the byte pair (R, G) in every word, and as (B, 0).
  const __m256i q_rg[3] = {_mm256_shuffle_epi8(qb, k.w0100), _mm256_shuffle_epi8(qb, k.w0908),
                           _mm256_shuffle_epi8(qb, k.w0D0C)};
  const __m256i q_b[3] = {_mm256_shuffle_epi8(qb, k.w8002), _mm256_shuffle_epi8(qb, k.w800A),
                          _mm256_shuffle_epi8(qb, k.w800E)};
  // 14 sum(q_k) + |q_k|^2 = sum q (q + 14), as dwords C0, 0, C2, C3; then each in every word.
  const __m256i c14 = k.w000E;
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(q01, _mm256_add_epi16(q01, c14)),
                                         _mm256_madd_epi16(q23, _mm256_add_epi16(q23, c14)));
  const __m256i c[3] = {_mm256_shuffle_epi8(sums, k.w0100), _mm256_shuffle_epi8(sums, k.w0908),
                        _mm256_shuffle_epi8(sums, k.w0D0C)};

  const __m256i zero = _mm256_setzero_si256();
  __m256i idx[2];
  for (int h = 0; h < 2; ++h) {
    // Rows 2h and 2h + 1 interleaved by texel: the (R, G) words of both in one register, the
    // (B, A) words in another, so that two byte multiply-adds and one add give the three-
    // channel products of sixteen texels, each in its own word.
    const __m256i u0 = _mm256_sub_epi8(row[2 * h], base), u1 = _mm256_sub_epi8(row[2 * h + 1], base);
    const __m256i rg = _mm256_blend_epi16(u0, _mm256_slli_epi32(u1, 16), 0xAA);
    const __m256i ba = _mm256_blend_epi16(_mm256_srli_epi32(u0, 16), u1, 0xAA);
    __m256i f[3];
    for (int e = 0; e < 3; ++e) {
      const __m256i g = _mm256_add_epi16(_mm256_maddubs_epi16(rg, q_rg[e]), _mm256_maddubs_epi16(ba, q_b[e]));
      f[e] = _mm256_sub_epi16(_mm256_add_epi16(g, g), c[e]);
    }
    // f0, f1 = 0, f2, f3: strictly greater only, so ties keep the lower index.
    const __m256i m1 = _mm256_cmpgt_epi16(zero, f[0]);
    __m256i best = _mm256_max_epi16(f[0], zero);
    const __m256i m2 = _mm256_cmpgt_epi16(f[1], best);
    best = _mm256_max_epi16(best, f[1]);
    const __m256i m3 = _mm256_cmpgt_epi16(f[2], best);
    __m256i i = _mm256_and_si256(m1, k.w0001);
    i = _mm256_blendv_epi8(i, k.w0002, m2);
    idx[h] = _mm256_blendv_epi8(i, k.w0003, m3);
  }
  // Sixteen 2-bit indices as bytes, back in texel order, then four to a row byte and the
  // rows into dword 0.
  const __m256i bytes =
      _mm256_shuffle_epi8(_mm256_packus_epi16(idx[0], idx[1]), lanes(0x06040200, 0x07050301, 0x0E0C0A08, 0x0F0D0B09));
  const __m256i row_bytes = _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, k.w0401), k.d00100001);
  return _mm256_shuffle_epi8(row_bytes, lanes(0x0C080400, 0x80808080, 0x80808080, 0x80808080));
}

// The index dwords of both blocks (the first block's in the low half) for blocks whose red,
// green and blue each span at most TIGHT_SPAN, with narrow_indices()'s scores f_k but the
// byte multiply-add's operands swapped: the doubled palette offsets 2 q_k unsigned, the texel
// offsets u signed, so that each f_k is one subtraction from the multiply-adds; and with
// each index's two bits taken as the sign bits of two bytes.
//
// With span <= 49, 2 q_k <= 2 (span + 14) = 126 and -7 <= u <= span + 7 = 56 fit the
// unsigned and signed operands, and the pair sums stay within 2 * 126 * 56 = 14112 < 2^15
// (no saturation); f_k = 2 u.q_k - |q_k|^2 is exact in wrapping 16-bit words since
// |f_k| <= 3 (span + 7)^2 < 2^14. |q_k|^2 <= 3 * 63^2 < 2^15 is one more byte multiply-add.
//
// Bytes per lane as dwords: q0, P1, q2, q3 (alpha bytes 0), from truncated() endpoints.
inline __m256i tight_palette(const Consts& k, __m256i ends_w) noexcept {
  const __m256i pal = expand_truncated(k, ends_w);                          // words P0, P1 (R,G,B,0)
  const __m256i d = _mm256_sub_epi16(pal, _mm256_shuffle_epi32(pal, 0x4E));  // q0, -q0
  // q2 = floor((2 P0 + P1) / 3) - P1 = floor(2 q0 / 3) and q3 = floor(q0 / 3), P1 being whole;
  // a multiply-high by 2^17 / 3 or 2^16 / 3 rounded up is each floor for every q0 < 2^14.
  const __m256i q23 = _mm256_mulhi_epu16(_mm256_shuffle_epi32(d, 0x44), k.thirds);
  return _mm256_packus_epi16(_mm256_blend_epi32(d, pal, 0xCC), q23);
}

inline std::uint64_t tight_indices(const Consts& k, const __m256i row[4], __m256i qb) noexcept {
  const __m256i base = _mm256_shuffle_epi32(qb, 0x55);
  const __m256i qb2 = _mm256_add_epi8(qb, qb);
  const __m256i q_rg[3] = {_mm256_shuffle_epi8(qb2, k.w0100), _mm256_shuffle_epi8(qb2, k.w0908),
                           _mm256_shuffle_epi8(qb2, k.w0D0C)};
  const __m256i q_b[3] = {_mm256_shuffle_epi8(qb2, k.w8002), _mm256_shuffle_epi8(qb2, k.w800A),
                          _mm256_shuffle_epi8(qb2, k.w800E)};
  // Dwords |q0|^2, (P1's, unused), |q2|^2, |q3|^2; then each in every word.
  const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(qb, qb), k.w0001);
  const __m256i c[3] = {_mm256_shuffle_epi8(sums, k.w0100), _mm256_shuffle_epi8(sums, k.w0908),
                        _mm256_shuffle_epi8(sums, k.w0D0C)};

  const __m256i zero = _mm256_setzero_si256();
  // Per lane, the interleaved texel order (row 2h + r, column c) at word 2c + r back to row-
  // major, each index as the byte pair (bit 0, bit 1).
  const __m256i order = lanes(0x0A020800, 0x0E060C04, 0x0B030901, 0x0F070D05);
  __m256i half_bytes[2];
  for (int h = 0; h < 2; ++h) {
    const __m256i u0 = _mm256_sub_epi8(row[2 * h], base), u1 = _mm256_sub_epi8(row[2 * h + 1], base);
    const __m256i rg = _mm256_blend_epi16(u0, _mm256_slli_epi32(u1, 16), 0xAA);
    const __m256i ba = _mm256_blend_epi16(_mm256_srli_epi32(u0, 16), u1, 0xAA);
    __m256i f[3];
    for (int e = 0; e < 3; ++e)
      f[e] = _mm256_sub_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(q_rg[e], rg), _mm256_maddubs_epi16(q_b[e], ba)),
                              c[e]);
    // f0, f1 = 0, f2, f3, ties to the lower index: bit 1 when f2 or f3 beats both f0 and f1,
    // then bit 0 when f3 beats f2, or else when f1 beats f0. Bit 0 is kept as the sign of
    // f2 - f3 or of f0 (|f| < 2^14, so the difference cannot wrap), which the saturating pack
    // carries into its byte's sign as it does bit 1's mask.
    const __m256i bit1 = _mm256_cmpgt_epi16(_mm256_max_epi16(f[1], f[2]), _mm256_max_epi16(f[0], zero));
    const __m256i bit0 = _mm256_blendv_epi8(f[0], _mm256_sub_epi16(f[1], f[2]), bit1);
    half_bytes[h] = _mm256_shuffle_epi8(_mm256_packs_epi16(bit0, bit1), order);
  }
  // Each half holds rows 2h and 2h + 1 of the first block in its low lane, of the second in
  // its high one: the lanes regrouped by block, each block's 32 index bits are one mask.
  const __m256i first = _mm256_permute2x128_si256(half_bytes[0], half_bytes[1], 0x20);
  const __m256i second = _mm256_permute2x128_si256(half_bytes[0], half_bytes[1], 0x31);
  const std::uint32_t a = std::uint32_t(_mm256_movemask_epi8(first)), b = std::uint32_t(_mm256_movemask_epi8(second));
  return a | std::uint64_t{b} << 32;
}

// The BC3 alpha half of each block in the low qword of its lane. A texel's level is
// floor((14 (a - a1) + range) / (2 range)), so level >= k exactly when
// a >= a1 + ceil((2k - 1) range / 14): the seven thresholds are computed once per block and
// each texel finds its level among them by a three-step binary search on bytes. A block of
// one alpha has every threshold at a1, so all its texels reach level 7, index 0.
inline __m256i alpha_half(const Consts& k, const __m256i row[4], __m256i span, __m256i ends_mm) noexcept {
  const __m256i a = _mm256_packus_epi16(
      _mm256_packus_epi32(_mm256_srli_epi32(row[0], 24), _mm256_srli_epi32(row[1], 24)),
      _mm256_packus_epi32(_mm256_srli_epi32(row[2], 24), _mm256_srli_epi32(row[3], 24)));  // 16 alphas a lane
  const __m256i range_w = _mm256_shuffle_epi8(span, lanes(0x80038003, 0x80038003, 0x80038003, 0x80038003));
  // Word k: ceil((2k - 1) range / 14) = floor(((2k - 1) range + 13) / 14), the division as a
  // multiply-high by 4682, exact up to 5461; word 0 is 0 and never looked up.
  const __m256i odd = _mm256_setr_epi16(0, 1, 3, 5, 7, 9, 11, 13, 0, 1, 3, 5, 7, 9, 11, 13);
  const __m256i steps = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_mullo_epi16(range_w, odd), k.w000D), k.w124A);
  const __m256i a1 = _mm256_shuffle_epi8(ends_mm, k.b07);
  const __m256i table = _mm256_add_epi8(_mm256_packus_epi16(steps, steps), a1);  // byte k: threshold k
  auto at_least = [&](__m256i level_k) {
    const __m256i t = _mm256_shuffle_epi8(table, level_k);
    return _mm256_cmpeq_epi8(_mm256_max_epu8(a, t), a);
  };
  const __m256i four = k.b04, two = k.b02, one = k.b01;
  __m256i level = _mm256_and_si256(at_least(four), four);
  level = _mm256_or_si256(level, _mm256_and_si256(at_least(_mm256_or_si256(level, two)), two));
  level = _mm256_or_si256(level, _mm256_and_si256(at_least(_mm256_or_si256(level, one)), one));
  // Level 7 is a0 (index 0), level 0 is a1 (index 1), level k is index 8 - k.
  const __m256i idx = _mm256_shuffle_epi8(lanes(0x05060701, 0x00020304, 0x05060701, 0x00020304), level);
  // 3-bit indices: pairs into 6 bits, pairs of those into 12 bits a dword, then 48 bits.
  const __m256i d12 = _mm256_madd_epi16(_mm256_maddubs_epi16(idx, k.w0801), k.d00400001);
  const __m256i q24 = _mm256_or_si256(_mm256_and_si256(d12, k.q0000000000000FFF), _mm256_srli_epi64(d12, 20));
  // Bytes a0, a1, then the 48 bits: the low 24 bits in place by a 2-byte shift of the lane,
  // the high 24 (the upper qword's) by a 3-byte shift down.
  const __m256i ends = _mm256_shuffle_epi8(ends_mm, lanes(0x80800703, 0x80808080, 0x80808080, 0x80808080));
  return _mm256_or_si256(ends, _mm256_or_si256(_mm256_bslli_epi128(q24, 2), _mm256_bsrli_epi128(q24, 3)));
}

inline void load_rows(const std::uint8_t* p, std::size_t stride, __m256i row[4]) noexcept {
  for (int r = 0; r < 4; ++r) row[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + r * stride));
}

// Two horizontally adjacent blocks, except the colour indices of a tight pair: those are left
// to encode2_indices(), which takes the palette bytes written to *palette. Returns whether the
// pair is tight. Split so that each loop's chain of dependent steps stays short: on cores
// with a small scheduler, one long chain per pair leaves most of their issue slots idle.
template <bool kBc3>
inline bool encode2_ends(const Consts& k, const std::uint8_t* p, std::size_t stride, std::uint8_t* out,
                         __m256i* palette) noexcept {
  __m256i row[4];
  load_rows(p, stride, row);

  __m256i mx = _mm256_max_epu8(_mm256_max_epu8(row[0], row[1]), _mm256_max_epu8(row[2], row[3]));
  __m256i mn = _mm256_min_epu8(_mm256_min_epu8(row[0], row[1]), _mm256_min_epu8(row[2], row[3]));
  mx = _mm256_max_epu8(mx, _mm256_shuffle_epi32(mx, 0x4E));
  mn = _mm256_min_epu8(mn, _mm256_shuffle_epi32(mn, 0x4E));
  mx = _mm256_max_epu8(mx, _mm256_shuffle_epi32(mx, 0xB1));
  mn = _mm256_min_epu8(mn, _mm256_shuffle_epi32(mn, 0xB1));

  // Dwords mx, mn, mx, mn: both endpoints through one conversion; words c0, c1 repeated.
  const __m256i ends_mm = _mm256_blend_epi32(mx, mn, 0xAA);
  const __m256i ends_w = truncated(k, ends_mm);
  const __m256i ends = ends565(k, ends_w);

  const __m256i span = _mm256_sub_epi8(mx, mn);
  const bool tight = _mm256_testz_si256(_mm256_subs_epu8(span, k.b_tight_span), k.d00FFFFFF);
  __m256i colour;
  if (tight) {
    _mm256_store_si256(palette, tight_palette(k, ends_w));
    colour = ends;  // index dwords to come
  } else {
    const bool narrow = _mm256_testz_si256(_mm256_subs_epu8(span, k.b_narrow_span), k.d00FFFFFF);
    colour = _mm256_unpacklo_epi32(ends, narrow ? narrow_indices(k, row, ends_w) : wide_indices(k, row, mx, mn));
  }

  if constexpr (kBc3) {
    // Opaque images, and the opaque or clear regions of others, have blocks of one alpha: their
    // alpha half is a0, a1 and no index bits.
    const __m256i alpha = _mm256_testz_si256(span, k.dFF000000)
                              ? _mm256_shuffle_epi8(ends_mm, lanes(0x80800703, 0x80808080, 0x80808080, 0x80808080))
                              : alpha_half(k, row, span, ends_mm);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_unpacklo_epi64(alpha, colour));
  } else {
    const __m256i packed = _mm256_permute4x64_epi64(colour, 0x08);  // qwords 0 and 2 to the bottom
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
  }
  return tight;
}

// The colour index dwords of a tight pair, from the palette bytes encode2_ends() wrote.
template <bool kBc3>
inline void encode2_indices(const Consts& k, const std::uint8_t* p, std::size_t stride, std::uint8_t* out,
                            __m256i palette) noexcept {
  constexpr std::size_t BLOCK = kBc3 ? 16 : 8;
  __m256i row[4];
  load_rows(p, stride, row);
  const std::uint64_t bits = tight_indices(k, row, palette);
  const std::uint32_t a = std::uint32_t(bits), b = std::uint32_t(bits >> 32);
  std::memcpy(out + BLOCK - 4, &a, 4);
  std::memcpy(out + 2 * BLOCK - 4, &b, 4);
}

template <bool kBc3>
void rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
          std::uint32_t row_end, std::uint8_t* out) noexcept {
  constexpr std::size_t BLOCK = kBc3 ? 16 : 8;
  // Pairs per run of the two loops: their texels (4 KiB) and palettes stay in the first-level
  // cache between them.
  constexpr std::uint32_t RUN = 32;
  // The first loop asks for the texels one run ahead: the four rows of a block row are four
  // streams a level's row apart (16 KiB at 4096 texels), which the hardware prefetchers
  // follow too late on their own. A pair reads half a cache line of each row, so even pairs
  // ask for rows 0 and 1, odd ones for rows 2 and 3 (a prefetch never faults, so asking past
  // the end of the level is harmless). The second loop asks in the same way for the run after
  // that: the requests are then spread over both loops instead of coming in one burst from
  // the first, and in a level of tight pairs they come two runs early.
  constexpr std::size_t PREFETCH = std::size_t{RUN} * 32;  // a run's bytes of each row
  Consts k = make_consts();
  asm("" : "+m"(k));
  const std::uint32_t bw = (width + 3) / 4;
  const std::size_t stride = std::size_t{width} * 4;
  alignas(32) __m256i palette[RUN];
  std::uint8_t tight[RUN];
  for (std::uint32_t by = row_begin; by < row_end; ++by) {
    std::uint32_t bx = 0;
    if (std::uint64_t{by} * 4 + 4 <= height) {
      const std::uint32_t pairs = width / 8;
      const std::uint8_t* src = rgba + std::size_t{by} * 4 * stride;
      std::uint8_t* dst = out + std::size_t{by} * bw * BLOCK;
      for (std::uint32_t first = 0; first < pairs; first += RUN) {
        const std::uint32_t n = pairs - first < RUN ? pairs - first : RUN;
        const std::uint8_t* run_src = src + std::size_t{first} * 32;
        std::uint8_t* run_dst = dst + first * 2 * BLOCK;
        std::uint32_t count = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
          const std::uint8_t* ahead = run_src + j * 32 + PREFETCH + (j & 1) * 2 * stride;
          _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(ahead + stride), _MM_HINT_T0);
          tight[count] = std::uint8_t(j);
          count += encode2_ends<kBc3>(k, run_src + j * 32, stride, run_dst + j * 2 * BLOCK, &palette[j]);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint32_t j = tight[i];
          const std::uint8_t* far = run_src + i * 32 + 2 * PREFETCH + (i & 1) * 2 * stride;
          _mm_prefetch(reinterpret_cast<const char*>(far), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(far + stride), _MM_HINT_T0);
          encode2_indices<kBc3>(k, run_src + j * 32, stride, run_dst + j * 2 * BLOCK, palette[j]);
        }
      }
      bx = 2 * pairs;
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
