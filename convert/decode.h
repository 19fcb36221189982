// Decoding any accepted image file into 8-bit straight-alpha RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "convert/files.h"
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
// taken on a ".tga" name with a plausible header. Only regular files are read, and only
// once their first bytes name a format. Never throws: a missing or unreadable file, a FIFO or
// device, an unknown format, a damaged file and an image over MAX_IMAGE_TEXELS all give an
// empty image and an error text.
DecodeResult decode(const std::string& path) noexcept;
// The same for a file already open, read from its start; name as for decode_memory below.
DecodeResult decode(InputFile& file, std::string_view name) noexcept;

// The same for a file already in memory.
DecodeResult decode_memory(const std::uint8_t* data, std::size_t size) noexcept;

// The same, with the file's name or path: TGA has no signature and is recognised only by a
// ".tga" extension on a plausible header.
DecodeResult decode_memory(const std::uint8_t* data, std::size_t size, std::string_view name) noexcept;

// The texels the header at the start of a file declares, for the common formats (PNG, JPEG,
// GIF, BMP, PSD); nothing when these bytes do not say. A guide to how much work a file is,
// never a check: the decoders read their headers themselves.
std::optional<std::uint64_t> header_texels(const std::uint8_t* data, std::size_t size) noexcept;
// The same from the first 64 KiB of an open file, read without moving its position.
std::optional<std::uint64_t> header_texels_of(InputFile& file) noexcept;

// The rows of an image as its decoder makes them, for a caller that takes them in order (the
// resampler) and so never needs the decoded image.
class ImageRows : public RowSource {
 public:
  // Once next_row gave null: why, the text decode() gives. Empty only from a decoder's own
  // rows that gave up part-way, where the whole decode must judge the file; the rows of
  // open_image never give up, they decode the file whole themselves and go on from there.
  virtual std::string error() const = 0;
};

// A file opened for resampling: as rows where the caller takes them and the decoder makes
// them one by one (JPEG; PNG as its stream is inflated), else decoded whole. name is the
// file's name or path, for TGA's extension.
struct OpenedImage {
  DecodeResult whole;  // the image or the error when rows is null
  std::unique_ptr<ImageRows> rows;
};
OpenedImage open_image(InputFile file, const std::string& name, bool take_rows) noexcept;
// The same, opening path first.
OpenedImage open_image(const std::string& path, bool take_rows) noexcept;

}  // namespace conv
