// The replacements on Windows (replace.h).
#include "guard/replace.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "guard/activate.h"
#include "guard/paths.h"
#include "guard/routing.h"
#include "guard/trash.h"

namespace guard {
namespace {

namespace fs = std::filesystem;

// Each call is first classified by route, which either leaves it to the system's own removal or
// trashes the entry on the spot. c_call and _safe_rmtree then run the direct removal, or turn the
// routing's outcome into errno or an error_code.
enum class Removal { file, dir, tree };

// What a call comes to: the system's own call, or the routing's outcome.
struct Routed {
  // Starts true, so each early return in route means the system's call; failure counts only once
  // this is false.
  bool direct = true;
  Status failure;
};

Routed route(const char* path, Removal kind) noexcept try {
  Routed r;
  if (path == nullptr || bypassing() || !_guard_active.load(std::memory_order_acquire)) return r;
  Bypass bypass;
  std::optional<Entry> entry = _locate(AT_FDCWD, path);
  if (!entry) return r;
  struct stat st {};
  if (_safe_lstat(*entry, st) != Lstat::ok) return r;
  if (_is_exempt(*entry, st)) return r;
  const bool is_dir = S_ISDIR(st.st_mode);
  if (entry->trailing_slash && !is_dir) return r;
  if (kind == Removal::file && is_dir) return r;
  // Emptiness is asked only of a directory, since the test before it short-circuits.
  if (kind == Removal::dir && (!is_dir || !_is_dir_empty(*entry))) return r;
  if (kind == Removal::tree && !is_dir) return r;
  r.direct = false;
  r.failure = _try_trash(*entry);
  return r;
} catch (...) {
  // An exception must not fall back to the direct call, which would delete the entry for good.
  return Routed{false, _error_from_exception()};
}

std::wstring wide(const char* path) {
  std::u16string out;
  if (!_utf8_to_utf16(path, out)) return {};
  return std::wstring(out.begin(), out.end());
}

template <class Direct>
int c_call(const char* path, Removal kind, Direct direct) noexcept {
  // Routing may disturb errno, so a successful trashing puts the caller's value back.
  const int caller_errno = errno;
  const Routed r = route(path, kind);
  if (r.direct) {
    Bypass bypass;
    if (path == nullptr) {
      errno = EINVAL;
      return -1;
    }
    const std::wstring w = wide(path);
    if (w.empty()) {
      // An empty result from a non-empty path means the conversion failed; "" itself gives ENOENT.
      errno = *path ? EILSEQ : ENOENT;
      return -1;
    }
    return direct(w.c_str());
  }
  if (r.failure) {
    errno = r.failure->errnum;
    return -1;
  }
  errno = caller_errno;
  return 0;
}

}  // namespace

int _safe_remove(const char* path) noexcept {
  return c_call(path, Removal::file, [](const wchar_t* w) { return ::_wremove(w); });
}

int _safe_rmdir(const char* path) noexcept {
  return c_call(path, Removal::dir, [](const wchar_t* w) { return ::_wrmdir(w); });
}

std::uintmax_t _safe_rmtree(const char* path, std::error_code& ec) noexcept {
  const Routed r = route(path, Removal::tree);
  if (!r.direct) {
    if (r.failure) {
      ec.assign(r.failure->errnum, std::generic_category());
      return static_cast<std::uintmax_t>(-1);
    }
    ec.clear();
    return 1;
  }
  Bypass bypass;
  try {
    if (path == nullptr) {
      ec = std::make_error_code(std::errc::invalid_argument);
      return static_cast<std::uintmax_t>(-1);
    }
    const std::string p(path);
    // The char8_t string makes fs::path read the bytes as UTF-8, not in the ANSI code page.
    return fs::remove_all(fs::path(std::u8string(p.begin(), p.end())), ec);
  } catch (...) {
    ec = std::make_error_code(std::errc::not_enough_memory);
    return static_cast<std::uintmax_t>(-1);
  }
}

}  // namespace guard
