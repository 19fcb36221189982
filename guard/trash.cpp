// The choice of trash back-end, fixed at activation.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace guard {
namespace {

// Set once by _platform_init, before the process's own threads start; read-only afterwards.
bool g_ready = false;
// The initial value is never acted on: both _platform_trash overloads test g_ready first, and that
// is set only together with a chosen platform.
Platform g_platform = Platform::freedesktop;
WindowsSysLayer g_windows;
MacSysLayer g_macos;
// Not owned. The table is copied during _platform_init, so the pointer must stay valid until then,
// and changing the layer afterwards has no effect before the next set-up.
const WindowsSysLayer* g_windows_override = nullptr;
const MacSysLayer* g_macos_override = nullptr;

}  // namespace

// An errnum of 0 becomes EIO, so the result never carries the code for success. An empty path adds
// no suffix, and invalid UTF-8 in a path is replaced so that it cannot spoil the message.
Error _posix_error(int errnum, std::string_view path) {
  Error e;
  e.errnum = errnum != 0 ? errnum : EIO;
  e.message = std::strerror(e.errnum);
  if (!path.empty()) e.message += ": " + _utf8_decode_replace(path);
  return e;
}

// The match is exact and case-sensitive: "linux" and even "Win32" give freedesktop.
Platform platform_from_id(std::string_view id) noexcept {
  if (id == "darwin") return Platform::macos;
  if (id == "win32") return Platform::windows;
  return Platform::freedesktop;
}

void _install_windows_layer(const WindowsSysLayer* layer) noexcept { g_windows_override = layer; }
void _install_macos_layer(const MacSysLayer* layer) noexcept { g_macos_override = layer; }

Status _platform_init(Platform p) noexcept {
  // Cleared first, so a failed repeat call also switches off the back-end chosen earlier, whose
  // table may have been touched by the binding.
  g_ready = false;
  Status err;
  switch (p) {
    case Platform::freedesktop: err = _freedesktop_init(); break;
    case Platform::windows:
      if (g_windows_override)
        g_windows = *g_windows_override;
      else
        err = _bind_windows_layer(g_windows);
      break;
    case Platform::macos:
      if (g_macos_override)
        g_macos = *g_macos_override;
      else
        err = _bind_macos_layer(g_macos);
      break;
  }
  if (err) return err;
  g_platform = p;
  g_ready = true;
  return std::nullopt;
}

#ifdef _WIN32
// The freedesktop back-end needs POSIX file-system calls; on Windows only its pure pieces
// would make sense, and the platform never chooses it.
Status _freedesktop_init() noexcept {
  return Error{ENOSYS, "[safe-delete] the freedesktop trash is not available on this system"};
}
Status _freedesktop_trash(const Entry&) noexcept {
  return Error{ENOSYS, "[safe-delete] the freedesktop trash is not available on this system"};
}
#endif

// The function-level handler turns exceptions, such as a failed allocation while locating the
// entry, into a Status; escaping a noexcept function would end the process.
Status _platform_trash(const std::string& abs_path) noexcept try {
  if (!g_ready) return Error{EINVAL, "[safe-delete] the platform trash is not set up"};
  // A NUL would cut the path short in every system call below.
  if (abs_path.find('\0') != std::string::npos) return Error{EINVAL, "[safe-delete] path contains a NUL character"};
  switch (g_platform) {
    case Platform::windows: return _windows_trash(g_windows, abs_path);
    case Platform::macos: return _macos_trash(g_macos, abs_path);
    // Leaves the switch because this back-end needs a located entry, not a path string.
    case Platform::freedesktop: break;
  }
#ifdef _WIN32
  return Error{ENOSYS, "[safe-delete] the freedesktop trash is not available on this system"};
#else
  // Created before _locate so that the lookup runs under it as well as the move.
  Bypass bypass;
  std::optional<Entry> entry = _locate(AT_FDCWD, abs_path);
  if (!entry || entry->path.empty()) return _posix_error(ENOENT, abs_path);
  return _freedesktop_trash(*entry);
#endif
} catch (...) {
  return _error_from_exception();
}

Status _platform_trash(const Entry& entry) noexcept {
  if (!g_ready) return Error{EINVAL, "[safe-delete] the platform trash is not set up"};
  switch (g_platform) {
    case Platform::windows: return _windows_trash(g_windows, entry.path);
    case Platform::macos: return _macos_trash(g_macos, entry.path);
    case Platform::freedesktop: break;
  }
  return _freedesktop_trash(entry);
}

}  // namespace guard
