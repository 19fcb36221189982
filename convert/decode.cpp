#include "convert/decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "convert/buffer_pool.h"
#include "convert/decode_formats.h"
#include "convert/files.h"
#include "convert/names.h"
#include "convert/png_chunks.h"
#include "convert/png_decode.h"

namespace conv {

namespace {

bool starts_with(const std::uint8_t* data, std::size_t size, std::string_view magic) {
  return size >= magic.size() && std::memcmp(data, magic.data(), magic.size()) == 0;
}

bool is_tga_name(std::string_view name) {
  const std::string_view ext = file_ext(name);
  if (ext.size() != 4) return false;
  std::string lower(ext);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return lower == ".tga";
}

enum class Format { none, png, jpeg, gif, webp, tiff, exr, psd, bmp, ico, tga };

// Bytes enough for every signature below and for TGA's 18-byte header.
constexpr std::size_t kHeadBytes = 64;

// The decoder the first bytes of a file call for.
Format format_of(const std::uint8_t* data, std::size_t size, std::string_view name) {
  if (starts_with(data, size, "\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts_with(data, size, "\xff\xd8\xff")) return Format::jpeg;
  if (starts_with(data, size, "GIF87a") || starts_with(data, size, "GIF89a")) return Format::gif;
  if (size >= 12 && starts_with(data, size, "RIFF") && std::memcmp(data + 8, "WEBP", 4) == 0) return Format::webp;
  // Classic and big TIFF, either byte order.
  if (starts_with(data, size, std::string_view("II*\0", 4)) || starts_with(data, size, std::string_view("MM\0*", 4)) ||
      starts_with(data, size, std::string_view("II+\0", 4)) || starts_with(data, size, std::string_view("MM\0+", 4)))
    return Format::tiff;
  if (starts_with(data, size, "v/1\x01")) return Format::exr;
  if (starts_with(data, size, "8BPS")) return Format::psd;
  if (starts_with(data, size, "BM")) return Format::bmp;
  // An icon directory (type 1) with at least one entry. Cursors (type 2) are left out: their
  // first bytes can also begin a true-colour TGA.
  if (size >= 6 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0 && (data[4] | data[5]) != 0)
    return Format::ico;
  if (is_tga_name(name) && tga_header_plausible(data, size)) return Format::tga;
  return Format::none;
}

// No image within MAX_IMAGE_TEXELS needs a larger file: that is 32-bit float RGBA stored
// uncompressed. Anything bigger is refused before it is read into memory.
constexpr std::uint64_t MAX_FILE_BYTES = MAX_IMAGE_TEXELS * 16;

std::string too_big() { return "file too large: over " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB"; }

// The whole input file, read into memory. Not mapped: a file that another program cuts
// short while it is being decoded would then kill the process with SIGBUS instead of giving
// a short read.
class FileBytes {
 public:
  // Reads file from its start, its first bytes first: a file whose first bytes name no
  // format it is refused before the rest is read. An empty text on success, else the reason.
  std::string load(InputFile& file, std::string_view name) {
    if (!file.rewind()) return file.error();
    if (file.size() > MAX_FILE_BYTES) return too_big();
    std::uint8_t head[kHeadBytes];
    std::size_t got = 0;
    while (got < sizeof head) {
      const std::optional<std::size_t> n = file.read(head + got, sizeof head - got);
      if (!n) return file.error();
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) return "empty file";
    if (format_of(head, got, name) == Format::none) return "not a recognised image format";
    // The size is only a hint (the file may change while it is read): read to the end. The
    // buffer is not zero-filled first, and grows only once a probe read finds more data.
    std::size_t capacity = std::max<std::size_t>(std::size_t(file.size()), got);
    if (capacity == got) capacity += 65536;
    Buffer buf = allocate_buffer(capacity);
    if (!buf) return "out of memory";
    touch_pages(buf.get(), capacity);
    std::memcpy(buf.get(), head, got);
    std::size_t used = got;
    for (;;) {
      std::uint8_t probe[4096];
      const bool full = used == capacity;
      const std::optional<std::size_t> n =
          full ? file.read(probe, sizeof probe) : file.read(buf.get() + used, capacity - used);
      if (!n) return file.error();
      if (*n == 0) break;
      if (full) {
        if (capacity > MAX_FILE_BYTES / 2) return too_big();
        Buffer bigger = allocate_buffer(capacity * 2);
        if (!bigger) return "out of memory";
        std::memcpy(bigger.get(), buf.get(), used);
        touch_pages(bigger.get() + used, capacity * 2 - used);
        buf = std::move(bigger);
        capacity *= 2;
        std::memcpy(buf.get() + used, probe, *n);
      }
      used += *n;
    }
    buf_ = std::move(buf);
    size_ = used;
    return {};
  }

  std::uint8_t* data() { return buf_.get(); }
  std::size_t size() const { return size_; }

 private:
  Buffer buf_;
  std::size_t size_ = 0;
};

}  // namespace

bool tga_header_plausible(const std::uint8_t* d, std::size_t size) noexcept {
  if (size < 18) return false;
  const unsigned cmap_type = d[1], type = d[2];
  const unsigned cmap_bits = d[7];
  const unsigned width = d[12] | d[13] << 8, height = d[14] | d[15] << 8;
  const unsigned depth = d[16];
  if (cmap_type > 1 || width == 0 || height == 0) return false;
  switch (type) {
    case 1:
    case 9:  // colour-mapped
      if (cmap_type != 1 || depth != 8) return false;
      break;
    case 2:
    case 10:  // true colour
      if (depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
      break;
    case 3:
    case 11:  // grey
      if (depth != 8 && depth != 16) return false;
      break;
    default: return false;
  }
  if (cmap_type == 1 && cmap_bits != 15 && cmap_bits != 16 && cmap_bits != 24 && cmap_bits != 32) return false;
  return true;
}

namespace {

// writable is data itself when the caller lets the decoder rearrange the file's bytes, else
// null.
DecodeResult dispatch(const std::uint8_t* data, std::size_t size, std::string_view name,
                      std::uint8_t* writable = nullptr) noexcept {
  if (size == 0) return decode_failure("empty file");
  switch (format_of(data, size, name)) {
    case Format::png: return writable ? decode_png_in_place(writable, size) : decode_png(data, size);
    case Format::jpeg: return decode_jpeg(data, size);
    case Format::gif: return decode_gif(data, size);
    case Format::webp: return decode_webp(data, size);
    case Format::tiff: return decode_tiff(data, size);
    case Format::exr: return decode_exr(data, size, name);
    case Format::psd: return decode_psd(data, size);
    case Format::bmp: return decode_bmp(data, size);
    case Format::ico: return decode_ico(data, size);
    case Format::tga: return decode_tga(data, size);
    case Format::none: break;
  }
  return decode_failure("not a recognised image format");
}

}  // namespace

std::optional<std::uint64_t> header_texels(const std::uint8_t* d, std::size_t size) noexcept {
  auto be16 = [d](std::size_t i) { return std::uint64_t(d[i]) << 8 | d[i + 1]; };
  auto le16 = [d](std::size_t i) { return std::uint64_t(d[i]) | std::uint64_t(d[i + 1]) << 8; };
  auto be32 = [&](std::size_t i) { return be16(i) << 16 | be16(i + 2); };
  auto le32 = [&](std::size_t i) { return le16(i) | le16(i + 2) << 16; };
  if (size >= 24 && starts_with(d, size, "\x89PNG\r\n\x1a\n") && std::memcmp(d + 12, "IHDR", 4) == 0)
    return be32(16) * be32(20);
  if (size >= 10 && (starts_with(d, size, "GIF87a") || starts_with(d, size, "GIF89a"))) {
    // The decoder widens the logical screen to hold a first frame that reaches past it, so
    // that frame's descriptor counts too when it lies within the bytes given: past the
    // global colour table and the extensions, each a chain of sub-blocks ending in an empty one.
    std::uint64_t w = le16(6), h = le16(8);
    std::size_t i = 13;
    if (size >= 13 && (d[10] & 0x80) != 0) i += std::size_t(3) << ((d[10] & 7) + 1);
    while (i < size && d[i] == 0x21) {
      i += 2;
      while (i < size && d[i] != 0) i += 1 + std::size_t(d[i]);
      ++i;
    }
    if (i + 9 <= size && d[i] == 0x2C) {
      w = std::max(w, le16(i + 1) + le16(i + 5));
      h = std::max(h, le16(i + 3) + le16(i + 7));
    }
    return w * h;
  }
  if (size >= 22 && starts_with(d, size, "8BPS")) return be32(18) * be32(14);
  if (size >= 26 && starts_with(d, size, "BM")) {
    const std::int64_t h = std::int32_t(std::uint32_t(le32(22)));  // negative: rows stored top first
    return le32(18) * std::uint64_t(h < 0 ? -h : h);
  }
  if (starts_with(d, size, "\xff\xd8")) {
    // Segments up to the frame header (SOF0-SOF15 but DHT C4, JPG C8 and DAC CC), which holds
    // precision, height and width.
    std::size_t i = 2;
    while (i + 4 <= size) {
      if (d[i] != 0xFF) return std::nullopt;
      const unsigned m = d[i + 1];
      if (m == 0xFF) {  // fill byte
        ++i;
      } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // markers without a length
        i += 2;
      } else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        if (i + 9 > size) return std::nullopt;
        return be16(i + 5) * be16(i + 7);
      } else if (m == 0xD9 || m == 0xDA) {  // end of image, or a scan before any frame
        return std::nullopt;
      } else {
        i += 2 + std::size_t(be16(i + 2));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> header_texels_of(InputFile& file) noexcept {
  std::vector<std::uint8_t> head;
  try {
    head.resize(std::size_t(std::min<std::uint64_t>(file.size(), 65536)));
  } catch (...) {
    return std::nullopt;
  }
  const std::optional<std::size_t> got = file.read_at(0, head.data(), head.size());
  if (!got || *got == 0) return std::nullopt;
  return header_texels(head.data(), *got);
}

DecodeResult decode_memory(const std::uint8_t* data, std::size_t size, std::string_view name) noexcept {
  return dispatch(data, size, name);
}

DecodeResult decode_memory(const std::uint8_t* data, std::size_t size) noexcept { return dispatch(data, size, {}); }

DecodeResult decode(InputFile& file, std::string_view name) noexcept {
  try {
    FileBytes bytes;
    if (std::string err = bytes.load(file, name); !err.empty()) return decode_failure(std::move(err));
    // The file's bytes are ours to rearrange: a PNG's split image data is gathered in them.
    return dispatch(bytes.data(), bytes.size(), name, bytes.data());
  } catch (const std::bad_alloc&) {
    return decode_failure("out of memory");
  } catch (...) {
    return decode_failure("cannot read the file");
  }
}

DecodeResult decode(const std::string& path) noexcept {
  InputFile file;
  if (std::string err = file.open(path); !err.empty()) return decode_failure(std::move(err));
  return decode(file, path);
}

namespace {

// The rows of an open file: the decoder's own where it streams (a PNG read from the file as
// its stream is inflated, a JPEG over the file's bytes). When a decoder's rows give up
// part-way undecided, the file is decoded whole and the rows go on from that image, so a
// caller never has to retry.
class FileRows final : public ImageRows {
 public:
  FileRows(InputFile file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}

  // True when the rows stream; otherwise whole is the file decoded whole, or the error.
  bool open(bool take_rows, DecodeResult& whole) {
    std::uint8_t sig[8];
    const std::optional<std::size_t> n = file_.read_at(0, sig, sizeof sig);
    if (take_rows && n && *n == sizeof sig && format_of(sig, sizeof sig, {}) == Format::png) {
      const std::string damaged = png::data_size_error(
          [this](std::uint64_t off, std::uint8_t* dst, std::size_t len) {
            const std::optional<std::size_t> got = file_.read_at(off, dst, len);
            return got && *got == len;
          },
          file_.size());
      if (!damaged.empty()) {
        whole = decode_failure(damaged);
        return false;
      }
      if ((rows_ = png_file_rows(file_))) return started();
    }
    if (std::string err = bytes_.load(file_, name_); !err.empty()) {
      whole = decode_failure(std::move(err));
      return false;
    }
    if (take_rows && format_of(bytes_.data(), bytes_.size(), name_) == Format::jpeg) {
      std::string err;
      if ((rows_ = jpeg_rows(bytes_.data(), bytes_.size(), err))) return started();
      whole = decode_failure(std::move(err));
      return false;
    }
    whole = dispatch(bytes_.data(), bytes_.size(), name_, bytes_.data());
    return false;
  }

  std::uint32_t width() const noexcept override { return width_; }
  std::uint32_t height() const noexcept override { return height_; }
  std::string error() const override { return error_; }

  const std::uint8_t* next_row() noexcept override {
    if (!error_.empty() || next_ >= height_) return nullptr;
    if (rows_) {
      if (const std::uint8_t* row = rows_->next_row()) {
        ++next_;
        return row;
      }
      if (!decode_whole()) return nullptr;
    }
    return whole_ ? whole_->row(next_++) : nullptr;
  }

  bool next_row_into(std::uint8_t* out) noexcept override {
    if (!error_.empty() || next_ >= height_) return false;
    if (rows_) {
      if (rows_->next_row_into(out)) {
        ++next_;
        return true;
      }
      if (!decode_whole()) return false;
    }
    if (!whole_) return false;
    std::memcpy(out, whole_->row(next_++), std::size_t(width_) * 4);
    return true;
  }

 private:
  // After the decoder's rows stopped: their error, or, where they gave up undecided, the file
  // decoded whole for the rows to go on from.
  bool decode_whole() noexcept {
    try {
      error_ = rows_->error();
    } catch (...) {
      error_ = "out of memory";
    }
    rows_.reset();
    if (!error_.empty()) return false;
    // The whole decode judges the file. The rows only ever read the file's bytes, so they are
    // still as read; a PNG read from the file is read afresh.
    DecodeResult d = bytes_.data() ? dispatch(bytes_.data(), bytes_.size(), name_) : decode(file_, name_);
    if (d && (d.image->width() != width_ || d.image->height() != height_)) d = decode_failure("decoded size changed");
    if (!d) {
      error_ = d.error.empty() ? "cannot read the file" : std::move(d.error);
      return false;
    }
    whole_ = std::move(d.image);
    return true;
  }

  bool started() {
    width_ = rows_->width();
    height_ = rows_->height();
    return true;
  }

  InputFile file_;  // declared before the rows: they read it, or its bytes, until they are gone
  FileBytes bytes_;
  std::string name_;
  std::unique_ptr<ImageRows> rows_;
  std::optional<RgbaImage> whole_;
  std::uint32_t width_ = 0, height_ = 0, next_ = 0;
  std::string error_;
};

}  // namespace

OpenedImage open_image(InputFile file, const std::string& name, bool take_rows) noexcept {
  OpenedImage opened;
  try {
    auto rows = std::make_unique<FileRows>(std::move(file), name);
    if (rows->open(take_rows, opened.whole)) opened.rows = std::move(rows);
  } catch (const std::bad_alloc&) {
    opened.rows.reset();
    opened.whole = decode_failure("out of memory");
  } catch (...) {
    opened.rows.reset();
    opened.whole = decode_failure("cannot read the file");
  }
  return opened;
}

OpenedImage open_image(const std::string& path, bool take_rows) noexcept {
  InputFile file;
  if (std::string err = file.open(path); !err.empty()) {
    OpenedImage opened;
    opened.whole = decode_failure(std::move(err));
    return opened;
  }
  return open_image(std::move(file), path, take_rows);
}

}  // namespace conv
