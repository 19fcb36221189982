// PSD: the merged image that follows the layers, in RGB colour mode, 8 or 16 bits, raw or
// PackBits (each row of each channel packed on its own, its byte count in a table before
// the rows). The file is checked against its header before the image is allocated: every
// row of the channels that are read must unpack to exactly its width from exactly its
// counted bytes, so a cut or damaged file fails instead of decoding to zeros.
//
// Not read: colour modes other than RGB (grey, CMYK, indexed, Lab) and large-document PSB
// files.
#include <algorithm>
#include <cstring>
#include <vector>

#include "convert/decode_formats.h"

namespace conv {

namespace {

std::uint32_t be16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Unpacks one PackBits row of exactly n bytes from exactly the size bytes at src into dst
// (null: only checks). A header byte h below 128 copies the next h + 1 bytes, above 128
// repeats the next byte 257 - h times; 128 does nothing.
bool unpack_row(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t n) {
  std::size_t in = 0, out = 0;
  while (in < size) {
    const unsigned h = src[in++];
    if (h < 128) {
      const std::size_t len = h + 1u;
      if (len > size - in || len > n - out) return false;
      if (dst) std::memcpy(dst + out, src + in, len);
      in += len;
      out += len;
    } else if (h > 128) {
      const std::size_t len = 257u - h;
      if (in >= size || len > n - out) return false;
      if (dst) std::memset(dst + out, src[in], len);
      ++in;
      out += len;
    }
  }
  return out == n;
}

}  // namespace

DecodeResult decode_psd(const std::uint8_t* d, std::size_t size) noexcept {
  try {
    if (size < 26) return decode_failure("PSD: truncated header");
    if (be16(d + 4) != 1) return decode_failure("PSD: not version 1 (large-document files are not read)");
    const std::uint32_t channels = be16(d + 12), depth = be16(d + 22), mode = be16(d + 24);
    const std::uint64_t height = be32(d + 14), width = be32(d + 18);
    if (std::string e = image_size_error(width, height); !e.empty()) return decode_failure(e);
    if (channels == 0 || channels > 56) return decode_failure("PSD: invalid channel count " + std::to_string(channels));
    if (depth != 8 && depth != 16) return decode_failure("PSD: bit depth " + std::to_string(depth) + " is not read");
    if (mode != 3) return decode_failure("PSD: colour mode " + std::to_string(mode) + " is not read, only RGB");

    // Colour mode data, image resources, layers and masks: each a 32-bit length and its bytes.
    std::uint64_t pos = 26;
    for (int section = 0; section < 3; ++section) {
      if (pos + 4 > size) return decode_failure("PSD: truncated file");
      pos += 4 + std::uint64_t(be32(d + pos));
    }
    if (pos + 2 > size) return decode_failure("PSD: truncated file");
    const std::uint32_t compression = be16(d + pos);
    pos += 2;
    if (compression > 1) return decode_failure("PSD: compression " + std::to_string(compression) + " is not read");

    // Red, green, blue and alpha are the first four planes; further ones are masks.
    const std::uint32_t planes = std::min<std::uint32_t>(channels, 4);
    const std::uint64_t bytes = depth / 8;
    const std::uint64_t row_bytes = width * bytes;
    std::vector<std::size_t> row_at, row_size;  // PackBits rows of the planes read
    if (compression == 0) {
      if (pos + planes * height * row_bytes > size) return decode_failure("PSD: truncated pixel data");
    } else {
      const std::uint64_t table = pos;
      pos += height * channels * 2;
      if (pos > size) return decode_failure("PSD: truncated file");
      // No row can pack into fewer than two bytes per 128 of its bytes.
      const std::uint64_t least = (row_bytes + 127) / 128 * 2;
      if (pos + planes * height * least > size) return decode_failure("PSD: truncated pixel data");
      row_at.resize(std::size_t(planes * height));
      row_size.resize(row_at.size());
      for (std::size_t r = 0; r < row_at.size(); ++r) {
        row_at[r] = std::size_t(pos);
        row_size[r] = be16(d + table + r * 2);
        pos += row_size[r];
        if (pos > size) return decode_failure("PSD: truncated pixel data");
        if (!unpack_row(d + row_at[r], row_size[r], nullptr, std::size_t(row_bytes)))
          return decode_failure("PSD: damaged PackBits row");
      }
    }

    ImageOrError out = allocate_image(width, height);
    if (!out.image) return decode_failure(std::move(out.error));
    RgbaImage& img = *out.image;
    const std::size_t w = std::size_t(width);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
    for (std::uint32_t c = 0; c < 4; ++c) {
      for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* dst = img.row(y) + c;
        if (c >= planes) {
          // A missing colour plane is black, missing alpha opaque.
          const std::uint8_t v = c == 3 ? 255 : 0;
          for (std::size_t x = 0; x < w; ++x) dst[x * 4] = v;
          continue;
        }
        const std::uint8_t* src;
        if (compression == 0) {
          src = d + pos + (std::uint64_t(c) * height + y) * row_bytes;
        } else {
          const std::size_t r = std::size_t(c) * std::size_t(height) + y;
          unpack_row(d + row_at[r], row_size[r], row.data(), row.size());
          src = row.data();
        }
        // 16-bit samples are big-endian: their high byte is the 8-bit value.
        for (std::size_t x = 0; x < w; ++x) dst[x * 4] = src[x * bytes];
      }
    }
    // The merged image of a file with transparency is composited onto white; the matte is
    // taken out again (colour = (stored - 255 * (1 - a)) / a), clamped, since a stored colour
    // darker than the matte allows would give a negative value.
    if (channels >= 4) {
      std::uint8_t* p = img.data();
      for (std::size_t i = 0; i < w * std::size_t(height); ++i, p += 4) {
        if (p[3] == 0 || p[3] == 255) continue;
        const float a = p[3] / 255.0f;
        const float ra = 1.0f / a;
        const float inv_a = 255.0f * (1 - ra);
        for (int k = 0; k < 3; ++k) {
          const float v = p[k] * ra + inv_a;
          p[k] = v <= 0.0f ? 0 : v >= 255.0f ? 255 : std::uint8_t(v);
        }
      }
    }
    return decode_success(std::move(out.image));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
