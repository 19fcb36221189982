// UTF-8 and UTF-16 conversions of the trash back-ends.
#include <cstdint>
#include <string>
#include <string_view>

#include "guard/trash.h"

namespace guard {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One step of the decoder: the code point at s[i] and the number of bytes it takes, or
// REPLACEMENT with the length of the maximal invalid subsequence (the Unicode Standard's
// "substitution of maximal subparts", which Python's and the WHATWG decoders follow).
struct Step {
  char32_t cp;
  // At least 1 even for invalid input, which is what keeps the callers' loops advancing.
  std::size_t len;
  bool valid;
};

// Precondition: i < s.size(), since s[i] is read unchecked. The lead byte fixes the length and the
// high bits; each continuation byte then adds six bits, so E2 82 AC goes 0x2, 0x82, 0x20AC.
Step decode_one(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  // Bounds for the second byte only, narrowed below for four lead bytes; later bytes take the full
  // 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (overlong forms of ASCII), or F5 and up.
    return {REPLACEMENT, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {REPLACEMENT, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted in k, so it is decoded afresh: E2 82 41 gives one U+FFFD
    // and then "A".
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {REPLACEMENT, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, true};
}

// Does not check cp: a surrogate would come out as three invalid bytes, so callers must replace it
// beforehand.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool _is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode_one(bytes, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::string _utf8_decode_replace(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = decode_one(bytes, i);
    if (st.valid)
      out.append(bytes.substr(i, st.len));
    else
      append_utf8(out, REPLACEMENT);
    i += st.len;
  }
  return out;
}

// Strict, unlike _utf8_decode_replace: the first invalid sequence ends it, and out is then left
// untouched because the text is built in r.
bool _utf8_to_utf16(std::string_view utf8, std::u16string& out) {
  std::u16string r;
  // Enough for any input: one to three bytes give one unit, four bytes give two.
  r.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Step st = decode_one(utf8, i);
    if (!st.valid) return false;
    if (st.cp >= 0x10000) {
      // U+1F600 leaves 0xF600, split into D83D and DE00.
      const char32_t v = st.cp - 0x10000;
      r += static_cast<char16_t>(0xD800 + (v >> 10));
      r += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      r += static_cast<char16_t>(st.cp);
    }
    i += st.len;
  }
  out = std::move(r);
  return true;
}

// Never refuses input, but is lossy: an unpaired surrogate becomes U+FFFD, so the result may not
// convert back to the same name.
std::string _utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      // The low surrogate was consumed with its high one.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, REPLACEMENT);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace guard
