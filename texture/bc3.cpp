// BC3 (DXT5): an 8-byte alpha half (largest and smallest alpha of the block as endpoints,
// each texel on the nearest of the eight levels between them) followed by the BC1 block of
// the same texels.
#include "texture/block.h"
#include "texture/isa.h"
#include "texture/texture.h"

namespace tex {
namespace detail {

void encode_bc3_alpha(const std::uint8_t px[64], std::uint8_t out[8]) noexcept {
  int a0 = 0, a1 = 255;
  for (int i = 0; i < 16; ++i) {
    const int a = px[4 * i + 3];
    if (a > a0) a0 = a;
    if (a < a1) a1 = a;
  }
  std::uint64_t bits = 0;
  if (a0 > a1) {
    const int range = a0 - a1;
    for (int i = 0; i < 16; ++i) {
      // Level on the scale a1 (0) .. a0 (7), nearest with halves rounding up: the integer
      // form of (a - a1) / (a0 - a1) * 7 + 0.5 truncated, exact for 8-bit inputs.
      int level = (14 * (px[4 * i + 3] - a1) + range) / (2 * range);
      if (level > 7) level = 7;
      // Level 7 is endpoint a0 (index 0), level 0 is a1 (index 1), level k is index 8 - k.
      const int index = level == 7 ? 0 : level == 0 ? 1 : 8 - level;
      bits |= std::uint64_t(index) << (3 * i);
    }
  }
  out[0] = static_cast<std::uint8_t>(a0);
  out[1] = static_cast<std::uint8_t>(a1);
  for (int b = 0; b < 6; ++b) out[2 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
}

void bc3_block_at(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t bx,
                  std::uint32_t by, std::uint8_t* out) noexcept {
  std::uint8_t px[64];
  load_block(rgba, width, height, bx, by, px);
  std::uint8_t* blk = out + (std::size_t{by} * ((width + 3) / 4) + bx) * 16;
  encode_bc3_alpha(px, blk);
  encode_bc1_block(px, blk + 8);
}

void bc3_rows_scalar(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                     std::uint32_t row_end, std::uint8_t* out) noexcept {
  const std::uint32_t bw = (width + 3) / 4;
  std::uint8_t px[64];
  for (std::uint32_t by = row_begin; by < row_end; ++by)
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      std::uint8_t* blk = out + (std::size_t{by} * bw + bx) * 16;
      load_block(rgba, width, height, bx, by, px);
      encode_bc3_alpha(px, blk);
      encode_bc1_block(px, blk + 8);
    }
}

}  // namespace detail

void c_dxt5_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                 std::uint32_t row_end, std::uint8_t* out) noexcept {
  detail::bc3_rows()(rgba, width, height, row_begin, row_end, out);
}

void c_dxt5(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) noexcept {
  detail::encode_level(detail::bc3_rows(), rgba, width, height, out);
}

std::vector<std::uint8_t> c_dxt5(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(bc3_size(width, height));
  c_dxt5(rgba, width, height, out.data());
  return out;
}

}  // namespace tex
