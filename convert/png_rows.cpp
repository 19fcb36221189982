// The rows of the common PNG (png_decode.h), made one by one from a file read front to back:
// the chunks checked as the whole decode checks them (png_chunks.h), the image data inflated
// a few rows at a time with ISA-L's streaming inflate, each row unfiltered and widened
// (png_unfilter.h). Neither the file, nor the gathered stream, nor the image is ever held.
#include "convert/png_decode.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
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

  // False when these rows do not take the file.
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
    above_ = prev_.data();
    cur_.resize(l_.row_bytes);
    if (l_.channels != 4) texels_.resize(std::size_t(l_.ihdr.width) * 4);
    return true;
  }

  std::uint32_t width() const noexcept override { return l_.ihdr.width; }
  std::uint32_t height() const noexcept override { return l_.ihdr.height; }
  std::string error() const override { return {}; }  // libspng's to say

  const std::uint8_t* next_row() noexcept override {
    const std::uint8_t* row = unfilter_kept();
    if (!row || l_.channels == 4) return row;
    widen(row, l_.ihdr.width, l_.channels, texels_.data());
    return texels_.data();
  }

  // RGBA rows are unfiltered straight into out, and the caller's last row is the next one's
  // row above: no copy of the row is made on the way.
  bool next_row_into(std::uint8_t* out) noexcept override {
    if (l_.channels != 4) {
      const std::uint8_t* row = unfilter_kept();
      if (row) widen(row, l_.ihdr.width, l_.channels, out);
      return row != nullptr;
    }
    if (!unfilter_next(out)) return false;
    above_ = out;
    return true;
  }

 private:
  const std::uint8_t* fail() noexcept {
    failed_ = true;
    return nullptr;
  }

  // The next row unfiltered into the rows kept here, where it is the next one's row above.
  const std::uint8_t* unfilter_kept() noexcept {
    if (!unfilter_next(cur_.data())) return nullptr;
    std::swap(prev_, cur_);
    above_ = prev_.data();
    return above_;
  }

  // The next row's unfiltered samples into dst (not above_), the checks after the last row
  // included.
  bool unfilter_next(std::uint8_t* dst) noexcept {
    if (failed_ || y_ >= l_.ihdr.height) return fail();
    if (in_batch_ == batch_used_ && !refill()) return fail();
    const std::uint8_t* src = raw_.data() + batch_used_ * (l_.row_bytes + 1);
    ++batch_used_;
    if (!unfilter(src[0], src + 1, dst, above_, l_.row_bytes, l_.channels)) return fail();
    ++y_;
    if (y_ == l_.ihdr.height && !finished()) return fail();
    return true;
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
  std::uint8_t after_[8] = {};  // the header of the first chunk after the image data
  std::unique_ptr<inflate_state> state_;
  std::size_t batch_rows_ = 1, in_batch_ = 0, batch_used_ = 0;
  std::uint32_t y_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> raw_, prev_, cur_, texels_;
  // The last row made, unfiltered: in prev_, or where the caller had it written.
  const std::uint8_t* above_ = nullptr;
};

std::unique_ptr<ImageRows> rows_from(std::unique_ptr<Reader> in) {
  auto rows = std::make_unique<PngRows>(std::move(in));
  if (!rows->open()) return nullptr;
  return rows;
}

}  // namespace

std::unique_ptr<ImageRows> png_rows(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    return rows_from(std::make_unique<MemoryReader>(data, size));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<ImageRows> png_file_rows(InputFile& file) noexcept {
  try {
    if (!file.rewind()) return nullptr;
    return rows_from(std::make_unique<FileReader>(file));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace conv
