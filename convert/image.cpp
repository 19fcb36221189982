/*
 * Sizes, allocates and copies RGBA images, and converts premultiplied colour to straight alpha.
 * Dimensions stay 64-bit until rgba_bytes has accepted them, and only then are they narrowed and a
 * buffer requested. Both allocate_image and RgbaImage::create go through that check, the first to
 * name the reason for a refusal, the second to get the byte count.
 */
#include "convert/image.h"

#include <cstring>
#include <string>

namespace conv {

namespace {

// The side of the square MAX_IMAGE_TEXELS describes, for messages.
constexpr std::uint64_t limit_side() {
  // Integer square root rounded down, worked out at compile time; for 16384 * 16384 it stops at
  // 16384.
  std::uint64_t s = 1;
  while ((s + 1) * (s + 1) <= MAX_IMAGE_TEXELS) ++s;
  return s;
}
constexpr std::uint64_t LIMIT_SIDE = limit_side();

}  // namespace

std::optional<std::size_t> rgba_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t max_texels) noexcept {
  if (width == 0 || height == 0) return std::nullopt;
  // Both factors fit in 32 bits, so the product of the two cannot wrap in 64.
  if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull) return std::nullopt;
  const std::uint64_t texels = width * height;
  // Dividing SIZE_MAX keeps the later multiplication by 4 within size_t, which matters for a
  // larger max_texels where size_t has 32 bits.
  if (texels > max_texels || texels > SIZE_MAX / 4) return std::nullopt;
  return static_cast<std::size_t>(texels * 4);
}

std::optional<RgbaImage> RgbaImage::create(std::uint32_t width, std::uint32_t height, std::size_t capacity) noexcept {
  const auto bytes = rgba_bytes(width, height);
  if (!bytes) return std::nullopt;
  RgbaImage img;
  // capacity only enlarges the buffer; size_bytes() still follows from width and height.
  img.pixels_ = allocate_buffer(*bytes > capacity ? *bytes : capacity);
  if (!img.pixels_) return std::nullopt;
  img.width_ = width;
  img.height_ = height;
  return img;
}

std::optional<RgbaImage> RgbaImage::zeroed(std::uint32_t width, std::uint32_t height) noexcept {
  auto img = create(width, height);
  if (img) std::memset(img->data(), 0, img->size_bytes());
  return img;
}

// An empty image yields nothing, since create refuses a zero size.
std::optional<RgbaImage> RgbaImage::clone() const noexcept {
  auto img = create(width_, height_);
  if (img) std::memcpy(img->data(), data(), size_bytes());
  return img;
}

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
  const std::string side = std::to_string(LIMIT_SIDE);
  return "image too large: " + std::to_string(width) + "x" + std::to_string(height) + " exceeds " + side + "x" + side +
         " texels";
}

std::string image_size_error(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    return "image has no texels (" + std::to_string(width) + "x" + std::to_string(height) + ")";
  if (!rgba_bytes(width, height)) return too_large_text(width, height);
  return {};
}

// Exactly one of image and error is set on return. capacity has no effect when zero is true.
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
    // Alpha 0 would divide by zero, and 255 leaves colours unchanged.
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128. A
      // colour above its alpha, such as 120 at 100, gives 306 and is clamped to 255.
      const unsigned v = (p[c] * 255u + a / 2) / a;
      p[c] = std::uint8_t(v > 255 ? 255 : v);
    }
  }
}

}  // namespace conv
