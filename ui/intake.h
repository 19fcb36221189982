// File intake: which paths enter the list and what the drop area lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "convert/names.h"
#include "ui/tables.h"

namespace ui {

// The accepted extensions, lower case, shared with the command-line converter.
using conv::EXTS;

struct FileEntry {
  std::string path;      // the input path as received, cleaned
  std::string out_name;  // the input's stem followed by ".dds"
  bool operator==(const FileEntry&) const = default;
};

// Braces removed from both ends, then white space removed from both ends.
std::string clean_path(const std::string& raw);

// The list entry of a cleaned path: the path and its stem followed by ".dds".
FileEntry make_entry(const std::string& path);

// The lines of the drop area's hint for a non-empty list: every name when there are at most
// four, else the first three and the "more_files" line for the rest. fit, when given, shortens
// each name.
std::vector<std::string> hint_lines(const std::vector<FileEntry>& files, const std::string& lang,
                                    const std::function<std::string(const std::string&)>& fit = {});

// text, or when width(text) exceeds max_width, its first and last code points around "…"
// (U+2026): as many as fit, the start keeping one more for an odd count. Never splits a
// UTF-8 sequence; at worst only "…" is left.
std::string elide_middle(const std::string& text, int max_width, const std::function<int(const std::string&)>& width);

// tkdnd 2.6 on X11 decodes the percent escapes of dropped file URIs one byte per character,
// so a name sent as UTF-8 by a file manager arrives as one Latin-1 character per byte. When
// every character of text is below U+0100, at least one is above U+007F and those bytes form
// valid UTF-8, returns the UTF-8 reading of them; otherwise returns text unchanged.
std::string repair_byte_decoded(const std::string& text);

}  // namespace ui
