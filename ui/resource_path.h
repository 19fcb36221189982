// Where the program's data files (the window icon) live at run time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ui {

// A UTF-8 text as a path, whatever the platform's native path encoding.
std::filesystem::path utf8_path(const std::string& text);
std::string path_utf8(const std::filesystem::path& p);

// The resource directory for a program at exe: "resources" beside it (the build tree, where
// the build copies it), else "../share/ddstool/resources" from its directory (the installed
// layout). Nothing when neither exists.
std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& exe);

// The running program's own file, when the platform tells it.
std::optional<std::filesystem::path> program_path();

// name inside the resource directory of the program at exe, or, when it has none (or exe is
// unknown), inside the absolute current working directory.
std::string resource_path_for(const std::optional<std::filesystem::path>& exe, const std::string& name);
// The same for the running program.
std::string resource_path(const std::string& name);

}  // namespace ui
