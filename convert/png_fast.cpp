// PNG through libdeflate: chunks walked and checked here (CRC, order, sizes), the image
// stream inflated in one call into the image's own buffer, rows unfiltered there (PNG filter
// types 0-4, ISO/IEC 15948 section 9) and widened to RGBA as libspng's SPNG_FMT_RGBA8 does.
// Or, for a caller that takes rows, the same checks and filters on a file read front to back
// and inflated a few rows at a time with ISA-L. Any doubt about a file sends it back to
// libspng: this decoder only ever says yes with the same texels, or nothing.
#include "convert/png_fast.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <spng.h>


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "convert/buffer_pool.h"
#include "convert/decode_formats.h"

namespace conv {
namespace {

// The same bounds on ancillary chunks as the libspng decoder sets (decode_png.cpp), so that
// libspng's reading of the chunks before the image data agrees with its full decode.
constexpr std::size_t kChunkLimit = std::size_t(8) << 20;
constexpr std::size_t kChunkCacheLimit = std::size_t(64) << 20;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
  std::uint32_t length;
  const std::uint8_t* type;
  const std::uint8_t* data;
};

// The chunk at offset off, when it lies wholly inside the file and its CRC (over type and
// data) is right.
bool read_chunk(const std::uint8_t* file, std::size_t size, std::size_t off, Chunk& c) noexcept {
  if (size - off < 12) return false;
  c.length = be32(file + off);
  if (c.length > 0x7FFFFFFFu || size - off - 12 < c.length) return false;
  c.type = file + off + 4;
  c.data = file + off + 8;
  const std::uint32_t crc = std::uint32_t(libdeflate_crc32(0, c.type, std::size_t(c.length) + 4));
  return crc == be32(c.data + c.length);
}

bool is_type(const Chunk& c, const char* name) noexcept { return std::memcmp(c.type, name, 4) == 0; }

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
struct DeflateFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// The Paeth predictor: whichever of left, up and up-left is closest to left + up - up-left,
// ties in that order.
inline std::uint8_t paeth(int a, int b, int c) noexcept {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filters below read a filtered row from src and write the unfiltered row to dst. dst may
// be src itself or lie before it in the same buffer (texels following the inflated stream
// from the front): every byte is read before any store reaches it, since each step loads its
// source bytes before storing, and stores never run ahead of the loads.

// Sub: every byte plus the byte one texel to its left, a running sum per channel. With SSE2
// the running sum over four texels is two shifted additions, carried from one group of four
// to the next.
void unfilter_sub(const std::uint8_t* src, std::uint8_t* dst, std::size_t len, unsigned bpp) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  if (bpp == 4) {
    __m128i carry = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi8(v, carry);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
      carry = _mm_shuffle_epi32(v, 0xFF);  // the last texel, in all four
    }
  } else if (bpp == 3) {
    // Four texels are 12 bytes: 16 are loaded, 12 stored, since the 4 after them may still be
    // filtered input.
    __m128i carry = _mm_setzero_si128();
    for (; i + 16 <= len; i += 12) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
      v = _mm_add_epi8(v, carry);
      std::uint8_t out[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      std::memcpy(dst + i, out, 12);
      // The last texel (bytes 9-11) spread over the next four.
      __m128i last = _mm_srli_si128(_mm_slli_si128(v, 4), 13);
      last = _mm_or_si128(last, _mm_slli_si128(last, 3));
      carry = _mm_or_si128(last, _mm_slli_si128(last, 6));
    }
  }
#endif
  for (; i < len; ++i) dst[i] = std::uint8_t(src[i] + (i >= bpp ? dst[i - bpp] : 0));
}

// Up: every byte plus the byte above it.
void unfilter_up(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
#endif
  for (; i < len; ++i) dst[i] = std::uint8_t(src[i] + prev[i]);
}

#ifdef __SSE2__
// One texel of bpp (3 or 4) bytes widened to 16-bit lanes.
inline __m128i load_texel16(const std::uint8_t* p, unsigned bpp) noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, p, bpp);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}
#endif

// Average: every byte plus the mean (rounded down) of its left and up neighbours; with SSE2
// a texel at a time, as for Paeth below.
void unfilter_average(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len,
                      unsigned bpp) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  if ((bpp == 4 || bpp == 3) && len >= bpp) {
    const __m128i zero = _mm_setzero_si128();
    auto load = [bpp](const std::uint8_t* p) { return load_texel16(p, bpp); };
    __m128i a = zero;  // nothing left of the first texel
    for (; i + bpp <= len; i += bpp) {
      const __m128i pred = _mm_srli_epi16(_mm_add_epi16(a, load(prev + i)), 1);
      a = _mm_and_si128(_mm_add_epi16(load(src + i), pred), _mm_set1_epi16(0xFF));
      const std::uint32_t v = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
      std::memcpy(dst + i, &v, bpp);
    }
  }
#endif
  for (; i < len; ++i) {
    const int left = i >= bpp ? dst[i - bpp] : 0;
    dst[i] = std::uint8_t(src[i] + ((left + prev[i]) >> 1));
  }
}

// Paeth: every byte plus the predictor of its left, up and up-left neighbours. A texel
// depends on the one before it, so SSE2 works one texel at a time, all its channels at once
// in 16-bit lanes: the same distances and the same order of ties as paeth() above.
void unfilter_paeth(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len,
                    unsigned bpp) noexcept {
  std::size_t i = 0;
#ifdef __SSE2__
  if ((bpp == 4 || bpp == 3) && len >= bpp) {
    const __m128i zero = _mm_setzero_si128();
    auto load = [bpp](const std::uint8_t* p) { return load_texel16(p, bpp); };
    __m128i a = zero, c = zero;  // left and up-left of the first texel are 0
    for (; i + bpp <= len; i += bpp) {
      const __m128i b = load(prev + i);
      const __m128i x = load(src + i);
      // p = a + b - c; pa = |p - a| = |b - c|, pb = |p - b| = |a - c|, pc = |p - c| = |a + b - 2c|.
      const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
      const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
      const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
      const __m128i sum = _mm_add_epi16(bc, ac);
      const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
      // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
      const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
      const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
      const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(use_c, b), _mm_and_si128(use_c, c));
      const __m128i pred = _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
      const __m128i out = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
      const std::uint32_t v = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(out, zero)));
      std::memcpy(dst + i, &v, bpp);
      a = out;
      c = b;
    }
  }
#endif
  for (; i < len; ++i) {
    const int left = i >= bpp ? dst[i - bpp] : 0, up_left = i >= bpp ? prev[i - bpp] : 0;
    dst[i] = std::uint8_t(src[i] + paeth(left, prev[i], up_left));
  }
}

// Reverses one row's filter from src into dst; prev is the row above, already unfiltered
// (zeros above the first row). False for an unknown filter type.
bool unfilter(std::uint8_t type, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev,
              std::size_t len, unsigned bpp) noexcept {
  switch (type) {
    case 0:
      if (dst != src) std::memmove(dst, src, len);
      return true;
    case 1:
      unfilter_sub(src, dst, len, bpp);
      return true;
    case 2:
      unfilter_up(src, dst, prev, len);
      return true;
    case 3:
      unfilter_average(src, dst, prev, len, bpp);
      return true;
    case 4:
      unfilter_paeth(src, dst, prev, len, bpp);
      return true;
    default:
      return false;
  }
}

// RGB to RGBA with alpha 255. On x86-64 four texels at a time with one byte shuffle (SSSE3,
// present wherever the encoders' AVX2 path is); the last texels one by one, since a 16-byte
// load must not run past the row.
#if DDSTOOL_TEXTURE_X86
__attribute__((target("ssse3"))) void widen_rgb_ssse3(const std::uint8_t* s, std::uint32_t width,
                                                      std::uint8_t* d) noexcept {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
  std::uint32_t x = 0;
  for (; x + 6 <= width; x += 4)  // 16 bytes read from 18 present
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x),
                     _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x)), spread),
                                  opaque));
  for (; x < width; ++x) d[4 * x] = s[3 * x], d[4 * x + 1] = s[3 * x + 1], d[4 * x + 2] = s[3 * x + 2], d[4 * x + 3] = 255;
}
#endif

void widen_rgb(const std::uint8_t* s, std::uint32_t width, std::uint8_t* d) noexcept {
#if DDSTOOL_TEXTURE_X86
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    widen_rgb_ssse3(s, width, d);
    return;
  }
#endif
  for (std::uint32_t x = 0; x < width; ++x, s += 3, d += 4) d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
}

// One unfiltered row of width texels with `channels` samples each, widened to RGBA the way
// SPNG_FMT_RGBA8 does: grey to R = G = B, missing alpha to 255.
void widen(const std::uint8_t* s, std::uint32_t width, unsigned channels, std::uint8_t* d) noexcept {
  switch (channels) {
    case 4:
      std::memcpy(d, s, std::size_t(width) * 4);
      break;
    case 3:
      widen_rgb(s, width, d);
      break;
    case 2:
      for (std::uint32_t x = 0; x < width; ++x, s += 2, d += 4) d[0] = d[1] = d[2] = s[0], d[3] = s[1];
      break;
    default:
      for (std::uint32_t x = 0; x < width; ++x, ++s, d += 4) d[0] = d[1] = d[2] = s[0], d[3] = 255;
      break;
  }
}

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

// Whether libspng accepts the chunks that follow the image data. It reads them only at the
// end of its own full decode, so it is shown a stand-in instead: the same header for a 1x1
// image, the same chunks before and after the image data, and the 1x1 image's data between
// them. All its checks of those chunks (text keywords, time stamps, duplicates, limits) then
// run on the real chunks at the cost of decoding one texel.
bool trailing_chunks_accepted(const std::uint8_t* data, std::size_t size, const spng_ihdr& ihdr,
                              std::size_t idat_begin, std::size_t idat_end) {
  std::vector<std::uint8_t> png(data, data + 8);
  std::uint8_t header[13] = {0, 0, 0, 1, 0, 0, 0, 1, ihdr.bit_depth, ihdr.color_type, 0, 0, 0};
  put_chunk(png, "IHDR", header, 13);
  png.insert(png.end(), data + 8 + 25, data + idat_begin);  // the chunks between IHDR and IDAT
  // One scanline (filter byte 0 and at most four zero samples) as one stored deflate block;
  // the Adler-32 of n zero bytes is n << 16 | 1.
  const std::uint8_t n = std::uint8_t(1 + (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4
                                           : ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR      ? 3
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

// The IDAT chunks' data moved together in the file's own bytes, each chunk's down over the
// 12 bytes of CRC, length and type before it; undone (the data moved back in reverse order,
// the 12 bytes put back) unless the decoder no longer needs the file as it was.
class GatherInPlace {
 public:
  GatherInPlace(std::uint8_t* file, const std::uint8_t* view, const std::vector<Chunk>& idat)
      : file_(file), view_(view), idat_(idat) {
    seams_.resize(idat.size());
    for (std::size_t k = 1; k < idat.size(); ++k) std::memcpy(seams_[k].data(), at(k) - 12, 12);
    std::uint8_t* to = at(0) + idat[0].length;
    for (std::size_t k = 1; k < idat.size(); ++k) {
      std::memmove(to, at(k), idat[k].length);
      to += idat[k].length;
    }
  }
  ~GatherInPlace() {
    if (!restore_) return;
    std::size_t gathered = 0;
    for (const Chunk& k : idat_) gathered += k.length;
    for (std::size_t k = idat_.size(); k-- > 1;) {
      gathered -= idat_[k].length;
      std::memmove(at(k), at(0) + gathered, idat_[k].length);
      std::memcpy(at(k) - 12, seams_[k].data(), 12);
    }
  }
  GatherInPlace(const GatherInPlace&) = delete;
  GatherInPlace& operator=(const GatherInPlace&) = delete;

  const std::uint8_t* stream() const noexcept { return at(0); }
  void keep() noexcept { restore_ = false; }

 private:
  std::uint8_t* at(std::size_t k) const noexcept { return file_ + (idat_[k].data - view_); }

  std::uint8_t* file_;
  const std::uint8_t* view_;
  const std::vector<Chunk>& idat_;
  std::vector<std::array<std::uint8_t, 12>> seams_;
  bool restore_ = true;
};

// What the walk over a file's chunks found: the header, the IDAT chunks and the sizes of
// the rows they hold.
struct Layout {
  spng_ihdr ihdr{};
  unsigned channels = 0;
  std::vector<Chunk> idat;
  std::size_t compressed = 0;
  std::size_t row_bytes = 0;     // unfiltered bytes of one row
  std::size_t stream_bytes = 0;  // the inflated stream: rows with their filter bytes
  std::size_t image_bytes = 0;   // RGBA
};

// libspng reads and checks the header and every chunk before the image data (the first
// bytes of a file, up to at least its first IDAT chunk's header), exactly as its own decode
// would; any complaint leaves the file to it. Then the road's own demands on the image.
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

// The file when this road takes it: 8-bit grey, grey + alpha, RGB or RGBA, not interlaced,
// no colour key, consecutive IDAT chunks, every chunk whole with its CRC right, an empty IEND
// at the end, and everything else as libspng accepts it.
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

// zlib's limits, which libspng's inflate enforces: deflate with at most a 32 KiB window and
// no preset dictionary; and the header's own check.
bool zlib_header_ok(std::uint8_t cmf, std::uint8_t flg) noexcept {
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && !(flg & 0x20) && (unsigned(cmf) << 8 | flg) % 31 == 0;
}

// Both roads: writable is data itself when the caller lets the decoder rearrange its bytes,
// else null.
std::optional<DecodeResult> decode_fast(const std::uint8_t* data, std::size_t size, std::uint8_t* writable) noexcept {
  try {
    const std::optional<Layout> layout = walk(data, size);
    if (!layout) return std::nullopt;
    const spng_ihdr& ihdr = layout->ihdr;
    const unsigned channels = layout->channels;
    const std::vector<Chunk>& idat = layout->idat;
    const std::size_t compressed = layout->compressed, row_bytes = layout->row_bytes;
    const std::size_t stream_bytes = layout->stream_bytes;
    // The stream is inflated into the image's own buffer and unfiltered there, row by row, into
    // the packed texel rows. An RGBA row is one byte shorter than its stream row, so the texels
    // follow the stream from the front of a buffer of the stream's size; narrower rows widen,
    // so their stream sits at the back of the texels and stays ahead of them to the last row.
    // Either way no second image-sized buffer is needed and the texels are written once.
    const std::size_t room = std::max(layout->image_bytes, stream_bytes);
    ImageOrError out = allocate_image(ihdr.width, ihdr.height, /*zero=*/false, room);
    if (!out.image) return std::nullopt;
    RgbaImage& image = *out.image;
    std::uint8_t* const rows = image.data() + (room - stream_bytes);

    // The zlib stream, contiguous: the one chunk's data in the file, or the chunks gathered,
    // in the file's own bytes when the caller allows it.
    const std::uint8_t* stream = idat.front().data;
    Buffer gathered;
    std::optional<GatherInPlace> in_place;
    if (idat.size() > 1 && writable) {
      in_place.emplace(writable, data, idat);
      stream = in_place->stream();
    } else if (idat.size() > 1) {
      gathered = allocate_buffer(compressed);
      if (!gathered) return std::nullopt;
      std::uint8_t* at = gathered.get();
      for (const Chunk& k : idat) {
        std::memcpy(at, k.data, k.length);
        at += k.length;
      }
      stream = gathered.get();
    }
    if (compressed < 2 || !zlib_header_ok(stream[0], stream[1])) return std::nullopt;

    std::unique_ptr<libdeflate_decompressor, DeflateFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return std::nullopt;
    std::size_t used_in = 0, used_out = 0;
    // The stream must yield exactly the rows, its checksum must hold, and nothing may follow it.
    if (libdeflate_zlib_decompress_ex(inflater.get(), stream, compressed, rows, stream_bytes, &used_in,
                                      &used_out) != LIBDEFLATE_SUCCESS ||
        used_out != stream_bytes || used_in != compressed)
      return std::nullopt;
    inflater.reset();
    gathered.reset();

    // Zeros above the first row, then (for narrow rows) the current and the previous row
    // unfiltered, which the texels may already have overwritten in the buffer.
    std::vector<std::uint8_t> scratch(channels == 4 ? row_bytes : row_bytes * 3, 0);
    std::uint8_t* prev = scratch.data();
    std::uint8_t* cur = channels == 4 ? nullptr : scratch.data() + row_bytes;
    std::uint8_t* spare = channels == 4 ? nullptr : cur + row_bytes;
    for (std::uint32_t y = 0; y < ihdr.height; ++y) {
      const std::uint8_t* src = rows + std::size_t(y) * (row_bytes + 1);
      if (channels == 4) {
        std::uint8_t* dst = image.row(y);
        if (!unfilter(src[0], src + 1, dst, prev, row_bytes, 4)) return std::nullopt;
        prev = dst;
      } else {
        if (!unfilter(src[0], src + 1, cur, prev, row_bytes, channels)) return std::nullopt;
        widen(cur, ihdr.width, channels, image.row(y));
        std::uint8_t* const done = cur;
        cur = spare;
        spare = prev;
        prev = done;
      }
    }

    if (in_place) in_place->keep();
    return decode_success(std::move(out.image));
  } catch (...) {
    return std::nullopt;
  }
}

// The bytes of a file, front to back.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to max of the next bytes, at least one, without moving on; null at the end or on an
  // error.
  virtual const std::uint8_t* peek(std::size_t max, std::size_t& got) noexcept = 0;
  virtual void skip(std::size_t n) noexcept = 0;
  // Exactly n bytes into out.
  bool read(std::uint8_t* out, std::size_t n) noexcept {
    while (n > 0) {
      std::size_t got = 0;
      const std::uint8_t* p = peek(n, got);
      if (!p) return false;
      std::memcpy(out, p, got);
      skip(got);
      out += got;
      n -= got;
    }
    return true;
  }
  bool at_end() noexcept {
    std::size_t got = 0;
    return peek(1, got) == nullptr;
  }
};

class MemoryReader final : public Reader {
 public:
  MemoryReader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  const std::uint8_t* peek(std::size_t max, std::size_t& got) noexcept override {
    if (left_ == 0) return nullptr;
    got = std::min(max, left_);
    return p_;
  }
  void skip(std::size_t n) noexcept override { p_ += n, left_ -= n; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// Reads through a buffer that stays in the cache, instead of into one of the file's size.
class FileReader final : public Reader {
 public:
  explicit FileReader(InputFile& file) : file_(file), buf_(allocate_buffer(kSize)) {
    if (!buf_) throw std::bad_alloc();
    touch_pages(buf_.get(), kSize);
  }
  const std::uint8_t* peek(std::size_t max, std::size_t& got) noexcept override {
    if (at_ == end_) {
      at_ = end_ = 0;
      const std::optional<std::size_t> n = file_.read(buf_.get(), kSize);
      if (!n || *n == 0) return nullptr;
      end_ = *n;
    }
    got = std::min(max, end_ - at_);
    return buf_.get() + at_;
  }
  void skip(std::size_t n) noexcept override { at_ += n; }

 private:
  // A kept block, so that a batch's files are read into the same few pages.
  static constexpr std::size_t kSize = std::size_t(1) << 20;
  InputFile& file_;
  Buffer buf_;
  std::size_t at_ = 0, end_ = 0;
};

constexpr std::size_t kHeadLimit = std::size_t(16) << 20;  // chunks before and after the image data
constexpr std::uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};

// The rows of a PNG read front to back: the chunks before the image data are read and checked
// as walk() checks them (libspng is shown them with the first IDAT chunk's header), the IDAT
// chunks' data goes through ISA-L's streaming inflate as it is read, each chunk's CRC checked
// at its end, and the rows are unfiltered and widened to RGBA one by one. Neither the file,
// nor the gathered stream, nor the image is ever held. The faults that show only as it goes
// (bad data or CRC, a wrong checksum, too few or too many bytes, an unknown filter type,
// chunks after the image data that walk() would refuse) stop the rows and leave the file
// undecided, for a whole decode to judge.
class PngRows final : public ImageRows {
 public:
  explicit PngRows(std::unique_ptr<Reader> in) : in_(std::move(in)) {}

  // False when the road does not take the file.
  bool open() {
    std::uint8_t sig[8];
    if (!in_->read(sig, 8) || std::memcmp(sig, kSignature, 8) != 0) return false;
    head_.assign(sig, sig + 8);
    // Every chunk up to the first IDAT, whole and with its CRC right.
    for (;;) {
      std::uint8_t h[8];
      if (!in_->read(h, 8)) return false;
      const std::uint32_t length = be32(h);
      if (length > 0x7FFFFFFFu) return false;
      if (std::memcmp(h + 4, kIdat, 4) == 0) {
        head_end_ = head_.size();
        head_.insert(head_.end(), h, h + 8);
        left_ = length;
        break;
      }
      if (head_.size() + 12 + std::size_t(length) > kHeadLimit) return false;
      const std::size_t at = head_.size();
      head_.insert(head_.end(), h, h + 8);
      head_.resize(at + 12 + length);
      if (!in_->read(head_.data() + at + 8, std::size_t(length) + 4)) return false;
      Chunk c{};
      if (!read_chunk(head_.data(), head_.size(), at, c) || is_type(c, "IEND")) return false;
    }
    if (!header_taken(head_.data(), head_.size(), l_)) return false;
    if (l_.row_bytes > (std::size_t(16) << 20)) return false;  // the few rows held must stay small
    crc_ = std::uint32_t(libdeflate_crc32(0, kIdat, 4));

    // The zlib header, read here (it may lie across chunks); the inflater reads raw deflate
    // and checks the Adler-32 after it.
    std::uint8_t zh[2];
    for (std::uint8_t& b : zh) {
      std::size_t got = 0;
      const std::uint8_t* p = idat_bytes(1, got);
      if (!p) return false;
      b = *p;
      use(1);
    }
    if (!zlib_header_ok(zh[0], zh[1])) return false;
    state_ = std::make_unique<inflate_state>();
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    // Rows are inflated about 64 KiB at a time: fewer calls, and still well inside the cache.
    batch_rows_ = std::max<std::size_t>(1, (std::size_t(64) << 10) / (l_.row_bytes + 1));
    raw_.resize(batch_rows_ * (l_.row_bytes + 1));
    prev_.assign(l_.row_bytes, 0);
    cur_.resize(l_.row_bytes);
    if (l_.channels != 4) texels_.resize(std::size_t(l_.ihdr.width) * 4);
    return true;
  }

  std::uint32_t width() const noexcept override { return l_.ihdr.width; }
  std::uint32_t height() const noexcept override { return l_.ihdr.height; }
  std::string error() const override { return {}; }  // libspng's to say

  const std::uint8_t* next_row() noexcept override {
    if (failed_ || y_ >= l_.ihdr.height) return fail();
    if (in_batch_ == batch_used_ && !refill()) return fail();
    const std::uint8_t* src = raw_.data() + batch_used_ * (l_.row_bytes + 1);
    ++batch_used_;
    if (!unfilter(src[0], src + 1, cur_.data(), prev_.data(), l_.row_bytes, l_.channels)) return fail();
    std::swap(prev_, cur_);  // the row just made is the next one's row above
    ++y_;
    if (y_ == l_.ihdr.height && !finished()) return fail();
    if (l_.channels == 4) return prev_.data();
    widen(prev_.data(), l_.ihdr.width, l_.channels, texels_.data());
    return texels_.data();
  }

 private:
  const std::uint8_t* fail() noexcept {
    failed_ = true;
    return nullptr;
  }

  // Up to max bytes of image data, moving past the end of a chunk (its CRC checked) to the next
  // IDAT chunk; null when the IDAT chunks are over, or on a fault.
  const std::uint8_t* idat_bytes(std::size_t max, std::size_t& got) noexcept {
    while (left_ == 0) {
      if (idat_over_ || !next_idat()) return nullptr;
    }
    const std::uint8_t* p = in_->peek(std::min<std::size_t>(max, left_), got);
    if (!p) bad_ = true;
    return p;
  }
  void use(std::size_t n) noexcept {
    std::size_t got = 0;
    const std::uint8_t* p = in_->peek(n, got);  // the bytes just handed out, still in place
    crc_ = std::uint32_t(libdeflate_crc32(crc_, p, n));
    in_->skip(n);
    left_ -= n;
  }
  // The current chunk's CRC, then the next chunk's header: another IDAT chunk, or the first
  // chunk after the image data, which ends them.
  bool next_idat() noexcept {
    std::uint8_t t[12];
    if (!in_->read(t, 12)) return bad(false);
    if (be32(t) != crc_) return bad(false);
    const std::uint32_t length = be32(t + 4);
    if (length > 0x7FFFFFFFu) return bad(false);
    if (std::memcmp(t + 8, kIdat, 4) != 0) {
      idat_over_ = true;
      std::memcpy(after_, t + 4, 8);
      left_ = 0;
      return false;
    }
    left_ = length;
    crc_ = std::uint32_t(libdeflate_crc32(0, kIdat, 4));
    return true;
  }
  bool bad(bool r) noexcept {
    bad_ = true;
    return r;
  }

  // The next batch of rows (fewer at the end), inflated whole.
  bool refill() noexcept {
    const std::size_t rows = std::min<std::size_t>(batch_rows_, l_.ihdr.height - y_);
    state_->next_out = raw_.data();
    state_->avail_out = std::uint32_t(rows * (l_.row_bytes + 1));
    while (state_->avail_out > 0 && state_->block_state != ISAL_BLOCK_FINISH)
      if (!step()) return false;
    if (state_->avail_out != 0) return false;  // the stream ended early
    in_batch_ = rows;
    batch_used_ = 0;
    return true;
  }

  // One call of the inflater on the image data at hand. With the IDAT chunks over it is still
  // called: it may hold decoded bytes it has not yet written out.
  bool step() noexcept {
    std::size_t got = 0;
    const std::uint8_t* p = idat_bytes(std::size_t(1) << 30, got);
    if (!p && bad_) return false;
    state_->next_in = const_cast<std::uint8_t*>(p);
    state_->avail_in = std::uint32_t(p ? got : 0);
    const std::uint32_t out_before = state_->avail_out;
    if (isal_inflate(state_.get()) != ISAL_DECOMP_OK) return bad(false);
    // At the stream's end the inflater hands back the whole bytes it read ahead, which may
    // reach back into earlier calls' input (it does so on errors too): bytes follow the stream.
    if (state_->avail_in > (p ? got : 0)) return bad(false);
    const std::size_t used = p ? got - state_->avail_in : 0;
    if (used) use(used);
    // Stuck: neither input taken nor output made.
    return used != 0 || state_->avail_out != out_before || state_->block_state == ISAL_BLOCK_FINISH;
  }

  // After the last row: the stream must end there (its checksum right), the IDAT chunks with
  // it, and the chunks after them be as walk() accepts them up to an empty IEND that ends the
  // file.
  bool finished() noexcept {
    std::uint8_t extra = 0;
    while (state_->block_state != ISAL_BLOCK_FINISH) {
      state_->next_out = &extra;
      state_->avail_out = 1;
      if (!step() || state_->avail_out == 0) return false;  // more bytes than rows
    }
    // Nothing but empty IDAT chunks may follow the stream.
    std::size_t got = 0;
    if (idat_bytes(1, got) || bad_ || !idat_over_) return false;
    try {
      // The chunks after the image data, whole with their CRCs, then the end of the file.
      std::vector<std::uint8_t> tail(after_, after_ + 8);
      for (;;) {
        const std::uint32_t length = be32(tail.data() + tail.size() - 8);
        const std::size_t at = tail.size() - 8;
        if (length > 0x7FFFFFFFu || tail.size() + std::size_t(length) + 4 > kHeadLimit) return false;
        tail.resize(tail.size() + std::size_t(length) + 4);
        if (!in_->read(tail.data() + at + 8, std::size_t(length) + 4)) return false;
        Chunk c{};
        if (!read_chunk(tail.data(), tail.size(), at, c) || is_type(c, "IDAT")) return false;
        if (is_type(c, "IEND")) {
          if (c.length != 0 || !in_->at_end()) return false;
          break;
        }
        tail.resize(tail.size() + 8);
        if (!in_->read(tail.data() + tail.size() - 8, 8)) return false;
      }
      if (tail.size() == 12) return true;  // IEND alone
      // walk()'s test of the chunks after the image data, on the same bytes laid out as a file.
      std::vector<std::uint8_t> file(head_.begin(), head_.begin() + std::ptrdiff_t(head_end_));
      file.insert(file.end(), tail.begin(), tail.end());
      return trailing_chunks_accepted(file.data(), file.size(), l_.ihdr, head_end_, head_end_);
    } catch (...) {
      return false;
    }
  }

  std::unique_ptr<Reader> in_;
  Layout l_;
  std::vector<std::uint8_t> head_;  // the signature and the chunks before the image data, then the first IDAT header
  std::size_t head_end_ = 0;        // where the first IDAT chunk starts
  std::uint32_t crc_ = 0;           // of the current IDAT chunk so far
  std::size_t left_ = 0;            // of its data
  bool idat_over_ = false, bad_ = false;
  std::uint8_t after_[8] = {};      // the header of the first chunk after the image data
  std::unique_ptr<inflate_state> state_;
  std::size_t batch_rows_ = 1, in_batch_ = 0, batch_used_ = 0;
  std::uint32_t y_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> raw_, prev_, cur_, texels_;
};

std::unique_ptr<ImageRows> rows_from(std::unique_ptr<Reader> in) {
  auto rows = std::make_unique<PngRows>(std::move(in));
  if (!rows->open()) return nullptr;
  return rows;
}

}  // namespace

std::unique_ptr<ImageRows> png_fast_rows(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    return rows_from(std::make_unique<MemoryReader>(data, size));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<ImageRows> png_fast_file_rows(InputFile& file) noexcept {
  try {
    if (!file.rewind()) return nullptr;
    return rows_from(std::make_unique<FileReader>(file));
  } catch (...) {
    return nullptr;
  }
}

std::optional<DecodeResult> decode_png_fast(const std::uint8_t* data, std::size_t size) noexcept {
  return decode_fast(data, size, nullptr);
}

std::optional<DecodeResult> decode_png_fast_in_place(std::uint8_t* data, std::size_t size) noexcept {
  return decode_fast(data, size, data);
}

}  // namespace conv
