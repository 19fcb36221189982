#include "guard/activate.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/trash.h"

namespace guard {

constinit Forever<std::string> _SESSION_ID;
constinit bool _IN_SANDBOX = false;
constinit Forever<std::string> _HOOK_PATH;
constinit Forever<std::string> _SHIM_DIR;
constinit Forever<std::vector<std::string>> _os_tmp_dirs;
constinit std::atomic<bool> _guard_active{false};

namespace {

std::string_view env_value(const char* name) noexcept {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) end = s.size();
    parts.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

bool is_dir(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) noexcept {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The loader could open the library itself but not one that it needs: its message then
// begins with the missing library's name, not with the path it was asked to open.
bool is_missing_dependency(std::string_view message, std::string_view candidate) {
  constexpr std::string_view cannot_open = ": cannot open shared object file";
  const std::size_t at = message.find(cannot_open);
  return at != std::string_view::npos && message.substr(0, at) != candidate;
}

}  // namespace

// ---- Paths ---------------------------------------------------------------------------------

std::optional<std::string> _abspath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string full;
  if (path.front() != '/') {
    std::vector<char> cwd(PATH_MAX);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return std::nullopt;
      cwd.resize(cwd.size() * 2);
    }
    full = cwd.data();
    full += '/';
  }
  full += path;
  std::vector<std::string_view> kept;
  for (const std::string_view c : split(full, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const std::string_view c : kept) {
    out += '/';
    out += c;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> _path_for_compare(std::string_view path) noexcept try {
  const std::optional<std::string> abs = _abspath(path);
  if (!abs) return std::nullopt;
  // Component by component, as the kernel walks a path; a link's target (dangling or not) is
  // walked in its place. A part that does not exist, or a loop, ends the resolution there
  // and the rest stays as written.
  std::vector<std::string> todo;
  for (const std::string_view c : split(*abs, '/')) {
    if (!c.empty()) todo.emplace_back(c);
  }
  std::reverse(todo.begin(), todo.end());
  std::string done;
  int links = 0;
  bool resolving = true;
  while (!todo.empty()) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + c;
    struct stat st {};
    if (!resolving || ::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > 40) {
      resolving = resolving && ::lstat(next.c_str(), &st) == 0 && links <= 40;
      done = next;
      continue;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      done = next;
      resolving = false;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() == '/') done.clear();
    const std::vector<std::string_view> parts = split(target, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.emplace_back(*it);
    }
  }
  return done.empty() ? std::string("/") : done;
} catch (...) {
  return std::nullopt;
}

std::optional<std::string> _gettempdir() noexcept try {
  std::vector<std::string> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const std::string_view v = env_value(name); !v.empty()) candidates.emplace_back(v);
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

bool _is_usable_temp_root(std::string_view path) noexcept {
  const auto cf = _path_for_compare(path);
  // The root's parent is itself; a root there would exempt every entry of the system.
  return cf && *cf != "/" && is_dir(*cf);
}

std::vector<std::string> _build_os_tmp_dirs(std::string_view tempdir) {
  std::vector<std::string> roots;
  for (const std::string_view c : {tempdir, std::string_view("/tmp"), std::string_view("/private/tmp")}) {
    if (c.empty() || !_is_usable_temp_root(c)) continue;
    const auto cf = _path_for_compare(c);
    if (!cf) continue;
    bool seen = false;
    for (const std::string& r : roots) seen = seen || r == *cf;
    if (!seen) roots.push_back(*cf);
  }
  return roots;
}

bool _is_under_os_tmp_dir(std::string_view abs_path, const std::vector<std::string>& roots) noexcept {
  const auto target = _path_for_compare(abs_path);
  if (!target) return false;
  for (const std::string& root : roots) {
    // Strictly below, by whole components: /tmp/x and /tmp/..cache are, /tmp and /tmpdata/x
    // are not.
    if (target->size() > root.size() && target->compare(0, root.size(), root) == 0 &&
        (root.back() == '/' || (*target)[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool _is_under_os_tmp_dir(std::string_view abs_path) noexcept {
  return _is_under_os_tmp_dir(abs_path, *_os_tmp_dirs);
}

bool _is_package_installer_temp_dir(std::string_view abs_path) noexcept try {
  const auto target = _path_for_compare(abs_path);
  if (!target) return false;
  const std::vector<std::string_view> parts = split(*target, '/');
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

bool _is_exempt(std::string_view abs_path) noexcept {
  return _is_under_os_tmp_dir(abs_path) || _is_package_installer_temp_dir(abs_path);
}

Lstat _safe_lstat(const std::string& abs_path, struct stat& st) noexcept {
  if (::lstat(abs_path.c_str(), &st) == 0) return Lstat::ok;
  return errno == ENOENT ? Lstat::missing : Lstat::unreadable;
}

bool _is_dir_empty(const std::string& abs_path) noexcept {
  DIR* d = ::opendir(abs_path.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// ---- Activation ----------------------------------------------------------------------------

void _read_session() noexcept {
  const std::string_view own = env_value("VORNIKA_SESSION_ID");
  *_SESSION_ID = own.empty() ? env_value("PELLORA_SESSION_ID") : own;
  _IN_SANDBOX = env_value("VORNIKA_SAFE_DELETE_SANDBOX") == "1";
}

Status _chain_shadowed_hook(std::string_view search_path, std::string_view shim_dir,
                            std::string_view hook_name, std::string_view hook_path) noexcept try {
  if (hook_name.empty()) return std::nullopt;
  std::vector<std::string> dirs;
  bool skipped_own = false;
  for (const std::string_view entry : split(search_path, ':')) {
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
    if (_SESSION_ID->empty()) return false;

    if (hook_file != nullptr) {
      if (const auto abs = _abspath(hook_file)) {
        *_HOOK_PATH = *abs;
        // An absolute form always has a slash; the root's own file keeps "/" as its directory.
        const std::size_t slash = abs->rfind('/');
        *_SHIM_DIR = abs->substr(0, slash == 0 ? 1 : slash);
      }
    }
    const std::string_view hook_name =
        _HOOK_PATH->empty() ? std::string_view() : std::string_view(*_HOOK_PATH).substr(_HOOK_PATH->rfind('/') + 1);
#ifdef __APPLE__
    const char* search_var = "DYLD_LIBRARY_PATH";
#else
    const char* search_var = "LD_LIBRARY_PATH";
#endif
    if (Status err = _chain_shadowed_hook(env_value(search_var), *_SHIM_DIR, hook_name, *_HOOK_PATH)) {
      return stop(*err);
    }

    *_host = _this_host();
    if (Status err = _platform_init(platform_from_id(_host->system))) return stop(*err);

    *_report_path = env_value("VORNIKA_SAFE_DELETE_REPORT_PATH");

    const std::optional<std::string> tempdir = _gettempdir();
    if (!tempdir) return stop(Error{ENOENT, "no usable temporary-files directory"});
    *_os_tmp_dirs = _build_os_tmp_dirs(*tempdir);

    _trash_bin_available = TrashBin::undecided;
    _guard_active.store(true, std::memory_order_release);
    return true;
  } catch (...) {
    return stop(Error{ENOMEM, "out of memory"});
  }
}

}  // namespace guard
