// The start-up hook: the deletion calls of the C and C++ libraries, interposed. A process
// that preloads this library, or is linked with it ahead of the C library, reaches these
// definitions first; each one takes its decision and hands every call that it does not take
// to the next definition (dlsym(RTLD_NEXT)), i.e. the library's own.
//
// Replaced, with the role each one plays:
//   unlink, unlinkat(fd, p, 0)           file removal: a directory is left to the library
//   rmdir, unlinkat(fd, p, AT_REMOVEDIR) empty-directory removal
//   remove                               file removal, or for a directory the empty-directory
//                                        removal (C's remove deletes empty directories too)
//   std::filesystem::remove_all (both)   tree removal (_safe_rmtree); a non-directory takes the
//                                        file removal, since the library would delete it
//   std::filesystem::remove (both)       path-object removals (_safe_path_remove); the
//                                        error_code overload is the missing-ok form
//   syscall(io_uring_setup)              refused inside a session (see syscall below); every
//                                        other number goes to the library's own syscall
// unlinkat counts a relative path from its directory descriptor, as the kernel does. The C++
// symbols are those of libstdc++'s new-ABI path type (std::filesystem::__cxx11::path).
//
// This file is built with -fno-delete-null-pointer-checks: the C library declares the path
// arguments non-null, and the null check below must stay so that a null path reaches the
// library's own function and its EFAULT.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "guard/activate.h"
#include "guard/common.h"
#include "guard/paths.h"
#include "guard/routing.h"

namespace fs = std::filesystem;

namespace guard {
namespace {

// ---- The kept unguarded operations ---------------------------------------------------------

// Bound once, from the constructor or from whichever wrapper runs first: another library's
// constructor may delete before ours has run.
using CPathCall = int (*)(const char*);
using CAtCall = int (*)(int, const char*, int);
using TreeCall = std::uintmax_t (*)(const fs::path&);
using TreeCallEc = std::uintmax_t (*)(const fs::path&, std::error_code&);
using PathCall = bool (*)(const fs::path&);
using PathCallEc = bool (*)(const fs::path&, std::error_code&) noexcept;
using SyscallCall = long (*)(long, ...);

constinit CPathCall _orig_unlink = nullptr;
constinit CPathCall _orig_remove = nullptr;
constinit CPathCall _orig_rmdir = nullptr;
constinit CAtCall _orig_unlinkat = nullptr;
// std::filesystem::remove_all, the tree removal, and its error_code overload.
constinit TreeCall _orig_rmtree = nullptr;
constinit TreeCallEc _orig_rmtree_ec = nullptr;
// std::filesystem::remove, both the path object's file removal and its directory removal.
constinit PathCall _orig_path_remove = nullptr;
constinit PathCallEc _orig_path_remove_ec = nullptr;
constinit SyscallCall _orig_syscall = nullptr;

constexpr const char* REMOVE_ALL = "_ZNSt10filesystem10remove_allERKNS_7__cxx114pathE";
constexpr const char* REMOVE_ALL_EC = "_ZNSt10filesystem10remove_allERKNS_7__cxx114pathERSt10error_code";
constexpr const char* PATH_REMOVE = "_ZNSt10filesystem6removeERKNS_7__cxx114pathE";
constexpr const char* PATH_REMOVE_EC = "_ZNSt10filesystem6removeERKNS_7__cxx114pathERSt10error_code";

pthread_once_t orig_once = PTHREAD_ONCE_INIT;

template <class F>
void bind(F& slot, const char* name) noexcept {
  slot = reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void bind_all() noexcept {
  bind(_orig_unlink, "unlink");
  bind(_orig_remove, "remove");
  bind(_orig_rmdir, "rmdir");
  bind(_orig_unlinkat, "unlinkat");
  bind(_orig_rmtree, REMOVE_ALL);
  bind(_orig_rmtree_ec, REMOVE_ALL_EC);
  bind(_orig_path_remove, PATH_REMOVE);
  bind(_orig_path_remove_ec, PATH_REMOVE_EC);
  bind(_orig_syscall, "syscall");
}

void bind_originals() noexcept { ::pthread_once(&orig_once, bind_all); }

[[noreturn]] void missing_original(const char* name) noexcept {
  std::fprintf(stderr, "[safe-delete] the system's %s cannot be found\n", name);
  std::abort();
}

int orig_unlink(const char* p) noexcept {
  if (!_orig_unlink) missing_original("unlink");
  return _orig_unlink(p);
}
int orig_remove(const char* p) noexcept {
  if (!_orig_remove) missing_original("remove");
  return _orig_remove(p);
}
int orig_rmdir(const char* p) noexcept {
  if (!_orig_rmdir) missing_original("rmdir");
  return _orig_rmdir(p);
}
int orig_unlinkat(int fd, const char* p, int flags) noexcept {
  if (!_orig_unlinkat) missing_original("unlinkat");
  return _orig_unlinkat(fd, p, flags);
}

// ---- Decisions -----------------------------------------------------------------------------

// What a replaced call asks for.
enum class Removal {
  file,  // unlink, unlinkat without AT_REMOVEDIR: a directory is not taken
  dir,   // rmdir, unlinkat with AT_REMOVEDIR: only an empty directory is taken
  any,   // C remove and std::filesystem::remove: a directory as by dir, the rest as by file
  tree,  // std::filesystem::remove_all: a directory with its contents, or any other entry
};

struct Decision {
  enum What { direct, missing, trash, error } what = direct;
  std::optional<Entry> entry;  // for trash
  int errnum = 0;              // for error
};

bool active() noexcept { return !bypassing() && _guard_active.load(std::memory_order_acquire); }

// Runs on the caller's thread inside a Bypass. Each step that cannot take the call leaves it
// to the library's own function, which then reports its own errors. dirfd is the directory
// a relative path counts from (AT_FDCWD: the current directory).
Decision decide(int dirfd, std::string_view path, Removal kind) noexcept try {
  Decision d;
  // The entry the kernel would remove: the directory part resolved physically, the last
  // component as written. Where there is none (an empty path, ".", a missing directory
  // part), the library's own function reports the kernel's error.
  std::optional<Entry> entry = _locate(dirfd, path);
  if (!entry) return d;
  struct stat st {};
  switch (_safe_lstat(*entry, st)) {
    case Lstat::missing: d.what = Decision::missing; return d;
    case Lstat::unreadable: return d;
    case Lstat::ok: break;
  }
  if (entry->path.empty()) {
    // An existing entry whose place cannot be told: deleting it directly could delete
    // anything, so the call fails as the lookup of its directory did.
    d.what = Decision::error;
    d.errnum = EACCES;
    return d;
  }
  if (_is_exempt(*entry, st)) return d;
  // By the entry's own metadata: a symbolic link, even to a directory, is no directory.
  const bool is_dir = S_ISDIR(st.st_mode);
  // "name/" can only mean a directory; the kernel refuses it for anything else.
  if (entry->trailing_slash && !is_dir) return d;
  if (kind == Removal::any) kind = is_dir ? Removal::dir : Removal::file;
  if (kind == Removal::file && is_dir) return d;
  if (kind == Removal::dir && (!is_dir || !_is_dir_empty(*entry))) return d;
  d.what = Decision::trash;
  d.entry = std::move(entry);
  return d;
} catch (...) {
  Decision d;
  d.what = Decision::error;
  d.errnum = ENOMEM;
  return d;
}

// Where a guarded call ended.
struct Routed {
  enum What { direct, missing, trashed, failed } what = direct;
  Error error;  // for failed
};

// The decision and, for the trash route, the routing's outcome.
Routed guarded(int dirfd, std::string_view path, Removal kind) noexcept {
  Bypass bypass;
  Decision d = decide(dirfd, path, kind);
  switch (d.what) {
    case Decision::direct: return {};
    case Decision::missing: return {Routed::missing, {}};
    case Decision::error: return {Routed::failed, Error{d.errnum, std::strerror(d.errnum)}};
    case Decision::trash: break;
  }
  if (Status err = _try_trash(*d.entry)) return {Routed::failed, std::move(*err)};
  return {Routed::trashed, {}};
}
Routed guarded(std::string_view path, Removal kind) noexcept { return guarded(AT_FDCWD, path, kind); }

// A C call: the library's own result on the direct routes, 0 once trashed (errno as the
// caller had it), -1 with the routing's errno when it failed.
template <class Direct>
int c_call(int dirfd, const char* path, Removal kind, Direct direct) noexcept {
  bind_originals();
  if (!active() || path == nullptr) return direct();
  const int caller_errno = errno;
  const Routed r = guarded(dirfd, path, kind);
  switch (r.what) {
    case Routed::direct:
    case Routed::missing: {
      Bypass bypass;
      return direct();
    }
    case Routed::failed: errno = r.error.errnum; return -1;
    case Routed::trashed: break;
  }
  errno = caller_errno;
  return 0;
}

std::error_code to_code(const Error& e) { return {e.errnum, std::generic_category()}; }

}  // namespace

// ---- The replacements ----------------------------------------------------------------------

// std::filesystem::remove_all(const path&): throws filesystem_error where the routing fails.
std::uintmax_t _safe_rmtree(const fs::path& p) __asm__("_ZNSt10filesystem10remove_allERKNS_7__cxx114pathE");
std::uintmax_t _safe_rmtree_ec(const fs::path& p, std::error_code& ec) noexcept
    __asm__("_ZNSt10filesystem10remove_allERKNS_7__cxx114pathERSt10error_code");
// std::filesystem::remove(const path&): a directory takes the directory removal, anything
// else the file removal. The error_code overload is the missing-ok form.
bool _safe_path_remove(const fs::path& p) __asm__("_ZNSt10filesystem6removeERKNS_7__cxx114pathE");
bool _safe_path_remove_ec(const fs::path& p, std::error_code& ec) noexcept
    __asm__("_ZNSt10filesystem6removeERKNS_7__cxx114pathERSt10error_code");

// The library's tree removal runs inside a Bypass on the direct routes: it deletes through
// remove, rmdir and unlinkat, and an exempt tree is exempt all the way down.
std::uintmax_t _safe_rmtree(const fs::path& p) {
  bind_originals();
  if (!_orig_rmtree) missing_original("std::filesystem::remove_all");
  if (!active()) return _orig_rmtree(p);
  // A non-directory is trashed as by the file removal: the library's tree removal would
  // delete a file or a link that it is given.
  const Routed r = guarded(p.native(), Removal::tree);
  if (r.what == Routed::failed) throw fs::filesystem_error(r.error.message, p, to_code(r.error));
  if (r.what == Routed::trashed) return 1;  // the trashed tree counts as one removed entry
  Bypass bypass;
  return _orig_rmtree(p);
}

std::uintmax_t _safe_rmtree_ec(const fs::path& p, std::error_code& ec) noexcept {
  bind_originals();
  if (!_orig_rmtree_ec) missing_original("std::filesystem::remove_all");
  if (!active()) return _orig_rmtree_ec(p, ec);
  const Routed r = guarded(p.native(), Removal::tree);
  if (r.what == Routed::failed) {
    ec = to_code(r.error);
    return static_cast<std::uintmax_t>(-1);
  }
  if (r.what == Routed::trashed) {
    ec.clear();
    return 1;
  }
  Bypass bypass;
  return _orig_rmtree_ec(p, ec);
}

bool _safe_path_remove(const fs::path& p) {
  bind_originals();
  if (!_orig_path_remove) missing_original("std::filesystem::remove");
  if (!active()) return _orig_path_remove(p);
  const Routed r = guarded(p.native(), Removal::any);
  if (r.what == Routed::failed) throw fs::filesystem_error(r.error.message, p, to_code(r.error));
  if (r.what == Routed::trashed) return true;
  Bypass bypass;
  return _orig_path_remove(p);
}

bool _safe_path_remove_ec(const fs::path& p, std::error_code& ec) noexcept {
  bind_originals();
  if (!_orig_path_remove_ec) missing_original("std::filesystem::remove");
  if (!active()) return _orig_path_remove_ec(p, ec);
  const Routed r = guarded(p.native(), Removal::any);
  switch (r.what) {
    case Routed::failed: ec = to_code(r.error); return false;
    case Routed::trashed: ec.clear(); return true;
    // Missing-ok: a missing entry gives false, and no operation runs.
    case Routed::missing: ec.clear(); return false;
    case Routed::direct: break;
  }
  Bypass bypass;
  return _orig_path_remove_ec(p, ec);
}

}  // namespace guard

extern "C" {

int unlink(const char* path) noexcept {
  return guard::c_call(AT_FDCWD, path, guard::Removal::file, [&] { return guard::orig_unlink(path); });
}

// C's remove also deletes empty directories: those take the directory removal.
int remove(const char* path) noexcept {
  return guard::c_call(AT_FDCWD, path, guard::Removal::any, [&] { return guard::orig_remove(path); });
}

int rmdir(const char* path) noexcept {
  return guard::c_call(AT_FDCWD, path, guard::Removal::dir, [&] { return guard::orig_rmdir(path); });
}

// The tree removals of rm, find, Python, rsync and the C++ library delete every entry of a
// tree this way, relative to a descriptor of its directory: each call is a deletion of its
// own, decided on like the path form, and the tree lands in the trash entry by entry.
int unlinkat(int dirfd, const char* path, int flags) noexcept {
  const auto direct = [&] { return guard::orig_unlinkat(dirfd, path, flags); };
  // Flags the kernel does not know: it refuses the call, and so does the guard.
  if ((flags & ~AT_REMOVEDIR) != 0) {
    guard::bind_originals();
    return direct();
  }
  const auto kind = (flags & AT_REMOVEDIR) ? guard::Removal::dir : guard::Removal::file;
  return guard::c_call(dirfd, path, kind, direct);
}

#ifdef SYS_io_uring_setup
// The kernel's submission ring carries deletions (IORING_OP_UNLINKAT) that no call of the C
// library ever makes: the kernel, or its own thread for a polled ring, runs them straight
// from shared memory. libuv, node's event loop, sends asynchronous file operations there
// when it may, and a guarded fs.promises.rm then deleted a tree's files for good. Inside a
// session the ring is refused as a kernel without it refuses it; the programs fall back to
// the calls above, as they must wherever a container's filter blocks the ring. Only the
// ring's creation through this function is seen: a program that makes the call itself is
// out of reach, like any other of its own system calls.
//
// It passes on six words, as the library's own reads them, used or not: those the caller did
// not pass come from its registers and its stack, where AddressSanitizer may have put a guard
// zone beside the caller's locals and then reports the read. The kernel never uses the words
// that its call does not take, so this function's reads are left unchecked.
__attribute__((no_sanitize("address"))) long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  guard::bind_originals();
  if (number == SYS_io_uring_setup && guard::active()) {
    errno = ENOSYS;
    return -1;
  }
  if (!guard::_orig_syscall) guard::missing_original("syscall");
  return guard::_orig_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#endif

}  // extern "C"

namespace {

// Activation, before the program's main: the kept operations first, then the rest.
__attribute__((constructor)) void safe_delete_start() {
  guard::bind_originals();
  Dl_info info{};
  const char* file = nullptr;
  if (::dladdr(reinterpret_cast<void*>(&safe_delete_start), &info) != 0) file = info.dli_fname;
  guard::_activate(file);
}

}  // namespace
