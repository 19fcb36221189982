#include "convert/decode.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "convert/blocks.h"
#include "convert/decode_formats.h"
#include "convert/names.h"
#include "convert/png_fast.h"

#ifdef _WIN32
#include <cstdio>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace conv {

namespace {

// The side of the square MAX_IMAGE_TEXELS describes, for messages.
constexpr std::uint64_t limit_side() {
  std::uint64_t s = 1;
  while ((s + 1) * (s + 1) <= MAX_IMAGE_TEXELS) ++s;
  return s;
}
constexpr std::uint64_t LIMIT_SIDE = limit_side();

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

// No image within MAX_IMAGE_TEXELS needs a larger file: that is 32-bit float RGBA stored
// uncompressed. Anything bigger is refused before it is read into memory.
constexpr std::uint64_t MAX_FILE_BYTES = MAX_IMAGE_TEXELS * 16;

std::string too_big() { return "file too large: over " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB"; }


// The whole input file, read into memory. Not mapped: a file that another program cuts
// short while it is being decoded would then kill the process with SIGBUS instead of giving
// a short read.
class InputFile {
 public:
  // An empty text on success, else the system's reason.
  std::string open(const std::string& path) {
#ifdef _WIN32
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::strerror(errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      if (bytes.size() + n > MAX_FILE_BYTES) {
        std::fclose(f);
        return too_big();
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::strerror(EIO);
    buf_ = allocate_block(bytes.size() + 1);
    if (!buf_) return "out of memory";
    std::memcpy(buf_.get(), bytes.data(), bytes.size());
    size_ = bytes.size();
    return {};
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    std::string err = load(fd);
    ::close(fd);
    return err;
#endif
  }

  std::uint8_t* data() { return buf_.get(); }
  std::size_t size() const { return size_; }

 private:
#ifndef _WIN32
  std::string load(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    // The size is only a hint (the file may change, pipes have none): read to the end. The
    // buffer is not zero-filled first, and grows only once a probe read finds more data.
    if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > MAX_FILE_BYTES) return too_big();
    std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? std::size_t(st.st_size) : 65536;
    Block buf = allocate_block(capacity);
    if (!buf) return "out of memory";
    touch_pages(buf.get(), capacity);
    std::size_t used = 0;
    for (;;) {
      std::uint8_t probe[4096];
      const bool full = used == capacity;
      const ssize_t n = full ? ::read(fd, probe, sizeof probe) : ::read(fd, buf.get() + used, capacity - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::strerror(errno);
      }
      if (n == 0) break;
      if (full) {
        if (capacity > MAX_FILE_BYTES / 2) return too_big();
        Block bigger = allocate_block(capacity * 2);
        if (!bigger) return "out of memory";
        std::memcpy(bigger.get(), buf.get(), used);
        touch_pages(bigger.get() + used, capacity * 2 - used);
        buf = std::move(bigger);
        capacity *= 2;
        std::memcpy(buf.get() + used, probe, std::size_t(n));
      }
      used += std::size_t(n);
    }
    buf_ = std::move(buf);
    size_ = used;
    return {};
  }
#endif
  Block buf_;
  std::size_t size_ = 0;
};

}  // namespace

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
  const std::string side = std::to_string(LIMIT_SIDE);
  return "image too large: " + std::to_string(width) + "x" + std::to_string(height) + " exceeds " + side + "x" +
         side + " texels";
}

std::string image_size_error(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    return "image has no texels (" + std::to_string(width) + "x" + std::to_string(height) + ")";
  if (!rgba_bytes(width, height)) return too_large_text(width, height);
  return {};
}

ImageOrError allocate_image(std::uint64_t width, std::uint64_t height, bool zero, std::size_t capacity) noexcept {
  ImageOrError r;
  try {
    r.error = image_size_error(width, height);
    if (r.error.empty()) {
      r.image = zero ? RgbaImage::zeroed(std::uint32_t(width), std::uint32_t(height))
                     : RgbaImage::create(std::uint32_t(width), std::uint32_t(height), capacity);
      if (!r.image) r.error = "out of memory";
    }
  } catch (...) {
    r.image.reset();
    r.error = "out of memory";
  }
  return r;
}

void unpremultiply_rgba8(std::uint8_t* p, std::size_t texels) noexcept {
  for (std::size_t i = 0; i < texels; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const unsigned v = (p[c] * 255u + a / 2) / a;
      p[c] = std::uint8_t(v > 255 ? 255 : v);
    }
  }
}

bool tga_header_plausible(const std::uint8_t* d, std::size_t size) noexcept {
  if (size < 18) return false;
  const unsigned cmap_type = d[1], type = d[2];
  const unsigned cmap_bits = d[7];
  const unsigned width = d[12] | d[13] << 8, height = d[14] | d[15] << 8;
  const unsigned depth = d[16];
  if (cmap_type > 1 || width == 0 || height == 0) return false;
  switch (type) {
    case 1: case 9:  // colour-mapped
      if (cmap_type != 1 || depth != 8) return false;
      break;
    case 2: case 10:  // true colour
      if (depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
      break;
    case 3: case 11:  // grey
      if (depth != 8 && depth != 16) return false;
      break;
    default:
      return false;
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
  if (starts_with(data, size, "\x89PNG\r\n\x1a\n"))
    return writable ? decode_png_in_place(writable, size) : decode_png(data, size);
  if (starts_with(data, size, "\xff\xd8\xff")) return decode_jpeg(data, size);
  if (starts_with(data, size, "GIF87a") || starts_with(data, size, "GIF89a")) return decode_gif(data, size);
  if (size >= 12 && starts_with(data, size, "RIFF") && std::memcmp(data + 8, "WEBP", 4) == 0)
    return decode_webp(data, size);
  // Classic and big TIFF, either byte order.
  if (starts_with(data, size, "II*\0") || starts_with(data, size, "MM\0*") || starts_with(data, size, "II+\0") ||
      starts_with(data, size, "MM\0+"))
    return decode_tiff(data, size);
  if (starts_with(data, size, "v/1\x01")) return decode_exr(data, size);
  if (starts_with(data, size, "8BPS")) return decode_psd(data, size);
  if (starts_with(data, size, "BM")) return decode_bmp(data, size);
  // An icon directory (type 1) with at least one entry. Cursors (type 2) are left out: their
  // first bytes can also begin a true-colour TGA.
  if (size >= 6 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0 &&
      (data[4] | data[5]) != 0)
    return decode_ico(data, size);
  if (is_tga_name(name) && tga_header_plausible(data, size)) return decode_tga(data, size);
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
  if (size >= 10 && (starts_with(d, size, "GIF87a") || starts_with(d, size, "GIF89a"))) return le16(6) * le16(8);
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

std::optional<std::uint64_t> header_texels_of(const std::string& path) noexcept {
#ifdef _WIN32
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::vector<std::uint8_t> head(65536);
  const std::size_t n = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> head;
  try {
    head.resize(65536);
  } catch (...) {
    ::close(fd);
    return std::nullopt;
  }
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const std::size_t n = std::size_t(got);
#endif
  return header_texels(head.data(), n);
}

DecodeResult decode_memory(const std::uint8_t* data, std::size_t size, std::string_view name) noexcept {
  return dispatch(data, size, name);
}

DecodeResult decode_memory(const std::uint8_t* data, std::size_t size) noexcept {
  return dispatch(data, size, {});
}

DecodeResult decode(const std::string& path) noexcept {
  try {
    InputFile file;
    if (std::string err = file.open(path); !err.empty()) return decode_failure(std::move(err));
    // The file's bytes are ours to rearrange: a PNG's split image data is gathered in them.
    return dispatch(file.data(), file.size(), path, file.data());
  } catch (const std::bad_alloc&) {
    return decode_failure("out of memory");
  } catch (...) {
    return decode_failure("cannot read the file");
  }
}

namespace {

// A format's rows with the file's bytes they read, when the file was read whole first (JPEG);
// a PNG's rows read the file themselves.
class FileRows final : public ImageRows {
 public:
  FileRows(std::optional<InputFile> file, std::unique_ptr<FormatRows> rows, std::string path)
      : file_(std::move(file)), rows_(std::move(rows)), path_(std::move(path)) {}
  std::uint32_t width() const noexcept override { return rows_->width(); }
  std::uint32_t height() const noexcept override { return rows_->height(); }
  const std::uint8_t* next_row() noexcept override { return rows_->next_row(); }
  std::string error() const override { return rows_->error(); }
  // The rows only ever read the file's bytes, so they are still as read; without them the
  // file is read afresh.
  DecodeResult decode_whole() noexcept override {
    rows_.reset();
    if (!file_) return decode(path_);
    return dispatch(file_->data(), file_->size(), path_, file_->data());
  }

 private:
  std::optional<InputFile> file_;  // declared first: the rows read it until they are gone
  std::unique_ptr<FormatRows> rows_;
  std::string path_;
};

#ifndef _WIN32
// A PNG the fast road takes, as rows read straight from the file; null for any other file.
std::unique_ptr<FormatRows> png_rows_from_file(const std::string& path) {
  // Regular files only: a pipe or a device is opened once, by the whole read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::uint8_t sig[8];
  if (::pread(fd, sig, sizeof sig, 0) != ssize_t(sizeof sig) || !starts_with(sig, sizeof sig, "\x89PNG\r\n\x1a\n")) {
    ::close(fd);
    return nullptr;
  }
  return png_fast_file_rows(fd);
}
#endif

}  // namespace

OpenedImage open_image(const std::string& path, bool take_rows) noexcept {
  OpenedImage opened;
  try {
#ifndef _WIN32
    // A PNG is read as its rows are made; anything else, or a PNG the fast road declines, is
    // read whole first.
    if (take_rows) {
      if (std::unique_ptr<FormatRows> rows = png_rows_from_file(path)) {
        opened.rows = std::make_unique<FileRows>(std::nullopt, std::move(rows), path);
        return opened;
      }
    }
#endif
    InputFile file;
    if (std::string err = file.open(path); !err.empty()) {
      opened.whole = decode_failure(std::move(err));
      return opened;
    }
    std::unique_ptr<FormatRows> rows;
    if (take_rows && starts_with(file.data(), file.size(), "\xff\xd8\xff")) {
      std::string err;
      rows = jpeg_rows(file.data(), file.size(), err);
      if (!rows) {
        opened.whole = decode_failure(std::move(err));
        return opened;
      }
    }
    if (rows) {
      opened.rows = std::make_unique<FileRows>(std::move(file), std::move(rows), path);
      return opened;
    }
    opened.whole = dispatch(file.data(), file.size(), path, file.data());
  } catch (const std::bad_alloc&) {
    opened.rows.reset();
    opened.whole = decode_failure("out of memory");
  } catch (...) {
    opened.rows.reset();
    opened.whole = decode_failure("cannot read the file");
  }
  return opened;
}

}  // namespace conv
