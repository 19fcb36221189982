// The chunk walk of png_chunks.h.
#include "convert/png_chunks.h"

#include <libdeflate.h>

#include <memory>

#include "convert/image.h"

namespace conv::png {
namespace {

void put_be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(std::uint8_t(v >> sh));
}

void put_chunk(std::vector<std::uint8_t>& b, const char* type, const std::uint8_t* payload, std::uint32_t len) {
  put_be32(b, len);
  const std::size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload, payload + len);
  put_be32(b, std::uint32_t(libdeflate_crc32(0, b.data() + at, std::size_t(len) + 4)));
}

}  // namespace

bool read_chunk(const std::uint8_t* file, std::size_t size, std::size_t off, Chunk& c) noexcept {
  if (size - off < 12) return false;
  c.length = be32(file + off);
  if (c.length > 0x7FFFFFFFu || size - off - 12 < c.length) return false;
  c.type = file + off + 4;
  c.data = file + off + 8;
  const std::uint32_t crc = std::uint32_t(libdeflate_crc32(0, c.type, std::size_t(c.length) + 4));
  return crc == be32(c.data + c.length);
}

// Whether libspng accepts the chunks that follow the image data. It reads them only at the
// end of its own full decode, so it is shown a stand-in instead: the same header for a 1x1
// image, the same chunks before and after the image data, and the 1x1 image's data between
// them. All its checks of those chunks (text keywords, time stamps, duplicates, limits) then
// run on the real chunks at the cost of decoding one texel.
bool trailing_chunks_accepted(const std::uint8_t* data, std::size_t size, const spng_ihdr& ihdr, std::size_t idat_begin,
                              std::size_t idat_end) {
  std::vector<std::uint8_t> png(data, data + 8);
  std::uint8_t header[13] = {0, 0, 0, 1, 0, 0, 0, 1, ihdr.bit_depth, ihdr.color_type, 0, 0, 0};
  put_chunk(png, "IHDR", header, 13);
  png.insert(png.end(), data + 8 + 25, data + idat_begin);  // the chunks between IHDR and IDAT
  // One scanline (filter byte 0 and at most four zero samples) as one stored deflate block;
  // the Adler-32 of n zero bytes is n << 16 | 1.
  const std::uint8_t n = std::uint8_t(1 + (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                                           : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                                           : ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                                : 1));
  std::vector<std::uint8_t> stream = {0x78, 0x01, 0x01, n, 0, std::uint8_t(~n), 0xFF};
  stream.insert(stream.end(), n, 0);
  put_be32(stream, std::uint32_t(n) << 16 | 1u);
  put_chunk(png, "IDAT", stream.data(), std::uint32_t(stream.size()));
  png.insert(png.end(), data + idat_end, data + size);  // the trailing chunks and IEND
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  std::uint8_t texel[4];
  return ctx && !spng_set_png_buffer(ctx.get(), png.data(), png.size()) &&
         !spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit) &&
         !spng_decode_image(ctx.get(), texel, sizeof texel, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
}

bool header_taken(const std::uint8_t* data, std::size_t size, Layout& l) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx || spng_set_png_buffer(ctx.get(), data, size) ||
      spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit))
    return false;
  spng_ihdr& ihdr = l.ihdr;
  std::size_t need = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &need)) return false;
  spng_trns trns{};
  if (spng_get_trns(ctx.get(), &trns) != SPNG_ECHUNKAVAIL) return false;  // colour key: libspng's
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: l.channels = 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: l.channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: l.channels = 3; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: l.channels = 4; break;
    default: return false;  // palette
  }
  if (ihdr.bit_depth != 8 || ihdr.interlace_method != 0) return false;
  // Over the size limit: libspng gives the error. Below it, the sizes cannot overflow.
  const std::optional<std::size_t> image_bytes = rgba_bytes(ihdr.width, ihdr.height);
  if (!image_bytes || need != *image_bytes) return false;
  l.image_bytes = *image_bytes;
  l.row_bytes = std::size_t(ihdr.width) * l.channels;
  l.stream_bytes = (l.row_bytes + 1) * ihdr.height;
  return true;
}

std::optional<Layout> walk(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return std::nullopt;
  Layout l;
  if (!header_taken(data, size, l)) return std::nullopt;
  const spng_ihdr& ihdr = l.ihdr;

  // Our own walk: past the chunks libspng checked, to the run of consecutive IDAT chunks,
  // then any chunks after it up to an empty IEND that ends the file.
  std::size_t off = 8, idat_begin = 0, idat_end = 0;
  Chunk c{};
  for (;;) {
    if (!read_chunk(data, size, off, c)) return std::nullopt;
    const std::size_t at = off;
    off += std::size_t(c.length) + 12;
    if (is_type(c, "IDAT")) {
      if (!l.idat.empty() && idat_end != at) return std::nullopt;  // IDAT chunks must be consecutive
      if (l.idat.empty()) idat_begin = at;
      l.idat.push_back(c);
      l.compressed += c.length;
      idat_end = off;
    } else if (is_type(c, "IEND")) {
      break;
    }
  }
  if (l.idat.empty() || c.length != 0 || off != size) return std::nullopt;
  // Chunks after the image data (text, time stamps) are libspng's to judge too.
  if (idat_end != off - 12 && !trailing_chunks_accepted(data, size, ihdr, idat_begin, idat_end)) return std::nullopt;

  return l;
}

bool zlib_header_ok(std::uint8_t cmf, std::uint8_t flg) noexcept {
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && !(flg & 0x20) && (unsigned(cmf) << 8 | flg) % 31 == 0;
}

std::string data_size_error(const std::function<bool(std::uint64_t, std::uint8_t*, std::size_t)>& read,
                            std::uint64_t size) {
  std::uint8_t head[33];
  if (size < sizeof head || !read(0, head, sizeof head) || std::memcmp(head, kSignature, 8) != 0 ||
      std::memcmp(head + 12, "IHDR", 4) != 0)
    return {};
  const std::uint64_t width = be32(head + 16), height = be32(head + 20), depth = head[24];
  std::uint64_t channels = 0;
  switch (head[25]) {
    case 0:
    case 3: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return {};
  }
  // A size over the limit gets the limit's text from the decoder.
  if (depth == 0 || depth > 16 || !rgba_bytes(width, height)) return {};
  // The samples alone, without filter bytes or interlace passes: the least the image data
  // must inflate to.
  const std::uint64_t samples = width * height * channels * depth / 8;
  std::uint64_t idat = 0;
  for (std::uint64_t off = 8; off + 12 <= size;) {
    std::uint8_t h[8];
    if (!read(off, h, sizeof h)) return {};
    const std::uint64_t length = be32(h);
    if (std::memcmp(h + 4, "IDAT", 4) == 0) idat += length;
    if (std::memcmp(h + 4, "IEND", 4) == 0) break;
    off += length + 12;
  }
  // 1032 bytes out per byte in is deflate's ceiling (a 258-byte match in two bits); the
  // margin covers the zlib header and checksum and the last partial byte.
  if (samples <= idat * 1032 + 65536 || idat > size) return {};
  return "PNG: image data too short for " + std::to_string(width) + "x" + std::to_string(height) + " (" +
         std::to_string(idat) + " bytes)";
}

std::string data_size_error(const std::uint8_t* data, std::size_t size) {
  return data_size_error(
      [&](std::uint64_t off, std::uint8_t* dst, std::size_t n) {
        if (off > size || n > size - off) return false;
        std::memcpy(dst, data + off, n);
        return true;
      },
      size);
}

}  // namespace conv::png
