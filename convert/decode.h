// Decoding any accepted image file into 8-bit straight-alpha RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert/image.h"

namespace conv {

// An image, or the text of the error that stopped the decoding.
struct DecodeResult {
  std::optional<RgbaImage> image;
  std::string error;
  explicit operator bool() const noexcept { return image.has_value(); }
};

// Decodes the file at path. The format is chosen by the file's magic bytes (PNG, JPEG,
// BMP, TIFF, WebP, GIF, ICO, PSD, EXR), not by its extension; only TGA, which has none, is
// taken on a ".tga" name with a plausible header. Never throws: a missing
// or unreadable file, an unknown format, a damaged file and an image over MAX_IMAGE_TEXELS
// all give an empty image and an error text.
DecodeResult decode(const std::string& path) noexcept;

// The same for a file already in memory.
DecodeResult decode_memory(const std::uint8_t* data, std::size_t size) noexcept;

// The same, with the file's name or path: TGA has no signature and is recognised only by a
// ".tga" extension on a plausible header.
DecodeResult decode_memory(const std::uint8_t* data, std::size_t size, std::string_view name) noexcept;

}  // namespace conv
