// Paths as the deletion guard sees them on Windows (paths.h). The system walks a path itself
// and offers no descriptor of a directory to delete relative to, so an entry is named by its
// absolute form, and every question about it goes to the system under the long-path form, so
// that paths longer than MAX_PATH work as well.
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "guard/paths.h"
#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace guard {
namespace {

// Empty for text that is not UTF-8.
std::wstring wide(std::string_view utf8) {
  std::u16string out;
  if (!_utf8_to_utf16(utf8, out)) return {};
  return std::wstring(out.begin(), out.end());
}

std::string narrow(std::wstring_view w) {
  return _utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::wstring long_form(const std::wstring& absolute) {
  const std::u16string l =
      _long_path_form(std::u16string_view(reinterpret_cast<const char16_t*>(absolute.data()), absolute.size()));
  return std::wstring(l.begin(), l.end());
}

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the root of an absolute form: 3 for C:\, the whole \\server\share\ for a
// share; 0 when there is none.
std::size_t root_length(std::wstring_view p) {
  if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return 3;
  if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
    const std::size_t server_end = p.find(L'\\', 2);
    if (server_end == std::wstring_view::npos) return p.size();
    const std::size_t share_end = p.find(L'\\', server_end + 1);
    return share_end == std::wstring_view::npos ? p.size() : share_end + 1;
  }
  return 0;
}

// The system's final path of an existing entry, links followed, without the long-path prefix.
bool final_path(const std::wstring& absolute, std::wstring& out) {
  HANDLE h = CreateFileW(long_form(absolute).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return false;
  buf.resize(n);
  const std::u16string stripped =
      _strip_long_path_prefix(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size()));
  out.assign(stripped.begin(), stripped.end());
  while (out.size() > root_length(out) && out.back() == L'\\') out.pop_back();
  return true;
}

// Attributes of the entry itself (a final link not followed), or of what it points to.
bool attributes(const std::string& path, bool follow, DWORD& attrs, DWORD& code) {
  // The long-path form takes only the absolute form: no forward slash, no "..".
  const std::optional<std::string> abs = _abspath(path);
  const std::wstring w = abs ? wide(*abs) : std::wstring();
  if (w.empty()) {
    code = ERROR_INVALID_NAME;
    return false;
  }
  if (!follow) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(long_form(w).c_str(), GetFileExInfoStandard, &data)) {
      code = GetLastError();
      return false;
    }
    attrs = data.dwFileAttributes;
    return true;
  }
  HANDLE h = CreateFileW(long_form(w).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info);
  code = ok ? 0 : GetLastError();
  CloseHandle(h);
  attrs = info.dwFileAttributes;
  return ok;
}

Lstat lstat_of(const std::string& abs_path, struct stat& st) noexcept try {
  DWORD attrs = 0, code = 0;
  if (!attributes(abs_path, false, attrs, code))
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Lstat::missing : Lstat::unreadable;
  st = {};
  // A reparse point is the link itself, whatever it points to.
  st.st_mode = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? S_IFLNK
               : (attrs & FILE_ATTRIBUTE_DIRECTORY)   ? S_IFDIR
                                                      : S_IFREG;
  return Lstat::ok;
} catch (...) {
  return Lstat::unreadable;
}

}  // namespace

std::string _join(std::string_view dir, std::string_view name) {
  std::string r(dir);
  if (r.empty() || (r.back() != '\\' && r.back() != '/')) r += '\\';
  r += name;
  return r;
}

std::optional<std::string> _abspath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::wstring w = wide(path);
  if (w.empty()) return std::nullopt;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(w.c_str(), DWORD(buf.size()), buf.data(), nullptr);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFullPathNameW(w.c_str(), DWORD(buf.size()), buf.data(), nullptr);
  }
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  // Repeated separators are one, and a trailing one names nothing more.
  std::wstring out;
  for (const wchar_t c : buf) {
    if (c == L'\\' && !out.empty() && out.back() == L'\\' && out.size() > 1) continue;
    out += c;
  }
  while (out.size() > root_length(out) && out.back() == L'\\') out.pop_back();
  return narrow(out);
}

std::optional<std::string> _path_for_compare(std::string_view path) noexcept try {
  const std::optional<std::string> abs = _abspath(path);
  if (!abs) return std::nullopt;
  const std::wstring full = wide(*abs);
  // The longest part that exists is resolved by the system; the rest stays as written.
  std::wstring head = full, resolved;
  const std::size_t root = root_length(full);
  for (;;) {
    if (final_path(head, resolved)) {
      resolved += full.substr(head.size());
      break;
    }
    const std::size_t sep = head.rfind(L'\\');
    if (sep == std::wstring::npos || sep < root) {
      resolved = full;
      break;
    }
    head.resize(sep < root ? root : sep);
  }
  if (resolved.empty()) return std::nullopt;
  std::wstring folded(resolved.size(), L'\0');
  if (LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, resolved.data(), int(resolved.size()), folded.data(),
                   int(folded.size())) == 0)
    return std::nullopt;
  for (wchar_t& c : folded)
    if (c == L'/') c = L'\\';
  return narrow(folded);
} catch (...) {
  return std::nullopt;
}

std::optional<std::string> _fd_path(int dirfd) noexcept try {
  if (dirfd != AT_FDCWD) return std::nullopt;
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  const DWORD m = GetCurrentDirectoryW(n, buf.data());
  if (m == 0 || m >= n) return std::nullopt;
  buf.resize(m);
  return narrow(buf);
} catch (...) {
  return std::nullopt;
}

std::optional<Entry> _locate(int, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  Entry e;
  std::string_view p = path;
  while (p.size() > 1 && is_sep(p.back()) && !(p.size() == 3 && p[1] == ':')) {
    p.remove_suffix(1);
    e.trailing_slash = true;
  }
  const std::size_t sep = p.find_last_of("\\/");
  std::string_view name = sep == std::string_view::npos ? p : p.substr(sep + 1);
  // "C:name" is relative to the drive's current directory.
  if (sep == std::string_view::npos && name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::optional<std::string> abs = _abspath(p);
  if (!abs) return std::nullopt;
  const std::wstring wabs = wide(*abs);
  if (wabs.size() <= root_length(wabs)) return std::nullopt;
  e.dir = AT_FDCWD;
  e.path = *abs;
  e.name = abs->substr(abs->rfind('\\') + 1);
  return e;
}

Lstat _safe_lstat(Entry& e, struct stat& st) noexcept {
  e.st_known = false;
  const Lstat r = lstat_of(e.path, st);
  if (r == Lstat::ok) {
    e.st = st;
    e.st_known = true;
  }
  return r;
}

Lstat _safe_lstat(const std::string& abs_path, struct stat& st) noexcept { return lstat_of(abs_path, st); }

bool _entry_stat(const Entry& e, struct stat& st) noexcept {
  if (e.st_known) {
    st = e.st;
    return true;
  }
  return lstat_of(e.path, st) == Lstat::ok;
}

bool _is_dir_empty(const std::string& abs_path) noexcept try {
  DWORD attrs = 0, code = 0;
  // A link to a directory is not listed through: it is no directory of its own.
  if (!attributes(abs_path, false, attrs, code) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((long_form(wide(_abspath(abs_path).value_or(abs_path))) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::wstring_view n(found.cFileName);
    if (n != L"." && n != L"..") empty = false;
  } while (empty && FindNextFileW(h, &found));
  const bool listed = !empty || GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(h);
  return empty && listed;
} catch (...) {
  return false;
}

bool _is_dir_empty(const Entry& e) noexcept { return _is_dir_empty(e.path); }

bool _is_directory(const std::string& path) noexcept try {
  DWORD attrs = 0, code = 0;
  return attributes(path, true, attrs, code) && (attrs & FILE_ATTRIBUTE_DIRECTORY);
} catch (...) {
  return false;
}

bool _is_regular_file(const std::string& path) noexcept try {
  DWORD attrs = 0, code = 0;
  return attributes(path, true, attrs, code) && !(attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_DEVICE);
} catch (...) {
  return false;
}

std::string _env_utf8(const char* name) {
  const std::wstring wname = wide(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  const DWORD m = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (m == 0 || m >= n) return {};
  buf.resize(m);
  return narrow(buf);
}

}  // namespace guard
