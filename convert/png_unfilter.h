// PNG's row filters reversed (ISO/IEC 15948 section 9, filter types 0-4) and unfiltered
// rows widened to RGBA, as libspng's SPNG_FMT_RGBA8 does; with SSE2 and SSSE3 where present.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conv::png {

// Reverses one row's filter from src into dst; prev is the row above, already unfiltered
// (zeros above the first row); bpp is the bytes of a texel. dst may be src itself or lie
// before it in the same buffer. False for an unknown filter type.
bool unfilter(std::uint8_t type, const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* prev, std::size_t len,
              unsigned bpp) noexcept;

// One unfiltered row of width texels with `channels` samples each, widened to RGBA the way
// SPNG_FMT_RGBA8 does: grey to R = G = B, missing alpha to 255.
void widen(const std::uint8_t* s, std::uint32_t width, unsigned channels, std::uint8_t* d) noexcept;

}  // namespace conv::png
