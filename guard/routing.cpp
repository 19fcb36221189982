#include "guard/routing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/process.h"
#include "guard/trash.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace guard {

constinit std::atomic<TrashBin> _trash_bin_available{TrashBin::undecided};
constinit std::chrono::milliseconds _bulk_guard_timeout = BULK_GUARD_TIMEOUT;
constinit std::chrono::milliseconds _trash_bin_timeout = TRASH_BIN_TIMEOUT;

namespace {

constexpr std::string_view BULK_ERROR = "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The wait in words, for the time-out messages: "10 seconds", "0.3 seconds".
std::string seconds_text(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g seconds", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string status_text(int status) { return "exit " + std::to_string(status); }

// A variable that names a path: read as UTF-8 on Windows, whose narrow environment is in the
// ANSI code page.
std::string env_path(const char* name) {
#ifdef _WIN32
  return _env_utf8(name);
#else
  return std::string(_env_value(name));
#endif
}

// A file given by path: the same text, the same file on disk, or (for a bare name that the
// loader looks up) the same file name.
bool names_hook(std::string_view entry, std::string_view hook_path) {
  if (entry.empty() || hook_path.empty()) return false;
  if (entry == hook_path) return true;
  const std::size_t slash = hook_path.rfind('/');
  const std::string_view hook_name = slash == std::string_view::npos ? hook_path : hook_path.substr(slash + 1);
  if (entry.find('/') == std::string_view::npos) return entry == hook_name;
#ifdef _WIN32
  // Nothing is preloaded on Windows, and its file identity is no inode number.
  return false;
#else
  struct stat a {
  }, b{};
  const std::string e(entry), h(hook_path);
  return ::stat(e.c_str(), &a) == 0 && ::stat(h.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

}  // namespace

#ifndef _WIN32
Host _this_host() {
  utsname u{};
  if (::uname(&u) != 0) return {"linux", ""};
  return {lower(u.sysname), u.machine};
}
#endif

// ---- Pure pieces ---------------------------------------------------------------------------

std::string _trash_bin_name(std::string_view system, std::string_view machine) {
  std::string arch = lower(machine);
  if (arch == "arm64" || arch == "aarch64") {
    arch = "arm64";
  } else if (arch == "x86_64" || arch == "amd64") {
    arch = "x64";
  }
  const std::string sys = lower(system);
  return sys + "-" + arch + (sys == "win32" ? ".exe" : "");
}

std::string _json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> _report_line(std::string_view abs_path, long long epoch_ms) {
  if (!_is_valid_utf8(abs_path)) return std::nullopt;
  return R"({"operation":"trash","runtime":"python","path":)" + _json_string(abs_path) + R"(,"timestamp":)" +
         std::to_string(epoch_ms) + "}\n";
}

std::optional<std::string> _sandbox_message(std::string_view abs_path) {
  if (!_is_valid_utf8(abs_path)) return std::nullopt;
  return R"([safe-delete][SAFE_DELETE_FAIL_CLOSED] {"target": )" + _json_string(abs_path) +
         R"(, "reason": "windows-sandbox-recycle-bin-unavailable"})";
}

std::string _strip_hook_entries(std::string_view list, std::string_view hook_path) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find_first_of(": ", pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(pos, end - pos);
    if (!entry.empty() && !names_hook(entry, hook_path)) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    pos = end + 1;
  }
  return out;
}

#ifndef _WIN32
std::vector<std::string> _child_environment(bool for_bulk_guard) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (for_bulk_guard && name == "NODE_OPTIONS") continue;
    if (eq != std::string_view::npos && (name == "LD_PRELOAD" || name == "DYLD_INSERT_LIBRARIES")) {
      // A helper that inherited the hook would be guarded by the very guard that called it.
      const std::string kept = _strip_hook_entries(entry.substr(eq + 1), _fixed->_HOOK_PATH);
      if (!kept.empty()) env.push_back(std::string(name) + "=" + kept);
      continue;
    }
    env.emplace_back(entry);
  }
  // The runtime must not pick up options (preloaded scripts, flags) meant for other programs.
  if (for_bulk_guard) env.emplace_back("NODE_OPTIONS=");
  return env;
}
#endif

// ---- The routing ---------------------------------------------------------------------------

[[noreturn]] void _exit_bulk_guard_control(std::string_view message) noexcept {
  {
    Bypass bypass;
    // What the program wrote to its own buffered streams is part of its output; _exit would
    // drop it. Flushing runs no handler that could delete.
    std::fflush(nullptr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  ::_exit(1);
}

void _check_bulk_delete_guard(const std::string& abs_path) noexcept {
  Bypass bypass;
  try {
    const std::string script = env_path("VORNIKA_SAFE_DELETE_BULK_GUARD");
    const std::string runtime = env_path("VORNIKA_NODE_BIN");
    if (_env_value("VORNIKA_SAFE_DELETE_BULK_STATE_DIR").empty() || _env_value("VORNIKA_TOOL_CALL_ID").empty()) {
      return;
    }
#ifdef _WIN32
    const bool script_file = _is_regular_file(script);
#else
    struct stat st {};
    const bool script_file = ::stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
    if (script.empty() || runtime.empty() || !script_file) {
      _exit_bulk_guard_control(std::string(BULK_ERROR) +
                               "msg=helper-unavailable guard=" + (script.empty() ? std::string("unset") : script));
    }

    Child child;
    ChildResult result;
    if (const std::error_code ec =
            child.start({runtime, script, "check", "--target", abs_path}, _child_environment(true))) {
      _exit_bulk_guard_control(std::string(BULK_ERROR) + "cannot run " + runtime + ": " + ec.message());
    }
    if (const std::error_code ec = child.wait(_bulk_guard_timeout, result)) {
      if (ec == std::errc::timed_out) {
        _exit_bulk_guard_control(std::string(BULK_ERROR) + "bulk guard timed out after " +
                                 seconds_text(_bulk_guard_timeout));
      }
      _exit_bulk_guard_control(std::string(BULK_ERROR) + "waiting for the bulk guard failed: " + ec.message());
    }
    if (!_is_valid_utf8(result.out) || !_is_valid_utf8(result.err)) {
      _exit_bulk_guard_control(std::string(BULK_ERROR) + "the bulk guard's output is not valid UTF-8 text");
    }
    if (result.status == 0) return;
    const std::string_view why = _trim(result.err);
    if (!why.empty()) _exit_bulk_guard_control(why);
    _exit_bulk_guard_control(std::string(BULK_ERROR) + status_text(result.status));
  } catch (...) {
    // Out of memory while asking: the deletion was not allowed, so it must not go on.
    _exit_bulk_guard_control("[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] out of memory");
  }
}

std::string _get_trash_bin() {
  std::string dir = env_path("BRISKEL_TRASH_DIR");
#ifdef _WIN32
  if (dir.empty()) dir = _fixed->_SHIM_DIR + "\\..\\briskel-trash";
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
#else
  if (dir.empty()) dir = _fixed->_SHIM_DIR + "/../briskel-trash";
  if (dir.back() != '/') dir += '/';
#endif
  return dir + _trash_bin_name(_fixed->_host.system, _fixed->_host.machine);
}

Status _try_trash_via_binary(const std::string& abs_path, bool& taken) noexcept {
  Bypass bypass;
  taken = false;
  if (_trash_bin_available.load() == TrashBin::unavailable) return std::nullopt;
  try {
    const std::string program = _get_trash_bin();
    Child child;
    ChildResult result;
    std::error_code ec = child.start({program, abs_path}, _child_environment(false));
    if (!ec) ec = child.wait(_trash_bin_timeout, result);
    if (ec == std::errc::no_such_file_or_directory) {
      _trash_bin_available = TrashBin::unavailable;
      return std::nullopt;
    }
    // Not permitted, or too slow: the platform trash takes this entry, and the program is
    // tried again next time.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted || ec == std::errc::timed_out) {
      return std::nullopt;
    }
    if (ec) return _posix_error(ec.value(), program);
    if (!_is_valid_utf8(result.out) || !_is_valid_utf8(result.err)) {
      _trash_bin_available = TrashBin::unavailable;
      return std::nullopt;
    }
    if (result.status == 0) {
      _trash_bin_available = TrashBin::available;
      taken = true;
      return std::nullopt;
    }
    const std::string_view why = _trim(result.err);
    return Error{EIO, "[safe-delete] 操作失败: " + (why.empty() ? status_text(result.status) : std::string(why))};
  } catch (...) {
    _trash_bin_available = TrashBin::unavailable;
    return std::nullopt;
  }
}

void _record_trash(const std::string& abs_path) noexcept {
  Bypass bypass;
  if (_fixed->_report_path.empty()) return;
#ifdef _WIN32
  // Binary: in text mode the runtime would write the line feed as CR LF.
  std::u16string wide;
  if (!_utf8_to_utf16(_fixed->_report_path, wide)) return;
  const int fd = ::_wopen(reinterpret_cast<const wchar_t*>(wide.c_str()), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
#else
  // Non-blocking: a FIFO without a reader refuses the open (ENXIO), and a full one the write,
  // instead of holding the deletion, and the program with it, for ever.
  const int fd =
      ::open(_fixed->_report_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
#endif
  if (fd < 0) return;
  try {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    if (const auto line = _report_line(abs_path, ms)) {
      // One write on an append-only descriptor: lines of other threads and processes land
      // before or after it, never inside. A short write is not completed, for the same reason.
#ifdef _WIN32
      ::_write(fd, line->data(), static_cast<unsigned>(line->size()));
#else
      while (::write(fd, line->data(), line->size()) < 0 && errno == EINTR) {
      }
#endif
    }
  } catch (...) {
  }
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

Status _try_trash(const std::string& abs_path) noexcept try {
  Bypass bypass;
  std::optional<Entry> entry = _locate(AT_FDCWD, abs_path);
  if (!entry || entry->path.empty()) return _posix_error(ENOENT, abs_path);
  return _try_trash(*entry);
} catch (...) {
  return _error_from_exception();
}

Status _try_trash(const Entry& entry) noexcept {
  Bypass bypass;
  const std::string& abs_path = entry.path;
  if (_fixed->_host.system == "win32" && _fixed->_IN_SANDBOX) {
    std::optional<std::string> message;
    try {
      message = _sandbox_message(abs_path);
    } catch (...) {
    }
    if (!message) return Error{EINVAL, "[safe-delete] the path is not valid UTF-8 text"};
    std::fprintf(stderr, "%s\n", message->c_str());
    std::fflush(stderr);
    return Error{EPERM, *message};
  }
  _check_bulk_delete_guard(abs_path);
  bool taken = false;
  if (Status err = _try_trash_via_binary(abs_path, taken)) return err;
  if (!taken) {
    if (Status err = _platform_trash(entry)) return err;
  }
  _record_trash(abs_path);
  return std::nullopt;
}

}  // namespace guard
