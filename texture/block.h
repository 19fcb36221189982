// Internal: loading one 4x4 block with the format's zero padding.
#pragma once

#include <cstdint>
#include <cstring>

namespace tex::detail {

// Copies block (bx, by) of a width x height RGBA level into 16 texels, row-major. Texels
// past the right or bottom edge are (0, 0, 0, 0): the formats pad with black, transparent
// texels that take part in the endpoint search like any other, not with edge copies.
inline void load_block(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t bx,
                       std::uint32_t by, std::uint8_t px[64]) noexcept {
  const std::uint32_t x0 = bx * 4, y0 = by * 4;
  if (x0 + 4 <= width && y0 + 4 <= height) {
    for (int r = 0; r < 4; ++r) std::memcpy(px + 16 * r, rgba + (std::size_t{y0 + r} * width + x0) * 4, 16);
    return;
  }
  std::memset(px, 0, 64);
  const std::uint32_t cols = width - x0 < 4 ? width - x0 : 4;
  for (std::uint32_t r = 0; r < 4 && y0 + r < height; ++r)
    std::memcpy(px + 16 * r, rgba + (std::size_t{y0 + r} * width + x0) * 4, cols * 4);
}

// The BC1 block of 16 RGBA texels (alpha ignored), written to out[0..8).
void encode_bc1_block(const std::uint8_t px[64], std::uint8_t out[8]) noexcept;
// The BC3 alpha half of 16 RGBA texels, written to out[0..8).
void encode_bc3_alpha(const std::uint8_t px[64], std::uint8_t out[8]) noexcept;

// One block of a level encoded by the scalar code, written at its place in the payload out:
// the vector paths leave the blocks that reach past the level's edges to these. Out of line
// on purpose: the vector files are compiled for wider instruction sets, and an inline
// function they instantiated could be the copy the linker keeps for everyone.
void bc1_block_at(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t bx,
                  std::uint32_t by, std::uint8_t* out) noexcept;
void bc3_block_at(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t bx,
                  std::uint32_t by, std::uint8_t* out) noexcept;

}  // namespace tex::detail
