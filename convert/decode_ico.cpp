// ICO: a directory of images, of which the largest is decoded. Its payload is either a whole
// PNG file or a BMP without its file header, twice as tall as the image because the 1-bit AND
// mask (1 = transparent) follows the colour rows. Every size and offset here comes from the
// file and is checked before use.
#include <algorithm>
#include <cstring>
#include <vector>

#include "convert/decode_formats.h"

namespace conv {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

constexpr std::size_t kDirHeader = 6, kDirEntry = 16, kFileHeader = 14, kInfoHeader = 40;

struct Entry {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool png = false;
  std::uint64_t width = 0, height = 0, bpp = 0;
};

// The entry's real size and depth, from its payload rather than the directory's one-byte
// fields (which cannot say 512 and are often wrong). False for an unusable payload.
bool inspect(Entry& e) {
  if (e.size >= 24 && std::memcmp(e.data, "\x89PNG\r\n\x1a\n", 8) == 0) {
    e.png = true;
    e.width = std::uint64_t(e.data[16]) << 24 | std::uint64_t(e.data[17]) << 16 | e.data[18] << 8 | e.data[19];
    e.height = std::uint64_t(e.data[20]) << 24 | std::uint64_t(e.data[21]) << 16 | e.data[22] << 8 | e.data[23];
    e.bpp = 32;
    return true;
  }
  if (e.size < kInfoHeader || le32(e.data) < kInfoHeader) return false;
  const std::int32_t w = std::int32_t(le32(e.data + 4)), h = std::int32_t(le32(e.data + 8));
  if (w <= 0 || h <= 0) return false;
  e.width = std::uint64_t(w);
  e.height = std::uint64_t(h) / 2;  // colour rows, then mask rows
  e.bpp = le16(e.data + 14);
  return e.height > 0;
}

DecodeResult decode_bmp_entry(const Entry& e) {
  const std::uint32_t header = le32(e.data);
  const std::uint32_t compression = le32(e.data + 16);
  // Only palette depths have a colour table the pixels depend on (at most 256 entries); a
  // count given for deeper entries is a hint that the BMP reader does not expect either.
  std::uint64_t colours = e.bpp <= 8 ? le32(e.data + 32) : 0;
  if (e.bpp <= 8 && (colours == 0 || colours > 256)) colours = 1u << e.bpp;
  if (header > e.size) return decode_failure("ICO: truncated entry");
  const std::uint64_t masks = (compression == 3 && header == kInfoHeader) ? 12 : 0;
  const std::uint64_t pixels = std::uint64_t(header) + masks + colours * 4;  // offset of the colour rows
  if (pixels > e.size) return decode_failure("ICO: truncated entry");
  if (!rgba_bytes(e.width, e.height)) return decode_failure(too_large_text(e.width, e.height));

  // Give the BMP adaptor a whole file: a file header pointing at the colour rows, and the
  // info header with the height of the colour part only.
  std::vector<std::uint8_t> bmp(kFileHeader + e.size);
  bmp[0] = 'B';
  bmp[1] = 'M';
  put_le32(&bmp[2], std::uint32_t(bmp.size()));
  put_le32(&bmp[10], std::uint32_t(kFileHeader + pixels));
  std::memcpy(&bmp[kFileHeader], e.data, e.size);
  put_le32(&bmp[kFileHeader + 8], std::uint32_t(e.height));
  DecodeResult r = decode_bmp(bmp.data(), bmp.size());
  if (!r) return decode_failure(r.error.rfind("BMP: ", 0) == 0 ? "ICO: " + r.error.substr(5) : r.error);
  RgbaImage& img = *r.image;
  if (img.width() != e.width || img.height() != e.height) return decode_failure("ICO: unexpected entry size");

  // The AND mask gives alpha to entries without an alpha channel, and to 32-bit entries
  // whose alpha bytes are all zero (older writers left them so and relied on the mask).
  const std::uint64_t colour_stride = (e.width * e.bpp + 31) / 32 * 4;
  const std::uint64_t mask_stride = (e.width + 31) / 32 * 4;
  const std::uint64_t mask = pixels + colour_stride * e.height;
  bool use_mask = e.bpp < 32;
  if (e.bpp == 32 && compression == 0 && pixels + colour_stride * e.height <= e.size) {
    use_mask = true;
    for (std::uint64_t y = 0; y < e.height && use_mask; ++y)
      for (std::uint64_t x = 0; x < e.width; ++x)
        if (e.data[pixels + y * colour_stride + x * 4 + 3] != 0) {
          use_mask = false;
          break;
        }
  }
  // Some writers leave the mask out; the image then stays opaque.
  if (use_mask && mask + mask_stride * e.height <= e.size) {
    for (std::uint32_t y = 0; y < img.height(); ++y) {
      const std::uint8_t* bits = e.data + mask + (e.height - 1 - y) * mask_stride;  // bottom-up rows
      std::uint8_t* d = img.row(y);
      for (std::uint32_t x = 0; x < img.width(); ++x) d[x * 4 + 3] = (bits[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    }
  }
  return r;
}

}  // namespace

DecodeResult decode_ico(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    if (size < kDirHeader) return decode_failure("ICO: truncated header");
    const std::size_t count = le16(data + 4);
    if (count == 0) return decode_failure("ICO: no images");
    if (kDirHeader + count * kDirEntry > size) return decode_failure("ICO: truncated directory");

    Entry best, too_large;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* d = data + kDirHeader + i * kDirEntry;
      const std::uint64_t bytes = le32(d + 8), offset = le32(d + 12);
      // An entry outside the file means the file was cut or damaged; a smaller entry that
      // happens to be intact would silently stand in for the image the user sees.
      if (offset < kDirHeader + count * kDirEntry || offset > size || bytes > size - offset)
        return decode_failure("ICO: entry " + std::to_string(i + 1) + " lies outside the file");
      Entry e{data + offset, std::size_t(bytes)};
      if (!inspect(e)) continue;
      // An entry over the size limit loses to any entry within it.
      if (!rgba_bytes(e.width, e.height)) {
        too_large = e;
        continue;
      }
      const std::uint64_t area = e.width * e.height, best_area = best.width * best.height;
      if (!best.data || area > best_area || (area == best_area && e.bpp > best.bpp)) best = e;
    }
    if (!best.data && too_large.data) return decode_failure(too_large_text(too_large.width, too_large.height));
    if (!best.data) return decode_failure("ICO: no usable image");
    if (best.png) {
      DecodeResult r = decode_png(best.data, best.size);
      if (!r && r.error.rfind("PNG: ", 0) == 0) r.error = "ICO: PNG entry: " + r.error.substr(5);
      return r;
    }
    return decode_bmp_entry(best);
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
