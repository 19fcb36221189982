// DirectDraw Surface container: magic, 124-byte header, then the levels back to back.
#include "texture/texture.h"

#include <cstring>

namespace tex {

// Builds the 128-byte header that precedes a DDS payload, computes the byte size of a level, and
// reorders RGBA texels for uncompressed output. The format tag is resolved here alone, and both
// the level size and the header layout follow from the result. The match is exact and
// case-sensitive, and any other tag means uncompressed rather than an error. A header passes from
// struct to 32-bit words to bytes before it reaches a stream.
Payload payload_of(std::string_view fmt) noexcept {
  if (fmt == "DXT1") return Payload::bc1;
  if (fmt == "DXT5") return Payload::bc3;
  return Payload::rgba;
}

// Partial blocks count as whole ones: 5x5 gives 2 * 2 blocks, 32 bytes. The ull literals widen the
// sum, so a width near 2^32 cannot wrap before the division.
std::size_t bc1_size(std::uint32_t w, std::uint32_t h) noexcept {
  return std::size_t{(w + 3ull) / 4} * ((h + 3ull) / 4) * 8;
}
std::size_t bc3_size(std::uint32_t w, std::uint32_t h) noexcept {
  return std::size_t{(w + 3ull) / 4} * ((h + 3ull) / 4) * 16;
}
std::size_t rgba_size(std::uint32_t w, std::uint32_t h) noexcept { return std::size_t{w} * h * 4; }

std::size_t level_size(std::uint32_t w, std::uint32_t h, std::string_view fmt) noexcept {
  switch (payload_of(fmt)) {
    case Payload::bc1: return bc1_size(w, h);
    case Payload::bc3: return bc3_size(w, h);
    case Payload::rgba: break;
  }
  return rgba_size(w, h);
}

DdsHeader dds_header(std::uint32_t width, std::uint32_t height, std::string_view fmt,
                     std::uint32_t mip_count) noexcept {
  // Value initialisation zeroes the struct, so the fields not assigned below go out as 0.
  DdsHeader h{};
  const Payload p = payload_of(fmt);
  const bool compressed = p != Payload::rgba;
  // Counts 0 and 1 both mean a single level without mip flags, yet the count is stored as given.
  const bool chain = mip_count > 1;
  h.size = 124;
  h.flags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_PIXELFORMAT;
  // The flag tells readers how to take the shared size field: bytes of the whole top level, or
  // bytes of one texel row.
  h.flags |= compressed ? DDSD_LINEARSIZE : DDSD_PITCH;
  if (chain) h.flags |= DDSD_MIPMAPCOUNT;
  h.height = height;
  h.width = width;
  // The field is 32 bits wide; a 4096x4096 BC3 top level (16 MiB) fits with room to spare.
  h.pitch_or_linear_size = compressed ? static_cast<std::uint32_t>(level_size(width, height, fmt)) : width * 4u;
  h.mip_map_count = mip_count;
  h.pf.size = 32;
  if (compressed) {
    h.pf.flags = DDPF_FOURCC;
    h.pf.fourcc = p == Payload::bc1 ? FOURCC_DXT1 : FOURCC_DXT5;
  } else {
    h.pf.flags = DDPF_RGB | DDPF_ALPHAPIXELS;
    h.pf.rgb_bit_count = 32;
    // Texels are stored B,G,R,A: read as a little-endian word that is 0xAARRGGBB.
    h.pf.r_mask = 0x00FF0000;
    h.pf.g_mask = 0x0000FF00;
    h.pf.b_mask = 0x000000FF;
    h.pf.a_mask = 0xFF000000;
  }
  h.caps = DDSCAPS_TEXTURE;
  if (chain) h.caps |= DDSCAPS_COMPLEX | DDSCAPS_MIPMAP;
  return h;
}

std::array<std::uint8_t, DDS_HEADER_BYTES> dds_header_bytes(std::uint32_t width, std::uint32_t height,
                                                            std::string_view fmt, std::uint32_t mip_count) noexcept {
  const DdsHeader h = dds_header(width, height, fmt, mip_count);
  std::uint32_t words[31];
  static_assert(sizeof(words) == sizeof(DdsHeader));
  std::memcpy(words, &h, sizeof(words));  // the packed struct is exactly these 31 words

  std::array<std::uint8_t, DDS_HEADER_BYTES> out{};
  std::memcpy(out.data(), DDS_MAGIC.data(), 4);
  for (int i = 0; i < 31; ++i) {
    const std::uint32_t v = words[i];
    // Shifting out the bytes fixes little-endian order whatever the host's: 124 becomes 7C 00 00
    // 00. The last word, i = 30, ends at byte 127.
    std::uint8_t* p = out.data() + 4 + 4 * i;
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
  return out;
}

bool w_dds_h(std::FILE* stream, std::uint32_t width, std::uint32_t height, std::string_view fmt,
             std::uint32_t mip_count) noexcept {
  const auto bytes = dds_header_bytes(width, height, fmt, mip_count);
  // A null stream or a short write gives false; after a short write, part of the header may
  // already be in the stream.
  return stream && std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

// out needs width * height * 4 bytes and must not overlap rgba: d[0] is written before s[0] is
// read, so in place 1,2,3,4 would become 3,2,3,4.
void w_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint8_t* out) noexcept {
  const std::size_t n = std::size_t{width} * height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = rgba + 4 * i;
    std::uint8_t* d = out + 4 * i;
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    d[3] = s[3];
  }
}

std::vector<std::uint8_t> w_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  // Unlike the overload it calls, this one allocates and so can throw.
  std::vector<std::uint8_t> out(rgba_size(width, height));
  w_rgba(rgba, width, height, out.data());
  return out;
}

}  // namespace tex
