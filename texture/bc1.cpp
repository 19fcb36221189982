// BC1 (DXT1): a fixed bounding-box encoder. Endpoints are the per-channel maximum and
// minimum of the block truncated to RGB565; every texel takes the nearest of the four
// palette colours. Three-colour and transparent modes are never used.
#include "texture/block.h"
#include "texture/isa.h"
#include "texture/texture.h"

namespace tex {
namespace detail {

void encode_bc1_block(const std::uint8_t px[64], std::uint8_t out[8]) noexcept {
  std::uint8_t mx[3] = {0, 0, 0}, mn[3] = {255, 255, 255};
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 3; ++c) {
      const std::uint8_t v = px[4 * i + c];
      if (v > mx[c]) mx[c] = v;
      if (v < mn[c]) mn[c] = v;
    }
  // Truncation keeps each channel's order, so c0 >= c1 always: the block is in four-colour
  // mode, or c0 == c1 and every texel gets index 0.
  const std::uint16_t c0 = _565(mx[0], mx[1], mx[2]);
  const std::uint16_t c1 = _565(mn[0], mn[1], mn[2]);
  const Rgb888 p0 = _888(c0), p1 = _888(c1);
  int pal[4][3] = {{p0.r, p0.g, p0.b}, {p1.r, p1.g, p1.b}, {}, {}};
  for (int c = 0; c < 3; ++c) {
    pal[2][c] = (2 * pal[0][c] + pal[1][c]) / 3;
    pal[3][c] = (pal[0][c] + 2 * pal[1][c]) / 3;
  }
  out[0] = static_cast<std::uint8_t>(c0);
  out[1] = static_cast<std::uint8_t>(c0 >> 8);
  out[2] = static_cast<std::uint8_t>(c1);
  out[3] = static_cast<std::uint8_t>(c1 >> 8);
  for (int row = 0; row < 4; ++row) {
    std::uint8_t bits = 0;
    for (int col = 0; col < 4; ++col) {
      const std::uint8_t* t = px + 4 * (4 * row + col);
      int best = 0, best_d = 1 << 30;
      for (int k = 0; k < 4; ++k) {
        const int dr = t[0] - pal[k][0], dg = t[1] - pal[k][1], db = t[2] - pal[k][2];
        const int d = dr * dr + dg * dg + db * db;
        if (d < best_d) {  // strict: ties keep the lowest index
          best_d = d;
          best = k;
        }
      }
      bits |= static_cast<std::uint8_t>(best << (2 * col));
    }
    out[4 + row] = bits;
  }
}

void bc1_block_at(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t bx,
                  std::uint32_t by, std::uint8_t* out) noexcept {
  std::uint8_t px[64];
  load_block(rgba, width, height, bx, by, px);
  encode_bc1_block(px, out + (std::size_t{by} * ((width + 3) / 4) + bx) * 8);
}

void bc1_rows_scalar(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                     std::uint32_t row_end, std::uint8_t* out) noexcept {
  const std::uint32_t bw = (width + 3) / 4;
  std::uint8_t px[64];
  for (std::uint32_t by = row_begin; by < row_end; ++by)
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      load_block(rgba, width, height, bx, by, px);
      encode_bc1_block(px, out + (std::size_t{by} * bw + bx) * 8);
    }
}

}  // namespace detail

void c_dxt1_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                 std::uint32_t row_end, std::uint8_t* out) noexcept {
  detail::bc1_rows()(rgba, width, height, row_begin, row_end, out);
}

void c_dxt1(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) noexcept {
  detail::encode_level(detail::bc1_rows(), rgba, width, height, out);
}

std::vector<std::uint8_t> c_dxt1(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(bc1_size(width, height));
  c_dxt1(rgba, width, height, out.data());
  return out;
}

}  // namespace tex
