// File-name rules shared by the window's file intake and the command-line converter.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace conv {

// The accepted image extensions, lower case.
inline constexpr std::array<std::string_view, 12> EXTS = {".bmp", ".exr", ".gif", ".ico",  ".jpg",  ".png",
                                                          ".psd", ".tga", ".tif", ".jpeg", ".tiff", ".webp"};

// The last path component; on Windows both slashes separate components.
std::string_view file_name(std::string_view path) noexcept;
// The extension from the name's last dot, provided that dot is neither the first nor the
// last character of the name; otherwise empty. Letter case is kept.
std::string_view file_ext(std::string_view path) noexcept;
// The name without that extension (every other dot stays in the stem).
std::string_view file_stem(std::string_view path) noexcept;
// Whether the lower-cased extension is in EXTS.
bool is_accepted(std::string_view path) noexcept;
// The output file name: the stem followed by ".dds".
std::string dds_name(std::string_view path);

}  // namespace conv
