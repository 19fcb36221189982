#include "guard/activate.h"

#include <errno.h>
#include <limits.h>
#ifndef _WIN32
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/routing.h"
#include "guard/trash.h"

namespace guard {

constinit Forever<Fixed> _fixed;
constinit std::atomic<bool> _guard_active{false};

namespace {

#ifdef _WIN32
bool is_dir(const std::string& path) noexcept { return _is_directory(path); }

// C:\ or \\server\share: the root of a file system, whose parent is itself.
bool is_root(std::string_view cf) noexcept {
  if (cf.size() >= 2 && cf.size() <= 3 && cf[1] == ':') return true;
  if (!cf.starts_with("\\\\")) return false;
  const std::size_t server_end = cf.find('\\', 2);
  return server_end == std::string_view::npos || cf.find('\\', server_end + 1) == std::string_view::npos;
}
#else
bool is_dir(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_root(std::string_view cf) noexcept { return cf == "/"; }

bool same_file(const std::string& a, const std::string& b) noexcept {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The loader could open the library itself but not one that it needs: its message then
// begins with the missing library's name, not with the path it was asked to open.
bool is_missing_dependency(std::string_view message, std::string_view candidate) {
  constexpr std::string_view cannot_open = ": cannot open shared object file";
  const std::size_t at = message.find(cannot_open);
  return at != std::string_view::npos && message.substr(0, at) != candidate;
}
#endif

}  // namespace

// ---- Temporary roots and exemptions -------------------------------------------------------

#ifndef _WIN32
std::optional<std::string> _gettempdir() noexcept try {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const std::string_view v = _env_value(name); !v.empty()) candidates.emplace_back(v);
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(dir);
  if (const auto cwd = _abspath(".")) candidates.push_back(*cwd);
  for (const std::string& c : candidates) {
    const auto abs = _abspath(c);
    if (abs && is_dir(*abs) && ::access(abs->c_str(), W_OK | X_OK) == 0) return abs;
  }
  return std::nullopt;
} catch (...) {
  return std::nullopt;
}
#endif

bool _is_usable_temp_root(std::string_view path) noexcept {
  const auto cf = _path_for_compare(path);
  // The root's parent is itself; a root there would exempt every entry of the system.
  return cf && !is_root(*cf) && is_dir(*cf);
}

std::vector<std::string> _build_os_tmp_dirs(std::string_view tempdir) {
  std::vector<std::string> roots;
#ifdef _WIN32
  for (const std::string_view c : {tempdir}) {
#else
  for (const std::string_view c : {tempdir, std::string_view("/tmp"), std::string_view("/private/tmp")}) {
#endif
    if (c.empty() || !_is_usable_temp_root(c)) continue;
    const auto cf = _path_for_compare(c);
    if (!cf) continue;
    bool seen = false;
    for (const std::string& r : roots) seen = seen || r == *cf;
    if (!seen) roots.push_back(*cf);
  }
  return roots;
}

namespace {

// The two exemption tests on a compare form.
bool under_roots(std::string_view target, const std::vector<std::string>& roots) noexcept {
  for (const std::string& root : roots) {
    // Strictly below, by whole components: /tmp/x and /tmp/..cache are, /tmp and /tmpdata/x
    // are not.
    if (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
        (root.back() == PATH_SEP || target[root.size()] == PATH_SEP)) {
      return true;
    }
  }
  return false;
}

bool installer_scratch(std::string_view target) noexcept try {
  const std::vector<std::string_view> parts = _split(target, PATH_SEP);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "site-packages" && parts[i] != "dist-packages") continue;
    // A package installer's backup of a package it replaces ("~name") and its probe of
    // whether it may write there.
    if (parts[i + 1].starts_with("~") || parts[i + 1].starts_with("accesstest_deleteme")) return true;
  }
  return false;
} catch (...) {
  return false;
}

}  // namespace

bool _is_under_os_tmp_dir(std::string_view abs_path, const std::vector<std::string>& roots) noexcept {
  const auto target = _path_for_compare(abs_path);
  return target && under_roots(*target, roots);
}

bool _is_under_os_tmp_dir(std::string_view abs_path) noexcept {
  return _is_under_os_tmp_dir(abs_path, _fixed->_os_tmp_dirs);
}

bool _is_package_installer_temp_dir(std::string_view abs_path) noexcept {
  const auto target = _path_for_compare(abs_path);
  return target && installer_scratch(*target);
}

bool _is_exempt(std::string_view abs_path) noexcept {
  const auto target = _path_for_compare(abs_path);
  return target && (under_roots(*target, _fixed->_os_tmp_dirs) || installer_scratch(*target));
}

bool _is_exempt(const Entry& e, const struct stat& st) noexcept {
#ifdef _WIN32
  // The entry's path is its absolute form, with every link in it still to resolve.
  (void)st;
  return _is_exempt(e.path);
#else
  // The directory part is already physical, so only a final link has anything to resolve.
  if (S_ISLNK(st.st_mode)) return _is_exempt(e.path);
  return under_roots(e.path, _fixed->_os_tmp_dirs) || installer_scratch(e.path);
#endif
}

// ---- Activation ----------------------------------------------------------------------------

void _read_session() noexcept {
  const std::string_view own = _env_value("VORNIKA_SESSION_ID");
  _fixed->_SESSION_ID = own.empty() ? _env_value("PELLORA_SESSION_ID") : own;
  _fixed->_IN_SANDBOX = _env_value("VORNIKA_SAFE_DELETE_SANDBOX") == "1";
}

#ifndef _WIN32
Status _chain_shadowed_hook(std::string_view search_path, std::string_view shim_dir, std::string_view hook_name,
                            std::string_view hook_path) noexcept try {
  if (hook_name.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  bool skipped_own = false;
  for (const std::string_view entry : _split(search_path, ':')) {
    // An empty entry would make the loader search the current directory, which is whatever
    // the guarded program was started in; a hook is never taken from there.
    if (entry.empty()) continue;
    const auto abs = _abspath(entry);
    if (!abs) continue;
    if (!skipped_own && *abs == shim_dir) {
      skipped_own = true;
      continue;
    }
    dirs.push_back(*abs);
  }
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + std::string(hook_name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!hook_path.empty() && same_file(candidate, std::string(hook_path))) continue;
    // Its constructors are its start-up code. The handle is kept for the life of the process.
    if (::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr) return std::nullopt;
    const char* why = ::dlerror();
    const std::string message = why ? why : candidate + ": cannot be loaded";
    if (is_missing_dependency(message, candidate)) {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::fflush(stderr);
      return std::nullopt;
    }
    return Error{ENOEXEC, message};
  }
  return std::nullopt;
} catch (...) {
  return Error{ENOMEM, "out of memory"};
}
#endif

bool _activate(const char* hook_file) noexcept {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return _guard_active.load();
  Bypass bypass;
  auto stop = [](const Error& e) {
    std::fprintf(stderr, "[safe-delete] the deletion guard is not active: %s\n", e.message.c_str());
    std::fflush(stderr);
    return false;
  };
  try {
    _read_session();
    if (_fixed->_SESSION_ID.empty()) return false;

    if (hook_file != nullptr) {
      if (const auto abs = _abspath(hook_file)) {
        _fixed->_HOOK_PATH = *abs;
        // An absolute form always has a slash; the root's own file keeps "/" as its directory.
        const std::size_t slash = abs->rfind(PATH_SEP);
#ifdef _WIN32
        // C:\x.exe keeps C:\ as its directory.
        _fixed->_SHIM_DIR = abs->substr(0, slash == 2 ? 3 : slash);
#else
        _fixed->_SHIM_DIR = abs->substr(0, slash == 0 ? 1 : slash);
#endif
      }
    }
#ifndef _WIN32
    // Windows has no start-up hook to chain to: the programs activate the guard themselves.
    const std::string_view hook_name =
        _fixed->_HOOK_PATH.empty() ? std::string_view()
                                   : std::string_view(_fixed->_HOOK_PATH).substr(_fixed->_HOOK_PATH.rfind('/') + 1);
#ifdef __APPLE__
    const char* search_var = "DYLD_LIBRARY_PATH";
#else
    const char* search_var = "LD_LIBRARY_PATH";
#endif
    if (Status err = _chain_shadowed_hook(_env_value(search_var), _fixed->_SHIM_DIR, hook_name, _fixed->_HOOK_PATH)) {
      return stop(*err);
    }
#endif

    _fixed->_host = _this_host();
    if (Status err = _platform_init(platform_from_id(_fixed->_host.system))) return stop(*err);

#ifdef _WIN32
    _fixed->_report_path = _env_utf8("VORNIKA_SAFE_DELETE_REPORT_PATH");
#else
    _fixed->_report_path = _env_value("VORNIKA_SAFE_DELETE_REPORT_PATH");
#endif

    const std::optional<std::string> tempdir = _gettempdir();
    if (!tempdir) return stop(Error{ENOENT, "no usable temporary-files directory"});
    _fixed->_os_tmp_dirs = _build_os_tmp_dirs(*tempdir);

    _trash_bin_available = TrashBin::undecided;
    _guard_active.store(true, std::memory_order_release);
    return true;
  } catch (...) {
    return stop(Error{ENOMEM, "out of memory"});
  }
}

}  // namespace guard
