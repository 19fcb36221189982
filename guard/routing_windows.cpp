// The routing's lookups of the machine on Windows (routing.h, fixed.h).
#include <windows.h>

#include <string>
#include <vector>

#include "guard/routing.h"
#include "guard/trash.h"

namespace guard {

Host _this_host() {
  // The native machine, not the one this program was built for: a 32-bit guard on a 64-bit
  // system still starts the 64-bit trash program.
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return {"win32", "AMD64"};
    case PROCESSOR_ARCHITECTURE_ARM64: return {"win32", "ARM64"};
    case PROCESSOR_ARCHITECTURE_INTEL: return {"win32", "x86"};
    case PROCESSOR_ARCHITECTURE_ARM: return {"win32", "ARM"};
    case PROCESSOR_ARCHITECTURE_IA64: return {"win32", "IA64"};
    default: return {"win32", "unknown"};
  }
}

std::vector<std::string> _child_environment(bool for_bulk_guard) {
  // The wide block, so that values outside the ANSI code page reach the child unchanged.
  // Nothing is preloaded on Windows, so nothing is taken out.
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    const std::size_t n = wcslen(e);
    const std::string entry = _utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(e), n));
    // The names are case-insensitive on Windows.
    if (for_bulk_guard && entry.size() >= 13 && _strnicmp(entry.c_str(), "NODE_OPTIONS=", 13) == 0) continue;
    env.push_back(entry);
  }
  FreeEnvironmentStringsW(block);
  // The runtime must not pick up options (preloaded scripts, flags) meant for other programs.
  if (for_bulk_guard) env.emplace_back("NODE_OPTIONS=");
  return env;
}

}  // namespace guard
