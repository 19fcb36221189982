// Binding the Windows and macOS system layers by name at activation.
#include "guard/trash_syslayer.h"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __APPLE__
#include <dlfcn.h>
#endif

namespace guard {

#ifdef _WIN32

namespace {

template <class Fn>
bool bind(HMODULE lib, const char* name, Fn& out) {
  FARPROC p = ::GetProcAddress(lib, name);
  if (!p) return false;
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
  return true;
}

Error bind_error(const std::string& what) {
  return Error{ENOSYS, "[safe-delete] cannot load " + what + " (error " + std::to_string(::GetLastError()) + ")"};
}

}  // namespace

Status _bind_windows_layer(WindowsSysLayer& layer) noexcept try {
  // Both libraries stay loaded for the life of the process.
  HMODULE kernel = ::LoadLibraryW(L"kernel32.dll");
  if (!kernel) return bind_error("kernel32.dll");
  HMODULE shell = ::LoadLibraryW(L"shell32.dll");
  if (!shell) return bind_error("shell32.dll");
  WindowsSysLayer l;
  if (!bind(kernel, "GetShortPathNameW", l.GetShortPathNameW)) return bind_error("GetShortPathNameW");
  if (!bind(kernel, "GetLastError", l.GetLastError)) return bind_error("GetLastError");
  if (!bind(kernel, "FormatMessageW", l.FormatMessageW)) return bind_error("FormatMessageW");
  if (!bind(shell, "SHFileOperationW", l.SHFileOperationW)) return bind_error("SHFileOperationW");
  layer = l;
  return std::nullopt;
} catch (...) {
  return Error{ENOMEM, "[safe-delete] out of memory"};
}

#else

Status _bind_windows_layer(WindowsSysLayer&) noexcept {
  return Error{ENOSYS, "[safe-delete] the Windows trash is not available on this system"};
}

#endif

#ifdef __APPLE__

namespace {

template <class Fn>
bool bind(void* lib, const char* name, Fn& out) {
  void* p = ::dlsym(lib, name);
  if (!p) return false;
  out = reinterpret_cast<Fn>(p);
  return true;
}

Error bind_error(const std::string& what) {
  const char* why = ::dlerror();
  return Error{ENOSYS, "[safe-delete] cannot load " + what + (why ? ": " + std::string(why) : "")};
}

}  // namespace

Status _bind_macos_layer(MacSysLayer& layer) noexcept try {
  // The system frameworks by their full install names, which the loader finds in its shared
  // cache. A bare "X.framework/X" would also be tried relative to the current directory,
  // where anyone could plant a library. Never closed.
  void* foundation = ::dlopen("/System/Library/Frameworks/Foundation.framework/Foundation", RTLD_LAZY | RTLD_LOCAL);
  if (!foundation) return bind_error("Foundation");
  void* core = ::dlopen("/System/Library/Frameworks/CoreServices.framework/CoreServices", RTLD_LAZY | RTLD_LOCAL);
  if (!core) return bind_error("CoreServices");
  MacSysLayer l;
  if (!bind(foundation, "GetMacOSStatusCommentString", l.GetMacOSStatusCommentString))
    return bind_error("GetMacOSStatusCommentString");
  if (!bind(core, "FSPathMakeRefWithOptions", l.FSPathMakeRefWithOptions))
    return bind_error("FSPathMakeRefWithOptions");
  if (!bind(core, "FSMoveObjectToTrashSync", l.FSMoveObjectToTrashSync)) return bind_error("FSMoveObjectToTrashSync");
  layer = l;
  return std::nullopt;
} catch (...) {
  return Error{ENOMEM, "[safe-delete] out of memory"};
}

#else

Status _bind_macos_layer(MacSysLayer&) noexcept {
  return Error{ENOSYS, "[safe-delete] the macOS trash is not available on this system"};
}

#endif

}  // namespace guard
