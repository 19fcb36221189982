/*
 * Splits a size text at its single separator and converts both sides, storing the results only
 * when both are valid.
 */
#include "cli/size.h"

#include <charconv>

namespace cli {
namespace {

// from_chars stops at the first non-digit, so "64 " leaves end short of the text and fails;
// overflow sets ec.
bool positive_u32(std::string_view s, std::uint32_t& out) noexcept {
  // from_chars alone would take a leading '-' for a negative number.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return false;
  out = v;
  return true;
}

}  // namespace

bool parse_size(std::string_view text, std::uint32_t& width, std::uint32_t& height) noexcept {
  constexpr std::string_view TIMES = "\xC3\x97";  // U+00D7 in UTF-8
  std::size_t cut = std::string_view::npos, cut_len = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t len = 0;
    if (text[i] == 'x' || text[i] == 'X') {
      len = 1;
    } else if (text.substr(i, TIMES.size()) == TIMES) {
      len = TIMES.size();
    } else {
      continue;
    }
    if (cut != std::string_view::npos) return false;  // a third piece
    cut = i;
    cut_len = len;
    // The loop's own ++i adds the last step, so both bytes of U+00D7 are passed.
    i += len - 1;
  }
  if (cut == std::string_view::npos) return false;
  std::uint32_t w = 0, h = 0;
  // "64x32" has cut 2 and cut_len 1, giving "64" and "32"; "x32" fails on its empty first piece.
  if (!positive_u32(text.substr(0, cut), w) || !positive_u32(text.substr(cut + cut_len), h)) return false;
  width = w;
  height = h;
  return true;
}

}  // namespace cli
