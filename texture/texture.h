// DDS container and the two fixed block compressors (BC1, BC3).
//
// Plain buffers in, bytes out. Every encoder processes a whole level at once; blocks are
// independent, so the level may be split into block rows and encoded in any order (or in
// parallel) with byte-identical output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace tex {

// DirectDraw Surface header flags (DDS_HEADER.dwFlags).
inline constexpr std::uint32_t DDSD_CAPS = 0x1;
inline constexpr std::uint32_t DDSD_HEIGHT = 0x2;
inline constexpr std::uint32_t DDSD_WIDTH = 0x4;
inline constexpr std::uint32_t DDSD_PITCH = 0x8;
inline constexpr std::uint32_t DDSD_PIXELFORMAT = 0x1000;
inline constexpr std::uint32_t DDSD_MIPMAPCOUNT = 0x20000;
inline constexpr std::uint32_t DDSD_LINEARSIZE = 0x80000;
// DDS_PIXELFORMAT.dwFlags.
inline constexpr std::uint32_t DDPF_ALPHAPIXELS = 0x1;
inline constexpr std::uint32_t DDPF_FOURCC = 0x4;
inline constexpr std::uint32_t DDPF_RGB = 0x40;
// DDS_HEADER.dwCaps.
inline constexpr std::uint32_t DDSCAPS_COMPLEX = 0x8;
inline constexpr std::uint32_t DDSCAPS_TEXTURE = 0x1000;
inline constexpr std::uint32_t DDSCAPS_MIPMAP = 0x400000;
// FourCCs: the four ASCII bytes in file order, read as a little-endian word.
inline constexpr std::uint32_t FOURCC_DXT1 = 0x31545844;
inline constexpr std::uint32_t FOURCC_DXT5 = 0x35545844;
inline constexpr std::array<std::uint8_t, 4> DDS_MAGIC = {'D', 'D', 'S', ' '};

inline constexpr std::size_t DDS_HEADER_BYTES = 128;  // magic + 124-byte header

#pragma pack(push, 1)
struct DdsPixelFormat {
  std::uint32_t size, flags, fourcc, rgb_bit_count, r_mask, g_mask, b_mask, a_mask;
};
// The 124-byte DDS_HEADER as 31 little-endian words; written word by word, never by
// copying the struct, so the file is the same on any host.
struct DdsHeader {
  std::uint32_t size, flags, height, width, pitch_or_linear_size, depth, mip_map_count;
  std::uint32_t reserved1[11];
  DdsPixelFormat pf;
  std::uint32_t caps, caps2, caps3, caps4, reserved2;
};
#pragma pack(pop)
static_assert(sizeof(DdsPixelFormat) == 32);
static_assert(sizeof(DdsHeader) == 124);

// Which payload a format tag selects: "DXT1" is BC1, "DXT5" is BC3, any other tag is
// uncompressed 32-bit B,G,R,A texels.
enum class Payload { bc1, bc3, rgba };
Payload payload_of(std::string_view fmt) noexcept;

// The header fields for a top level of width x height in format fmt, followed by
// mip_count levels (0: a single level without a mip chain). A mip count of 1 is recorded
// as 1 but sets no mip-map flag or caps: those need more than one level.
DdsHeader dds_header(std::uint32_t width, std::uint32_t height, std::string_view fmt,
                     std::uint32_t mip_count = 0) noexcept;

// The 128 bytes of a DDS file's start: the magic, then the header words little-endian.
std::array<std::uint8_t, DDS_HEADER_BYTES> dds_header_bytes(std::uint32_t width, std::uint32_t height,
                                                            std::string_view fmt, std::uint32_t mip_count = 0) noexcept;

// Writes exactly those 128 bytes at the stream's current position. Returns false when the
// stream refused them.
bool w_dds_h(std::FILE* stream, std::uint32_t width, std::uint32_t height, std::string_view fmt,
             std::uint32_t mip_count = 0) noexcept;

// Byte size of one level's payload in each format.
std::size_t level_size(std::uint32_t width, std::uint32_t height, std::string_view fmt) noexcept;
std::size_t bc1_size(std::uint32_t width, std::uint32_t height) noexcept;   // ceil(w/4)*ceil(h/4)*8
std::size_t bc3_size(std::uint32_t width, std::uint32_t height) noexcept;   // ceil(w/4)*ceil(h/4)*16
std::size_t rgba_size(std::uint32_t width, std::uint32_t height) noexcept;  // w*h*4

// RGB565 by truncation, and its expansion by integer floor division (no bit replication).
constexpr std::uint16_t _565(std::uint32_t r, std::uint32_t g, std::uint32_t b) noexcept {
  return static_cast<std::uint16_t>(((r & 0xF8u) << 8) | ((g & 0xFCu) << 3) | ((b & 0xF8u) >> 3));
}
struct Rgb888 {
  std::uint8_t r, g, b;
  friend constexpr bool operator==(Rgb888, Rgb888) = default;
};
constexpr Rgb888 _888(std::uint16_t c) noexcept {
  return {static_cast<std::uint8_t>(((c >> 11) & 31u) * 255u / 31u),
          static_cast<std::uint8_t>(((c >> 5) & 63u) * 255u / 63u), static_cast<std::uint8_t>((c & 31u) * 255u / 31u)};
}

// Uncompressed payload: rgba holds width*height texels R,G,B,A top row first; out must hold
// rgba_size(width, height) bytes and receives B,G,R,A per texel.
void w_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) noexcept;

// BC1 payload of the red, green and blue channels (alpha ignored) of a width x height RGBA
// level; out must hold bc1_size(width, height) bytes. Blocks are row-major; texels past the
// right and bottom edges count as black.
void c_dxt1(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) noexcept;

// BC3 payload of a width x height RGBA level; out must hold bc3_size(width, height) bytes.
// Texels past the edges count as (0, 0, 0, 0) in both halves.
void c_dxt5(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) noexcept;

// Convenience forms that allocate the payload.
std::vector<std::uint8_t> w_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> c_dxt1(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> c_dxt5(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// Encodes block rows [row_begin, row_end) of a level into out, which points at the start
// of the level's payload. The whole-level encoders above are this over all block rows; a
// caller that splits a level across threads calls it per slice.
void c_dxt1_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                 std::uint32_t row_end, std::uint8_t* out) noexcept;
void c_dxt5_rows(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                 std::uint32_t row_end, std::uint8_t* out) noexcept;

}  // namespace tex
