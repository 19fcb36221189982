// The whole decode of the common PNG (png_decode.h): the chunks walked and checked
// (png_chunks.h), the image stream inflated in one call with libdeflate into the image's own
// buffer, the rows unfiltered and widened there (png_unfilter.h). Any doubt about a file
// sends it back to libspng: this decoder only ever says yes with the same texels, or nothing.
#include "convert/png_decode.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "convert/buffer_pool.h"
#include "convert/png_chunks.h"
#include "convert/png_unfilter.h"

namespace conv {
namespace {

using namespace png;

struct DeflateFree {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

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

// The whole decode: writable is data itself when the caller lets the decoder rearrange its bytes,
// else null.
std::optional<DecodeResult> decode_whole(const std::uint8_t* data, std::size_t size, std::uint8_t* writable) noexcept {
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
    if (libdeflate_zlib_decompress_ex(inflater.get(), stream, compressed, rows, stream_bytes, &used_in, &used_out) !=
            LIBDEFLATE_SUCCESS ||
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

}  // namespace

std::optional<DecodeResult> decode_png_whole(const std::uint8_t* data, std::size_t size) noexcept {
  return decode_whole(data, size, nullptr);
}

std::optional<DecodeResult> decode_png_whole_in_place(std::uint8_t* data, std::size_t size) noexcept {
  return decode_whole(data, size, data);
}

}  // namespace conv
