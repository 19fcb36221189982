/*
 * Takes file names apart as views into the caller's path, which must outlive them; the extension,
 * stem, acceptance test and output name all build on the last path component.
 */
#include "convert/names.h"

#include <algorithm>

namespace conv {

std::string_view file_name(std::string_view path) noexcept {
#ifdef _WIN32
  const auto cut = path.find_last_of("/\\");
#else
  const auto cut = path.find_last_of('/');
#endif
  // A trailing slash leaves an empty name: "a/b/" cuts at 3, and substr(4) is empty.
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string_view file_ext(std::string_view path) noexcept {
  const std::string_view name = file_name(path);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string_view file_stem(std::string_view path) noexcept {
  const std::string_view name = file_name(path);
  // "a.b.png" keeps 7 - 4 = 3 characters, "a.b"; "a." has no extension and stays whole.
  return name.substr(0, name.size() - file_ext(path).size());
}

bool is_accepted(std::string_view path) noexcept {
  std::string ext(file_ext(path));
  // Only ASCII A-Z changes, whatever the locale.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return std::find(EXTS.begin(), EXTS.end(), ext) != EXTS.end();
}

std::string dds_name(std::string_view path) { return std::string(file_stem(path)) + ".dds"; }

}  // namespace conv
