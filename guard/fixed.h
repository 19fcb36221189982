// The values the deletion guard fixes when it activates, in one place: activation writes
// them once, before the program's own code and threads run, and every other part of the
// guard only reads them. Tests set other values to act as another machine.
#pragma once

#include <string>
#include <vector>

#include "guard/common.h"

namespace guard {

// The machine as the routing sees it.
struct Host {
  // "win32" on Windows, elsewhere the system's name in lower case ("linux", "darwin").
  std::string system;
  // The machine type as the system reports it ("x86_64", "aarch64", "AMD64").
  std::string machine;
};
Host _this_host();

struct Fixed {
  // VORNIKA_SESSION_ID when non-empty, else PELLORA_SESSION_ID; read with or without a
  // session, and the guard activates only when it is non-empty.
  std::string _SESSION_ID;
  // VORNIKA_SAFE_DELETE_SANDBOX is exactly "1" (consulted on Windows only).
  bool _IN_SANDBOX = false;
  // The hook's own file as the loader names it, made absolute, and its directory.
  std::string _HOOK_PATH;
  std::string _SHIM_DIR;
  // VORNIKA_SAFE_DELETE_REPORT_PATH; empty: no report.
  std::string _report_path;
  // The temporary roots, each in compare form, first occurrence kept.
  std::vector<std::string> _os_tmp_dirs;
  Host _host;
};
extern constinit Forever<Fixed> _fixed;

}  // namespace guard
