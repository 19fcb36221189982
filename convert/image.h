// Images of the conversion: a non-owning view and a move-only owning RGBA image, and the
// size checks and allocation that every decoder applies to the size its header declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "convert/buffer_pool.h"

namespace conv {

// The largest decoded image the converter takes on: 16384 x 16384 texels (1 GiB of RGBA).
// Larger files fail with a result instead of exhausting memory.
inline constexpr std::uint64_t MAX_IMAGE_TEXELS = 16384ull * 16384ull;

// Row-major 8-bit straight-alpha texels R,G,B,A, top row first, rows packed (pitch w*4).
struct ImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
};

// The byte size of a w x h RGBA image, or nothing when it overflows or exceeds the limit.
std::optional<std::size_t> rgba_bytes(std::uint64_t width, std::uint64_t height,
                                      std::uint64_t max_texels = MAX_IMAGE_TEXELS) noexcept;

// The rows of an image handed out top to bottom, each once: a decoder that makes them as it
// goes, so that the whole image never has to be held.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::uint32_t width() const noexcept = 0;
  virtual std::uint32_t height() const noexcept = 0;
  // The next row (width * 4 bytes of straight-alpha RGBA, valid until the next call), or null
  // once decoding has failed.
  virtual const std::uint8_t* next_row() noexcept = 0;
  // The same row written into out (width * 4 bytes); false once decoding has failed. The row
  // the last call wrote must stay as it is until this one returns: a decoder may read it as
  // the row above (PNG's filters do) rather than keep a copy of its own.
  virtual bool next_row_into(std::uint8_t* out) noexcept {
    const std::uint8_t* row = next_row();
    if (!row) return false;
    std::memcpy(out, row, std::size_t(width()) * 4);
    return true;
  }
};

class RgbaImage {
 public:
  RgbaImage() = default;
  // Uninitialised texels; nothing when the size is zero, over the limit, or memory is short.
  // The buffer holds at least capacity bytes when that is more than the texels need, room a
  // decoder may use for its own data before the texels go in.
  static std::optional<RgbaImage> create(std::uint32_t width, std::uint32_t height, std::size_t capacity = 0) noexcept;
  // All texels (0, 0, 0, 0).
  static std::optional<RgbaImage> zeroed(std::uint32_t width, std::uint32_t height) noexcept;

  RgbaImage(RgbaImage&&) noexcept = default;
  RgbaImage& operator=(RgbaImage&&) noexcept = default;
  RgbaImage(const RgbaImage&) = delete;
  RgbaImage& operator=(const RgbaImage&) = delete;

  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::size_t size_bytes() const noexcept { return std::size_t{width_} * height_ * 4; }
  std::uint8_t* data() noexcept { return pixels_.get(); }
  const std::uint8_t* data() const noexcept { return pixels_.get(); }
  std::uint8_t* row(std::uint32_t y) noexcept { return pixels_.get() + std::size_t{y} * width_ * 4; }
  const std::uint8_t* row(std::uint32_t y) const noexcept { return pixels_.get() + std::size_t{y} * width_ * 4; }
  ImageView view() const noexcept { return {width_, height_, pixels_.get()}; }
  std::optional<RgbaImage> clone() const noexcept;

 private:
  std::uint32_t width_ = 0, height_ = 0;
  Buffer pixels_;
};

// "image too large: 20000x20000 exceeds 16384x16384 texels".
std::string too_large_text(std::uint64_t width, std::uint64_t height);

// Allocates the decoded image once its header size is known, or says why not: a zero size,
// the size limit (checked before any allocation), or memory. capacity as for RgbaImage::create.
struct ImageOrError {
  std::optional<RgbaImage> image;
  std::string error;
};
// Why an image of this size from a header cannot be decoded, or empty when it can: the text
// allocate_image gives.
std::string image_size_error(std::uint64_t width, std::uint64_t height);
ImageOrError allocate_image(std::uint64_t width, std::uint64_t height, bool zero = false,
                            std::size_t capacity = 0) noexcept;

// Straight alpha from colour premultiplied by alpha, in place, 8-bit texels.
void unpremultiply_rgba8(std::uint8_t* pixels, std::size_t texels) noexcept;

}  // namespace conv
