// A child for the Windows process tests; what it does its first argument says:
//   args A B ...  each argument on its own line (UTF-8) on standard output
//   env NAME      NAME's value, or "<unset>", on standard error
//   exit N        exits with status N
//   flood N       N bytes on standard output and N on standard error
//   sleep MS      sleeps, then exits 0
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(std::size_t(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", utf8(argv[i]).c_str());
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    const wchar_t* v = _wgetenv(argv[2]);
    std::fprintf(stderr, "%s", v ? utf8(v).c_str() : "<unset>");
    return 0;
  }
  if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
  if (mode == L"flood" && argc > 2) {
    const std::string block(65536, 'x');
    for (long left = _wtol(argv[2]); left > 0; left -= long(block.size())) {
      const std::size_t n = left < long(block.size()) ? std::size_t(left) : block.size();
      std::fwrite(block.data(), 1, n, stdout);
      std::fwrite(block.data(), 1, n, stderr);
    }
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    Sleep(DWORD(_wtol(argv[2])));
    return 0;
  }
  return 101;
}
