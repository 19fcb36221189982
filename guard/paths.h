// Paths as the deletion guard sees them. One module for every part of the guard: the lexical
// absolute form, the full resolution of symbolic links, and the entry that a deletion call
// would remove, located the way the kernel walks the path.
//
// A deletion names an entry by a directory and a last component. The kernel resolves every
// symbolic link and ".." in the directory part and removes the last component as written, so
// the guard does the same: it opens the directory part (a descriptor that needs no path
// length limit) and takes the entry's path from that descriptor. Everything the guard decides
// and does with the entry (exemptions, metadata, the move, the recorded path) uses that
// physical location, never a lexical rewrite of the caller's text.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "guard/common.h"

#ifdef _WIN32
// The Windows C runtime knows no symbolic links: the guard's own metadata lookup reports a
// reparse point (a symbolic link or a junction) with this type. No descriptor-relative calls
// exist there either; AT_FDCWD stands for the current directory only.
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#endif

namespace guard {

// The separator of the absolute and compare forms.
#ifdef _WIN32
inline constexpr char PATH_SEP = '\\';
#else
inline constexpr char PATH_SEP = '/';
#endif

// The absolute form: joined to the current directory when relative, then "." and repeated
// slashes dropped and ".." taken out with the component before it; no link resolved. nullopt
// for an empty path or when the current directory cannot be read.
std::optional<std::string> _abspath(std::string_view path);

// The compare form: the absolute form with every symbolic link resolved, the final one
// included, as the kernel walks a path (a link's target is walked in its place, ".." after a
// link goes to the parent of the link's target). A part that does not exist, a dangling link
// or a loop ends the resolution there and the rest stays as written. nullopt when the
// absolute form cannot be made.
std::optional<std::string> _path_for_compare(std::string_view path) noexcept;

// The absolute path of the directory open at dirfd, with no link in it (AT_FDCWD: the current
// directory). On Linux the kernel's record of the descriptor (/proc/self/fd); where that is
// missing or too long, the path is found by walking ".." and matching each directory in its
// parent, so it may be longer than PATH_MAX. nullopt when neither works (a removed directory).
std::optional<std::string> _fd_path(int dirfd) noexcept;

// One entry as a deletion call names it.
struct Entry {
  // The directory that holds it, opened (a descriptor of this process, or AT_FDCWD); owned
  // holds it when the guard opened it.
  int dir = -1;
  Fd owned;
  // The last component, as the caller wrote it.
  std::string name;
  // The physical absolute path: _fd_path(dir) joined with name. Empty when the directory's
  // path cannot be told (a directory removed meanwhile, an unreadable directory above it):
  // the entry then can be neither exempted nor recorded.
  std::string path;
  // The caller's path ended in a slash: only a real directory can be meant.
  bool trailing_slash = false;
  // The entry's own metadata as _safe_lstat last found it, so that the steps after the
  // decision need not ask again.
  struct stat st {};
  bool st_known = false;
};

// Where the kernel would find the entry that deletion of path relative to dirfd (AT_FDCWD for
// the current directory; ignored for an absolute path) removes. nullopt where the guard has
// no entry to decide on and the system's own call must answer: an empty path, a last
// component "." or "..", the root, a directory part that does not resolve to a directory
// (missing, not a directory, not searchable, too long for the kernel).
std::optional<Entry> _locate(int dirfd, std::string_view path);

// The entry's own metadata (a final link not followed).
enum class Lstat { ok, missing, unreadable };
Lstat _safe_lstat(Entry& e, struct stat& st) noexcept;
Lstat _safe_lstat(const std::string& abs_path, struct stat& st) noexcept;

// True when listing the directory yields no entry; a directory that cannot be listed counts
// as not empty.
bool _is_dir_empty(const Entry& e) noexcept;
bool _is_dir_empty(const std::string& abs_path) noexcept;

// The entry's own metadata: what _safe_lstat found, else asked now. False with errno set
// when it cannot be read.
bool _entry_stat(const Entry& e, struct stat& st) noexcept;

// path joined with name by one separator ("/" and "a" give "/a").
std::string _join(std::string_view dir, std::string_view name);

#ifdef _WIN32
// The Windows forms of the pieces above (paths_windows.cpp). Paths are UTF-8 and go to the
// system as UTF-16. The absolute form is GetFullPathNameW's (drive or share root, backslashes,
// "." and ".." taken out lexically); the compare form resolves links through the system's
// final path of the longest existing part, then folds case (lower case, backslashes). An
// Entry's dir is always AT_FDCWD and its path the absolute form.

// Whether path names an existing directory, or an existing regular file, links followed.
bool _is_directory(const std::string& path) noexcept;
bool _is_regular_file(const std::string& path) noexcept;
// An environment variable as UTF-8 (the narrow environment is in the ANSI code page, which
// cannot hold most names); empty when unset.
std::string _env_utf8(const char* name);
#endif

}  // namespace guard
