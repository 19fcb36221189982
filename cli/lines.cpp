/*
 * Makes outside text fit on one output line, as plain text or as a quoted JSON string. Both public
 * functions walk the input with the same strict UTF-8 decoder, which returns a length and a code
 * point. A length of 0 marks a stray byte, which is escaped alone before the walk resumes at the
 * next one.
 */
#include "cli/lines.h"

#include <cstdint>

namespace cli {
namespace {

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there does not start one. Its code
// point goes to cp.
std::size_t utf8_at(std::string_view text, std::size_t i, std::uint32_t& cp) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t min = 0;
  // 0xC0 and 0xC1 are left out as they could only start overlong forms, and 0xF5 upwards would
  // exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // min catches the remaining overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_control(std::uint32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

constexpr char HEX[] = "0123456789abcdef";

void hex_byte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += HEX[b >> 4];
  out += HEX[b & 0xF];
}

}  // namespace

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    if (len == 0 || is_control(cp)) {
      const unsigned char b = static_cast<unsigned char>(text[i]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        // A C1 control takes two bytes and gets two escapes: U+0085 is C2 85 and becomes \xc2\x85.
        for (std::size_t k = 0; k < (len ? len : 1); ++k) hex_byte(out, "\\x", static_cast<unsigned char>(text[i + k]));
      }
      i += len ? len : 1;
      continue;
    }
    if (cp == '\\') out += '\\';
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_at(text, i, cp);
    if (len == 0) {
      // Bytes below 0x80 always decode, so the two digits run from 80 to ff and the result is a
      // low surrogate.
      hex_byte(out, "\\udc", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    // Advanced before the switch so that each continue there moves on; the copy below steps back
    // by len.
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (is_control(cp)) {
      // No control lies above U+009F, so one byte holds the whole code point.
      hex_byte(out, "\\u00", static_cast<unsigned char>(cp));
    } else {
      out.append(text.substr(i - len, len));
    }
  }
  out += '"';
  return out;
}

}  // namespace cli
