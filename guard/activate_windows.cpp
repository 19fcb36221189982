// Activation's lookups on Windows (activate.h).
#include <windows.h>

#include <string>

#include "guard/activate.h"
#include "guard/trash.h"

namespace guard {
namespace {

std::string narrow(const std::wstring& w) {
  return _utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace

std::optional<std::string> _gettempdir() noexcept try {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(DWORD(buf.size()), buf.data());
  // When the buffer is too small, GetTempPathW returns the size it needs, terminator included; on
  // success n leaves the terminator out.
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetTempPathW(DWORD(buf.size()), buf.data());
  }
  // Zero means failure; an n still too large means the path grew between the two calls.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  const std::optional<std::string> abs = _abspath(narrow(buf));
  if (!abs || !_is_directory(*abs)) return std::nullopt;
  return abs;
} catch (...) {
  return std::nullopt;
}

std::string _own_module_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    // A cut name returns n equal to the buffer size, so only a smaller n proves the path whole.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    // Cut short: the buffer was too small for a long path.
    if (buf.size() >= 32768) return {};
    // Doubling from 260 ends at 33280, the last size tried.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace guard
