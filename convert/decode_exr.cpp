// OpenEXR through the library's RGBA interface (which also turns luminance/chroma files
// into RGB). EXR colour is linear and premultiplied by alpha; it is un-premultiplied,
// clamped to 0..1 and scaled to 8 bits without a transfer curve. OpenEXR reports every
// failure by throwing; nothing escapes this file.
#include <ImfRgbaFile.h>
#include <ImfIO.h>
#include <ImathBox.h>
#include <Iex.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/decode_formats.h"

namespace conv {

namespace {

class MemoryStream : public Imf::IStream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size, const char* name)
      : Imf::IStream(name), data_(data), size_(size) {}

  bool read(char c[], int n) override {
    if (n < 0 || pos_ > size_ || std::uint64_t(n) > size_ - pos_) throw Iex::InputExc("unexpected end of file");
    std::memcpy(c, data_ + pos_, std::size_t(n));
    pos_ += std::uint64_t(n);
    return pos_ < size_;
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override { pos_ = pos; }

 private:
  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

std::uint8_t to8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  return std::uint8_t(std::lround(v * 255.0f));
}

// The first header's facts, read without the library: the library sizes its line buffers
// and offset tables from the header as soon as a file is opened, so the size limit and the
// file's size have to be checked before that. Nothing when the header is malformed (the
// library then gives the error). Header: magic, version and flags, then attributes as name
// NUL, type NUL, a 32-bit little-endian size and the value, ended by an empty name.
struct Header {
  bool damaged = false;  // the attributes run past the file or contradict their types
  std::int64_t width = 0, height = 0;
  int compression = -1;
  std::uint64_t texel_bytes = 0;  // of all channels, when each is sampled at every texel
  bool every_texel = true;
  std::size_t end = 0;  // offset just past the header
};
// The value size of the attribute types whose size is fixed; 0 for the others.
std::size_t fixed_size(std::string_view type) {
  static constexpr struct {
    std::string_view type;
    std::size_t size;
  } kSizes[] = {{"box2i", 16},   {"box2f", 16},   {"compression", 1}, {"lineOrder", 1}, {"float", 4},
                {"int", 4},      {"double", 8},   {"v2f", 8},         {"v2i", 8},       {"v3f", 12},
                {"v3i", 12},     {"m33f", 36},    {"m44f", 64},       {"envmap", 1},    {"chromaticities", 32},
                {"keycode", 28}, {"timecode", 8}, {"rational", 8},    {"tiledesc", 9}};
  for (const auto& k : kSizes)
    if (k.type == type) return k.size;
  return 0;
}

std::optional<Header> read_header(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 8;
  Header damaged;
  damaged.damaged = true;
  auto le32 = [&](std::size_t at) {
    return std::int32_t(std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
                        std::uint32_t(data[at + 3]) << 24);
  };
  Header h;
  bool window = false;
  while (pos < size && data[pos] != 0) {
    const std::uint8_t* name = data + pos;
    const void* name_end = std::memchr(name, 0, size - pos);
    if (!name_end) return damaged;
    const std::size_t name_len = std::size_t(static_cast<const std::uint8_t*>(name_end) - name);
    pos += name_len + 1;
    const void* type_end = pos < size ? std::memchr(data + pos, 0, size - pos) : nullptr;
    if (!type_end) return damaged;
    const std::string_view type(reinterpret_cast<const char*>(data + pos),
                                std::size_t(static_cast<const std::uint8_t*>(type_end) - (data + pos)));
    pos = std::size_t(static_cast<const std::uint8_t*>(type_end) - data) + 1;
    if (pos + 4 > size) return damaged;
    const std::int32_t value_size = le32(pos);
    pos += 4;
    // The library reads a value of a fixed-size type by its type, whatever size the file
    // gives: a size that disagrees would have it read the rest of the header otherwise.
    if (value_size < 0 || std::size_t(value_size) > size - pos) return damaged;
    if (const std::size_t fixed = fixed_size(type); fixed != 0 && fixed != std::size_t(value_size)) return damaged;
    const std::string_view attr(reinterpret_cast<const char*>(name), name_len);
    if (attr == "dataWindow" && value_size == 16) {
      const std::int64_t x0 = le32(pos), y0 = le32(pos + 4), x1 = le32(pos + 8), y1 = le32(pos + 12);
      h.width = x1 - x0 + 1;
      h.height = y1 - y0 + 1;
      window = true;
    } else if (attr == "compression" && value_size == 1) {
      h.compression = data[pos];
    } else if (attr == "channels") {
      // Each channel: name NUL, pixel type (0 uint, 1 half, 2 float), linear flag and three
      // reserved bytes, x and y sampling; an empty name ends the list.
      for (std::size_t at = pos, end = pos + std::size_t(value_size); at < end && data[at] != 0;) {
        const void* cname_end = std::memchr(data + at, 0, end - at);
        if (!cname_end) return std::nullopt;
        at = std::size_t(static_cast<const std::uint8_t*>(cname_end) - data) + 1;
        if (at + 16 > end) return damaged;
        const std::int32_t pixel_type = le32(at);
        if (pixel_type < 0 || pixel_type > 2) return std::nullopt;  // the library names the channel
        h.texel_bytes += pixel_type == 1 ? 2 : 4;
        if (le32(at + 8) != 1 || le32(at + 12) != 1) h.every_texel = false;
        at += 16;
      }
    }
    pos += std::size_t(value_size);
  }
  if (pos >= size) return damaged;
  if (!window) return std::nullopt;
  h.end = pos + 1;
  return h;
}

// Scan lines per chunk of each compression (none, RLE, ZIPS, ZIP, PIZ, PXR24, B44, B44A,
// DWAA, DWAB): the offset table has one 8-byte entry per chunk.
int lines_per_chunk(int compression) {
  static constexpr int kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  return compression >= 0 && compression < 10 ? kLines[compression] : 0;
}

// Why a single-part scan-line file cannot hold what its header declares, or empty: its
// offset table, and for uncompressed files each line's data, must fit in the file.
std::string data_size_error(const std::uint8_t* data, std::size_t size, const Header& h) {
  const std::uint32_t flags = std::uint32_t(data[5]) | std::uint32_t(data[6]) << 8 | std::uint32_t(data[7]) << 16;
  if (flags & 0x1E || lines_per_chunk(h.compression) == 0) return {};  // tiled, long names, deep, multi-part
  const std::uint64_t lines = std::uint64_t(h.height), per = std::uint64_t(lines_per_chunk(h.compression));
  std::uint64_t need = (lines + per - 1) / per * 8;
  // An uncompressed line: its y coordinate and byte count, then every channel's samples.
  if (h.compression == 0 && h.every_texel) need += lines * (8 + std::uint64_t(h.width) * h.texel_bytes);
  if (need <= size - h.end) return {};
  return "EXR: file too short for its " + std::to_string(h.width) + "x" + std::to_string(h.height) + " data window";
}

// Rows decoded per readPixels call: enough to amortise the call, small enough that the
// half-float band stays a fraction of the 8-bit image, and at most about 16 MiB for a wide
// one.
constexpr std::int64_t kBandRows = 64;
constexpr std::int64_t kBandBytes = std::int64_t(16) << 20;

}  // namespace

DecodeResult decode_exr(const std::uint8_t* data, std::size_t size, std::string_view name) noexcept {
  try {
    const std::optional<Header> header = read_header(data, size);
    if (header && header->damaged) return decode_failure("EXR: damaged header");
    if (header && header->width > 0 && header->height > 0) {
      if (!rgba_bytes(std::uint64_t(header->width), std::uint64_t(header->height)))
        return decode_failure(too_large_text(std::uint64_t(header->width), std::uint64_t(header->height)));
      if (std::string e = data_size_error(data, size, *header); !e.empty()) return decode_failure(std::move(e));
    }

    // The library's messages name the stream: the file's own name, not a made-up one.
    const std::string stream_name = name.empty() ? std::string("image") : std::string(name);
    MemoryStream stream(data, size, stream_name.c_str());
    Imf::RgbaInputFile file(stream, 0);  // inline: a batch already decodes files side by side
    const Imath::Box2i window = file.dataWindow();
    // The window's corners are signed 32-bit; the difference needs 64 bits.
    const std::int64_t width = std::int64_t(window.max.x) - window.min.x + 1;
    const std::int64_t height = std::int64_t(window.max.y) - window.min.y + 1;
    if (width <= 0 || height <= 0) return decode_failure("EXR: empty data window");
    ImageOrError out = allocate_image(std::uint64_t(width), std::uint64_t(height));
    if (!out.image) return decode_failure(std::move(out.error));
    RgbaImage& img = *out.image;

    const std::int64_t band_rows = std::max<std::int64_t>(
        1, std::min<std::int64_t>(kBandRows, kBandBytes / (width * std::int64_t(sizeof(Imf::Rgba)))));
    std::vector<Imf::Rgba> band(std::size_t(width) * std::size_t(band_rows));
    for (std::int64_t y0 = 0; y0 < height; y0 += band_rows) {
      const std::int64_t rows = std::min<std::int64_t>(band_rows, height - y0);
      const int first = int(window.min.y + y0), last = int(window.min.y + y0 + rows - 1);
      // The frame buffer is addressed in data-window coordinates: texel (x, y) lives at
      // base + x + y * width, so the base is shifted back to put (min.x, first) at band[0].
      // A window far from the origin puts that base outside the address space's end; as a
      // pointer that would be undefined, so it is formed as an address (wrapping modulo
      // 2^64), and the library's own base + x + y * width lands back inside the band.
      const std::uint64_t shift = std::uint64_t(std::int64_t(window.min.x) + std::int64_t(first) * width);
      Imf::Rgba* base =
          reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::uintptr_t>(band.data()) - shift * sizeof(Imf::Rgba));
      file.setFrameBuffer(base, 1, std::size_t(width));
      file.readPixels(first, last);
      for (std::int64_t r = 0; r < rows; ++r) {
        const Imf::Rgba* s = band.data() + r * width;
        std::uint8_t* d = img.row(std::uint32_t(y0 + r));
        for (std::int64_t x = 0; x < width; ++x, ++s, d += 4) {
          const float a = s->a;
          float cr = s->r, cg = s->g, cb = s->b;
          if (a > 0.0f) {
            cr /= a;
            cg /= a;
            cb /= a;
          }
          d[0] = to8(cr);
          d[1] = to8(cg);
          d[2] = to8(cb);
          d[3] = to8(a);
        }
      }
    }
    return decode_success(std::move(out.image));
  } catch (const std::bad_alloc&) {
    return decode_failure("out of memory");
  } catch (const std::exception& e) {
    return decode_failure(std::string("EXR: ") + e.what());
  } catch (...) {
    return decode_failure("EXR: cannot read the file");
  }
}

}  // namespace conv
