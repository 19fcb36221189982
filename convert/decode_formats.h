// The per-format adaptors behind decode(), and the helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "convert/decode.h"

namespace conv {

// Each adaptor decodes one complete file held in memory into 8-bit straight-alpha RGBA.
// The caller has already matched the format's signature; adaptors still treat every byte
// as hostile. Errors carry the format's name first ("PNG: ..."), except the size limit's.
//
// PNG: every PNG the converter reads, ICO entries included, passes through here.
DecodeResult decode_png(const std::uint8_t* data, std::size_t size) noexcept;
// The same for a file in a buffer of the caller's that the decoder may rearrange as it goes
// (decode() reads every file into one); its bytes are undefined afterwards.
DecodeResult decode_png_in_place(std::uint8_t* data, std::size_t size) noexcept;
DecodeResult decode_jpeg(const std::uint8_t* data, std::size_t size) noexcept;
// A JPEG's rows one by one, or null and the reason in error. data must outlive the rows;
// their error() is final, the text decode_jpeg gives.
std::unique_ptr<ImageRows> jpeg_rows(const std::uint8_t* data, std::size_t size, std::string& error) noexcept;
DecodeResult decode_webp(const std::uint8_t* data, std::size_t size) noexcept;
DecodeResult decode_tiff(const std::uint8_t* data, std::size_t size) noexcept;
DecodeResult decode_gif(const std::uint8_t* data, std::size_t size) noexcept;
// name, the file's, is what the library's messages call it.
DecodeResult decode_exr(const std::uint8_t* data, std::size_t size, std::string_view name = {}) noexcept;
DecodeResult decode_bmp(const std::uint8_t* data, std::size_t size) noexcept;
DecodeResult decode_tga(const std::uint8_t* data, std::size_t size) noexcept;
DecodeResult decode_psd(const std::uint8_t* data, std::size_t size) noexcept;
DecodeResult decode_ico(const std::uint8_t* data, std::size_t size) noexcept;

// Whether the 18-byte TGA header at data is plausible: TGA has no signature, so this guards
// the extension-based choice against files that merely carry the name.
bool tga_header_plausible(const std::uint8_t* data, std::size_t size) noexcept;

inline DecodeResult decode_failure(std::string error) {
  DecodeResult r;
  r.error = std::move(error);
  return r;
}
inline DecodeResult decode_success(std::optional<RgbaImage> image) {
  DecodeResult r;
  r.image = std::move(image);
  return r;
}

}  // namespace conv
