// A stand-in for the outside trash program on Windows: `win32-x64.exe PATH`. Every run appends
// its argument to FAKE_TRASH_LOG first; FAKE_TRASH_MODE chooses the rest:
//   move         move PATH into the folder FAKE_TRASH_STORE, exit 0
//   fail_silent  exit 3
// Built statically: the routing hands it the environment as it stands, DLL search path or not.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 64;
  const std::wstring path = argv[1];
  if (FILE* f = _wfopen(env(L"FAKE_TRASH_LOG").c_str(), L"ab")) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), int(path.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.c_str(), int(path.size()), utf8.data(), n, nullptr, nullptr);
    std::fprintf(f, "%s\n", utf8.c_str());
    std::fclose(f);
  }
  const std::wstring mode = env(L"FAKE_TRASH_MODE");
  if (mode == L"fail_silent") return 3;
  if (mode != L"move") return 65;
  const std::wstring store = env(L"FAKE_TRASH_STORE") + L"\\" + path.substr(path.find_last_of(L"\\/") + 1);
  if (!MoveFileExW(path.c_str(), store.c_str(), 0)) {
    std::fprintf(stderr, "move failed: %lu\n", GetLastError());
    return 5;
  }
  return 0;
}
