/*
 * Holds the string rules that turn raw path text into list entries and hint lines, with no window
 * state involved. Raw text goes through clean_path before make_entry pairs it with its output
 * name, and hint_lines then reads the finished entries. repair_byte_decoded runs code_points
 * twice: on the incoming text, then on the bytes rebuilt from it.
 */
#include "ui/intake.h"

#include <cctype>
#include <cstdint>

namespace ui {

std::string clean_path(const std::string& raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && (raw[b] == '{' || raw[b] == '}')) ++b;
  while (e > b && (raw[e - 1] == '{' || raw[e - 1] == '}')) --e;
  // The cast matters: std::isspace is undefined for negative values, which bytes of non-ASCII
  // names can be where char is signed.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (b < e && space(raw[b])) ++b;
  while (e > b && space(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

FileEntry make_entry(const std::string& path) { return {path, conv::dds_name(path)}; }

std::vector<std::string> hint_lines(const std::vector<FileEntry>& files, const std::string& lang) {
  std::vector<std::string> lines;
  // Six files give three names and a line with n = 3; four files give four names and no such line.
  const std::size_t shown = files.size() <= 4 ? files.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) lines.push_back(std::string(conv::file_name(files[i].path)));
  if (shown < files.size()) {
    lines.push_back(tr(lang, "more_files", {{"n", static_cast<long long>(files.size() - shown)}}));
  }
  return lines;
}

namespace {

// Decodes UTF-8 text into code points; false when it is not valid UTF-8.
bool code_points(const std::string& s, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t MIN_OF_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_OF_LEN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

}  // namespace

std::string repair_byte_decoded(const std::string& text) {
  std::vector<std::uint32_t> cps;
  if (!code_points(text, cps)) return text;
  std::string bytes;
  bool high = false;
  for (std::uint32_t cp : cps) {
    if (cp > 0xff) return text;
    high = high || cp > 0x7f;
    bytes.push_back(static_cast<char>(cp));
  }
  std::vector<std::uint32_t> check;
  // Pure ASCII reads the same either way, so it is returned without a second decoding.
  if (!high || !code_points(bytes, check)) return text;
  return bytes;
}

}  // namespace ui
