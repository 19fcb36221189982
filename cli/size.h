// The one reading of a size text, shared by the window's size entries and ddsconv's --size.
#pragma once

#include <cstdint>
#include <string_view>

namespace cli {

// "1024x1024" -> 1024, 1024. The separator is "x", "X" or the multiplication sign U+00D7;
// there are exactly two pieces, each a positive decimal whole number that fits in 32 bits
// (no sign, no spaces). Returns false, leaving width and height untouched, for anything else.
bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height) noexcept;

}  // namespace cli
