// The PNG decoders beside libspng, for the common 8-bit PNG: the whole image stream inflated
// at once with libdeflate and unfiltered in place (png_whole.cpp), or streamed as rows
// through ISA-L's inflate (png_rows.cpp), instead of libspng's scanline-by-scanline zlib
// inflate. Both walk the chunks as png_chunks.h does and unfilter as png_unfilter.h does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "convert/decode.h"
#include "convert/decode_formats.h"
#include "convert/files.h"

namespace conv {

// Decodes a PNG held in memory when it is 8-bit grey, grey + alpha, RGB or RGBA, not
// interlaced and without a tRNS chunk, and its image data is exactly one well-formed zlib
// stream in consecutive IDAT chunks followed by IEND. Everything before the first IDAT is
// read and checked by libspng itself, with the limits the libspng decoder uses.
//
// Returns nothing for every other file, damaged ones included: the caller then decodes it with
// libspng, which gives the same texels for every file accepted here, so the choice is never
// visible. Peak memory is the file and the image's buffer, which first receives the inflated
// stream (for RGBA one filter byte per row more than the texels); the compressed stream, when
// split over several IDAT chunks, is gathered into a buffer of its own size.
std::optional<DecodeResult> decode_png_whole(const std::uint8_t* data, std::size_t size) noexcept;

// The same for a file whose bytes the decoder may use: a stream split over several IDAT
// chunks is gathered inside the file's own bytes instead of a buffer of its size. When it
// declines, data is as it was, for libspng; when it decodes, data is left undefined.
std::optional<DecodeResult> decode_png_whole_in_place(std::uint8_t* data, std::size_t size) noexcept;

// The rows of a PNG the whole decode takes, made one by one as the stream is inflated, so that
// neither the gathered stream nor the image is ever held. Null when they decline the
// file from what precedes its image data. A fault found part-way (in the stream, a CRC, the
// chunks after the image data) stops the rows (next_row gives null): the file must then be
// decoded whole to learn libspng's verdict. data must outlive the rows.
std::unique_ptr<ImageRows> png_rows(const std::uint8_t* data, std::size_t size) noexcept;
// The same, read from the start of file through a small buffer while the rows are made, so
// that not even the file is held. file must outlive the rows; when they decline, its position
// is anywhere.
std::unique_ptr<ImageRows> png_file_rows(InputFile& file) noexcept;

// The libspng decoder alone: what decode_png falls back to when the decoders above decline, and
// the reference its tests and fuzz target compare with. Defined in decode_png.cpp.
DecodeResult decode_png_spng(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace conv
