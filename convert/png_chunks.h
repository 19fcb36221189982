// The chunks of a PNG file (ISO/IEC 15948 section 5) as the PNG decoders beside libspng walk
// and check them: CRCs, order, sizes, and libspng's own verdict on every chunk that is not
// image data, so that these decoders take a file only where libspng would decode it.
#pragma once

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace conv::png {

// The same bounds on ancillary chunks as the libspng decoder sets (decode_png.cpp), so that
// libspng's reading of the chunks before the image data agrees with its full decode.
constexpr std::size_t kChunkLimit = std::size_t(8) << 20;
constexpr std::size_t kChunkCacheLimit = std::size_t(64) << 20;

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

inline std::uint32_t be32(const std::uint8_t* p) noexcept {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct Chunk {
  std::uint32_t length;
  const std::uint8_t* type;
  const std::uint8_t* data;
};

// The chunk at offset off, when it lies wholly inside the file and its CRC (over type and
// data) is right.
bool read_chunk(const std::uint8_t* file, std::size_t size, std::size_t off, Chunk& c) noexcept;

inline bool is_type(const Chunk& c, const char* name) noexcept { return std::memcmp(c.type, name, 4) == 0; }

struct SpngFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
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
// would; any complaint leaves the file to it. Then these decoders' own demands on the image:
// 8-bit grey, grey + alpha, RGB or RGBA, not interlaced, no colour key.
bool header_taken(const std::uint8_t* data, std::size_t size, Layout& l);

// The file when the whole decode takes it: a header as above, consecutive IDAT chunks, every
// chunk whole with its CRC right, an empty IEND at the end, and everything else as libspng
// accepts it.
std::optional<Layout> walk(const std::uint8_t* data, std::size_t size);

// Whether libspng accepts the chunks that follow the image data (idat_begin to idat_end).
bool trailing_chunks_accepted(const std::uint8_t* data, std::size_t size, const spng_ihdr& ihdr, std::size_t idat_begin,
                              std::size_t idat_end);

// zlib's limits, which libspng's inflate enforces: deflate with at most a 32 KiB window and
// no preset dictionary; and the header's own check.
bool zlib_header_ok(std::uint8_t cmf, std::uint8_t flg) noexcept;

// Why a file cannot hold the image its header declares, or empty: its IDAT chunks together
// are too short to inflate to the image's samples (deflate inflates at most 1032-fold), so
// the file is damaged and is refused before the image is allocated. Only the chunk headers
// are read, through read(offset, dst, n) on a file of size bytes; a malformed file is left
// to the decoder (empty).
std::string data_size_error(const std::function<bool(std::uint64_t, std::uint8_t*, std::size_t)>& read,
                            std::uint64_t size);
// The same for a file in memory.
std::string data_size_error(const std::uint8_t* data, std::size_t size);

}  // namespace conv::png
