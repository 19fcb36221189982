// BMP and TGA through stb_image, compiled here with only those two loaders. stb_image reads missing bytes at the end of
// its input as zeros, so a cut file would decode "successfully" with black rows; each format's pixel data extent is
// therefore checked against the file size from its header first.
//
// Not read by stb_image: RLE-compressed BMP (4- and 8-bit).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "convert/decode_formats.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"  // stbi__is_16_main with neither PNG nor PSD
#endif
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace conv {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// The header's facts that the checks below need.
struct Extent {
  std::uint64_t width = 0, height = 0;
  std::string error;  // empty when the data fits the file
};

Extent bmp_extent(const std::uint8_t* d, std::size_t size) {
  Extent e;
  if (size < 26) return {0, 0, "BMP: truncated header"};
  const std::uint64_t offset = le32(d + 10), header = le32(d + 14);
  // The header sizes the reader knows. It tries its TGA loader on whatever it does not take
  // for a BMP, which would read this file past every check below.
  if (d[0] != 'B' || d[1] != 'M' || (header != 12 && header != 40 && header != 56 && header != 108 && header != 124))
    return {0, 0, "BMP: unknown header size " + std::to_string(header)};
  std::uint64_t bpp = 0, compression = 0;
  if (header == 12) {  // OS/2 core header: 16-bit sizes
    e.width = le16(d + 18);
    e.height = le16(d + 20);
    bpp = le16(d + 24);
  } else {
    if (size < 34) return {0, 0, "BMP: truncated header"};
    const std::int64_t w = std::int32_t(le32(d + 18)), h = std::int32_t(le32(d + 22));
    // Negative height: rows stored top-down. The reader negates it as a 32-bit int, which
    // INT_MIN does not survive; no file needs that many rows.
    if (w <= 0 || h == 0 || h == INT32_MIN)
      return {0, 0, "BMP: invalid image size " + std::to_string(w) + "x" + std::to_string(h)};
    e.width = std::uint64_t(w);
    e.height = std::uint64_t(h < 0 ? -h : h);
    bpp = le16(d + 28);
    compression = le32(d + 30);
  }
  if (e.width == 0 || e.height == 0) return {e.width, e.height, "BMP: invalid image size"};
  if (bpp == 0 || bpp > 32) return e;  // stb_image rejects these itself
  // The reader takes the compression field as a signed int and treats every negative value
  // as uncompressed data; RLE (1, 2) it refuses itself, the rest are not BMP's.
  if (compression != 0 && compression != 1 && compression != 2 && compression != 3 && compression != 6) {
    e.error = "BMP: unknown compression " + std::to_string(compression);
    return e;
  }
  // Only uncompressed and bit-field layouts are read; their size follows from the header.
  // The last row's padding is not required.
  if (compression == 0 || compression == 3 || compression == 6) {
    const std::uint64_t stride = (e.width * bpp + 31) / 32 * 4;
    const std::uint64_t need = offset + stride * (e.height - 1) + (e.width * bpp + 7) / 8;
    if (need > size) e.error = "BMP: truncated pixel data";
  }
  return e;
}

Extent tga_extent(const std::uint8_t* d, std::size_t size) {
  Extent e;
  if (size < 18) return {0, 0, "TGA: truncated header"};
  e.width = le16(d + 12);
  e.height = le16(d + 14);
  const std::uint64_t texel = (std::uint64_t(d[16]) + 7) / 8;
  const std::uint64_t cmap = d[1] == 1 ? std::uint64_t(le16(d + 5)) * ((d[7] + 7) / 8) : 0;
  std::uint64_t pos = 18 + std::uint64_t(d[0]) + cmap;
  const std::uint64_t texels = e.width * e.height;
  if (texel == 0 || texels == 0) return e;
  if (!rgba_bytes(e.width, e.height)) return e;  // reported by the caller, before any walk
  if (d[2] < 8) {
    if (pos + texels * texel > size) e.error = "TGA: truncated pixel data";
    return e;
  }
  // Run-length packets: a header byte, then one texel repeated (bit 7 set) or n raw texels.
  for (std::uint64_t done = 0; done < texels;) {
    if (pos >= size) return {e.width, e.height, "TGA: truncated pixel data"};
    const std::uint8_t h = d[pos++];
    const std::uint64_t n = (h & 0x7f) + 1u;
    pos += (h & 0x80) ? texel : n * texel;
    done += n;
  }
  if (pos > size) e.error = "TGA: truncated pixel data";
  return e;
}

DecodeResult load(const char* format, const std::uint8_t* data, std::size_t size, const Extent& extent) {
  // The limit first: a header claiming a huge image also claims more data than the file has.
  if (extent.width && extent.height && !rgba_bytes(extent.width, extent.height))
    return decode_failure(too_large_text(extent.width, extent.height));
  if (!extent.error.empty()) return decode_failure(extent.error);
  if (size > std::size_t(INT_MAX)) return decode_failure(std::string(format) + ": file too large");

  // No stbi_info first: it only says "unknown type" where the loader names the cause (an
  // RLE BMP, a grey PSD), and the size limit was already applied to our own header reading.
  struct Free {
    void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
  };
  int w = 0, h = 0, comp = 0;
  std::unique_ptr<stbi_uc, Free> pixels(stbi_load_from_memory(data, int(size), &w, &h, &comp, 4));
  if (!pixels) return decode_failure(std::string(format) + ": " + stbi_failure_reason());
  ImageOrError out = allocate_image(std::uint64_t(w), std::uint64_t(h));
  if (!out.image) return decode_failure(std::move(out.error));
  std::memcpy(out.image->data(), pixels.get(), out.image->size_bytes());
  return decode_success(std::move(out.image));
}

}  // namespace

DecodeResult decode_bmp(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    return load("BMP", data, size, bmp_extent(data, size));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

DecodeResult decode_tga(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    // The reader tries its BMP loader first; a header this check takes cannot be a BMP's.
    if (!tga_header_plausible(data, size)) return decode_failure("TGA: implausible header");
    return load("TGA", data, size, tga_extent(data, size));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
