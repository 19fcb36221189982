#include "convert/image.h"

#include <cstring>

namespace conv {

std::optional<std::size_t> rgba_bytes(std::uint64_t width, std::uint64_t height,
                                      std::uint64_t max_texels) noexcept {
  if (width == 0 || height == 0) return std::nullopt;
  // Both factors fit in 32 bits, so the product of the two cannot wrap in 64.
  if (width > 0xFFFFFFFFull || height > 0xFFFFFFFFull) return std::nullopt;
  const std::uint64_t texels = width * height;
  if (texels > max_texels || texels > SIZE_MAX / 4) return std::nullopt;
  return static_cast<std::size_t>(texels * 4);
}

std::optional<RgbaImage> RgbaImage::create(std::uint32_t width, std::uint32_t height,
                                           std::size_t capacity) noexcept {
  const auto bytes = rgba_bytes(width, height);
  if (!bytes) return std::nullopt;
  RgbaImage img;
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

std::optional<RgbaImage> RgbaImage::clone() const noexcept {
  auto img = create(width_, height_);
  if (img) std::memcpy(img->data(), data(), size_bytes());
  return img;
}

}  // namespace conv
