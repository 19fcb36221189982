/*
 * Finds data files relative to the running program and converts paths to and from UTF-8 text.
 * resource_path asks the platform for the executable, resource_path_for looks for a resource
 * directory near it, and the working directory serves when either step finds nothing.
 */
#include "ui/resource_path.h"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace ui {

std::filesystem::path utf8_path(const std::string& text) {
#ifdef _WIN32
  // A char8_t string is read as UTF-8, whereas a plain one would be read in the system's code
  // page.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}

std::string path_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
#else
  return p.string();
#endif
}

std::optional<std::filesystem::path> resource_dir_for(const std::filesystem::path& exe) {
  const std::filesystem::path dir = exe.parent_path();
  for (const std::filesystem::path& candidate : {dir / "resources", dir / ".." / "share" / "ddstool" / "resources"}) {
    std::error_code ec;
    // A failed check counts as absent. For /opt/t/bin/app the second candidate normalizes to
    // /opt/t/share/ddstool/resources.
    if (std::filesystem::is_directory(candidate, ec)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> program_path() {
#ifdef _WIN32
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A result equal to the buffer size means the name was cut off.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return std::filesystem::path(std::wstring(buf.data(), n));
#elif defined(__APPLE__)
  uint32_t size = 0;
  // With size 0 this call fails by design and stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::filesystem::path(buf.data());
#else
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

std::string resource_path(const std::string& name) { return resource_path_for(program_path(), name); }

std::string resource_path_for(const std::optional<std::filesystem::path>& exe, const std::string& name) {
  if (exe) {
    if (const auto dir = resource_dir_for(*exe)) return path_utf8(*dir / utf8_path(name));
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::absolute(std::filesystem::current_path(ec), ec);
  return path_utf8(cwd / utf8_path(name));
}

}  // namespace ui
