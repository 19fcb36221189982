// The freedesktop.org Trash standard, carried out by the guard itself.
//
// The move follows the usual order: make sure files/ and info/ exist, pick a free name,
// reserve info/NAME.trashinfo with O_CREAT|O_EXCL and write it whole, then rename the entry
// into files/NAME; the info file is removed again when the entry cannot be moved. The O_EXCL
// creation is what serialises a name between concurrent deletions, and the rename refuses to
// replace an existing files/NAME, so two deletions never end under one name.
//
// Each thread keeps the trash directories it used open, with a memo of the next free counter
// of every name that it found taken there: a tree of node_modules holds thousands of
// "index.js", and counting up from 0 for each one makes a removal quadratic. Both are checked
// on every use: the directories by the identity of info/ at its path and of files/ beside it,
// the memo by the modification time of info/, which any restore or removal of an entry
// changes (our own moves are recorded after they are done). A name is free only when free in
// both directories, so an entry taken out of files/ alone frees nothing, and a name that
// someone else takes meanwhile is caught by the O_EXCL creation and the no-replace rename.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guard/trash.h"

namespace guard {

std::uint32_t _uid = 0;
// Never destroyed: a program may delete files from its own exit handlers, after the static
// destructors of this library have run, and those deletions still reach the trash.
std::string& _xdg_data = *new std::string;
std::string& _home_trash = *new std::string;

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(std::string_view dir, std::string_view name) { return _join(dir, name); }

std::string parent_of(const std::string& p) {
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  for (const std::string_view c : _split(p, '/'))
    if (!c.empty()) out.push_back(c);
  return out;
}

// The home directory, "~" expanded the usual way: HOME when set and non-empty, else the
// password database. Looked up anew on every deletion.
bool home_dir(std::string& out) {
  if (const char* h = std::getenv("HOME"); h && *h) {
    out = h;
    return true;
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir) return false;
  out = res->pw_dir;
  return !out.empty();
}

bool is_within(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// Lexical relative path from top to path; both absolute and normalised.
std::string relative_path(const std::string& path, const std::string& top) {
  const auto p = components(path), t = components(top);
  std::size_t common = 0;
  while (common < p.size() && common < t.size() && p[common] == t[common]) ++common;
  std::string r;
  for (std::size_t i = common; i < t.size(); ++i) r += r.empty() ? ".." : "/..";
  for (std::size_t i = common; i < p.size(); ++i) {
    if (!r.empty()) r += '/';
    r += p[i];
  }
  return r.empty() ? "." : r;
}

bool is_mount(const std::string& p) {
  if (p == "/") return true;
  struct stat st, pst;
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  if (::lstat(parent_of(p).c_str(), &pst) != 0) return false;
  return st.st_dev != pst.st_dev || st.st_ino == pst.st_ino;
}

// The guard's own refusal of a volume trash directory that someone else could control.
Error unsafe_trash_dir(int errnum, std::string_view path, std::string_view why) {
  Error e;
  e.errnum = errnum;
  e.message = "[safe-delete] refusing volume trash directory " + _utf8_decode_replace(path) + ": " + std::string(why);
  return e;
}

// The volume trash rule: a real directory (fd opened with O_NOFOLLOW) owned by the user.
Status check_owned_dir(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return _posix_error(errno, path);
  if (!S_ISDIR(st.st_mode)) return unsafe_trash_dir(ENOTDIR, path, "not a directory");
  if (st.st_uid != _uid) return unsafe_trash_dir(EPERM, path, "owned by another user");
  return std::nullopt;
}

// Opens an existing directory of a volume trash, refusing a symbolic link.
Status open_volume_dir(int dirfd, const char* name, std::string_view path, Fd& out) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return unsafe_trash_dir(ELOOP, path, "a symbolic link");
    if (err == ENOTDIR) return unsafe_trash_dir(ENOTDIR, path, "not a directory");
    return _posix_error(err, path);
  }
  if (auto e = check_owned_dir(fd.get(), path)) return e;
  out = std::move(fd);
  return std::nullopt;
}

// mkdir -p with the default permission bits, for the home trash and the data home above it.
Status make_dirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return _posix_error(ENOTDIR, path);
  }
  if (path != "/" && errno == ENOENT) {
    if (auto e = make_dirs(parent_of(path))) return e;
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return _posix_error(errno, path);
  return std::nullopt;
}

// An entry of that name exists (a symbolic link counts, whatever it points to).
bool lexists_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status write_all(int fd, std::string_view text, std::string_view path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return _posix_error(errno, path);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// rename that never replaces an existing target.
int rename_no_replace(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  if (::renameat2(from_dirfd, from, to_dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // A file system without RENAME_NOREPLACE (EINVAL also means a directory moved into itself,
  // which the plain rename reports again). The O_EXCL info file already reserves the name
  // among trash implementations; this check keeps the window for anyone else small.
  if (lexists_at(to_dirfd, to)) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dirfd, from, to_dirfd, to);
}

Status remove_tree_at(int dirfd, const std::string& name, const std::string& path);

// ---- Trash directories, kept open per thread -----------------------------------------------

// Where a move across devices stages its copy, inside the trash directory: no trash client
// looks there.
constexpr const char* STAGING_DIR = ".incomplete";

bool same_dir(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Descriptors kept from one deletion to the next live among the program's own, and a program
// may close all of its descriptors at once (a daemon does, with closerange) and open new ones
// under the same numbers, or put a file of its own on any number with dup2. Closing a kept
// number then would close the program's file; so each is closed only while it still is the
// directory it was opened on, and otherwise given up.
void give_up_unless(Fd& fd, const struct stat& opened) {
  struct stat now;
  if (fd.ok() && (::fstat(fd.get(), &now) != 0 || !same_dir(now, opened))) fd.release();
}

struct OpenTrash {
  std::string dir;
  TrashKind kind = TrashKind::home;
  Fd trash, files, info;
  // The trash directory and files/ as opened, info/ as this thread last left it (always the
  // directory opened): identity and modification times.
  struct stat trash_st {
  }, files_st{}, info_st{};
  // Set once all three are open and kept.
  bool kept = false;
  // The top directory, resolved when the trash was opened.
  std::string top_resolved;
  // "Trash/info", for the identity check on every use.
  std::string info_path;
  // For each name found taken here: the first counter whose candidate may still be free.
  // While it holds anything, info_st is what info/ looked like after this thread's last move.
  std::unordered_map<std::string, unsigned long> next;

  OpenTrash() = default;
  OpenTrash(const OpenTrash&) = delete;
  OpenTrash& operator=(const OpenTrash&) = delete;
  ~OpenTrash() {
    if (!kept) return;
    give_up_unless(trash, trash_st);
    give_up_unless(files, files_st);
    give_up_unless(info, info_st);
  }
};

bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// This thread's open trashes. A deletion from an exit handler that runs after the thread's
// own objects are gone opens its trash afresh and keeps nothing.
constexpr std::size_t KEPT_TRASHES = 4;
constexpr std::size_t KEPT_NAMES = 1 << 16;
thread_local bool kept_gone = false;
struct KeptTrashes {
  std::vector<std::unique_ptr<OpenTrash>> open;
  ~KeptTrashes() {
    open.clear();
    kept_gone = true;
  }
};
thread_local KeptTrashes kept;

// The reservation of a name by a move across devices that is not complete: the info file
// holds its first line only.
bool is_reservation(int info_fd, const std::string& info_name) {
  Fd fd(::openat(info_fd, info_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return false;
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == TRASHINFO_HEADER;
}

// Takes away what moves across devices left behind when their process died mid-way: the
// partial copy in staging, and the reservation of its name. The source of such a move was
// never removed (that comes only after the copy is complete), so nothing is lost.
void sweep_staging(const OpenTrash& t) {
  Fd staging(::openat(t.trash.get(), STAGING_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging.ok()) return;
  const int dup_fd = ::dup(staging.get());
  if (dup_fd < 0) return;
  DirPtr dir(::fdopendir(dup_fd));
  if (!dir) {
    ::close(dup_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* ent = ::readdir(dir.get())) {
    // PID.N, made by process PID.
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    if (pid <= 0 || end == ent->d_name || *end != '.') continue;
    if (pid == ::getpid()) continue;  // another thread of this process, still at work
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(ent->d_name);
  }
  for (const std::string& name : stale) {
    Fd one(::openat(staging.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (one.ok()) {
      const int d2 = ::dup(one.get());
      DirPtr inner(d2 >= 0 ? ::fdopendir(d2) : nullptr);
      if (!inner && d2 >= 0) ::close(d2);
      while (inner) {
        const dirent* ent = ::readdir(inner.get());
        if (!ent) break;
        const std::string trash_name = ent->d_name;
        if (trash_name == "." || trash_name == "..") continue;
        const std::string info_name = trash_name + ".trashinfo";
        if (!lexists_at(t.files.get(), trash_name) && is_reservation(t.info.get(), info_name))
          ::unlinkat(t.info.get(), info_name.c_str(), 0);
      }
    }
    remove_tree_at(staging.get(), name, join(join(t.dir, STAGING_DIR), name));
  }
}

// Opens dest_trash and its "files" and "info" subdirectories, creating what is missing.
Status open_trash(const std::string& dest_trash, TrashKind kind, const std::string& topdir, OpenTrash& t) {
  t.dir = dest_trash;
  t.kind = kind;
  if (kind == TrashKind::home) {
    if (auto e = make_dirs(dest_trash)) return e;
    t.trash = Fd(::open(dest_trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!t.trash.ok()) return _posix_error(errno, dest_trash);
  } else {
    if (auto e = open_volume_dir(AT_FDCWD, dest_trash.c_str(), dest_trash, t.trash)) return e;
  }
  for (auto [name, fd] : {std::pair{"files", &t.files}, std::pair{"info", &t.info}}) {
    const std::string path = join(dest_trash, name);
    if (::mkdirat(t.trash.get(), name, 0700) != 0 && errno != EEXIST) return _posix_error(errno, path);
    if (kind == TrashKind::volume) {
      if (auto e = open_volume_dir(t.trash.get(), name, path, *fd)) return e;
    } else {
      *fd = Fd(::openat(t.trash.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd->ok()) return _posix_error(errno, path);
    }
  }
  if (::fstat(t.trash.get(), &t.trash_st) != 0) return _posix_error(errno, dest_trash);
  if (::fstat(t.files.get(), &t.files_st) != 0) return _posix_error(errno, join(dest_trash, "files"));
  if (::fstat(t.info.get(), &t.info_st) != 0) return _posix_error(errno, join(dest_trash, "info"));
  t.kept = true;
  t.top_resolved = _path_for_compare(topdir).value_or(topdir);
  t.info_path = join(dest_trash, "info");
  sweep_staging(t);
  return std::nullopt;
}

// The open trash for dest_trash: this thread's kept one when it and its files/ and info/ are
// still the directories it opened, else opened now. The memo of free counters is dropped when anyone
// else changed either directory since this thread's last move.
Status use_trash(const std::string& dest_trash, TrashKind kind, const std::string& topdir, OpenTrash*& out,
                 std::unique_ptr<OpenTrash>& unkept) {
  if (!kept_gone) {
    auto& open = kept.open;
    for (auto it = open.begin(); it != open.end(); ++it) {
      OpenTrash& t = **it;
      if (t.dir != dest_trash || t.kind != kind) continue;
      // Still in use when the info/ found at its path is the one opened (so the trash
      // directory there holds it: a directory has one parent), and files/ beside it is too.
      // A volume trash never counts through a link; the home trash's directories were opened
      // through any.
      struct stat fst, ist;
      const int flags = kind == TrashKind::volume ? AT_SYMLINK_NOFOLLOW : 0;
      if (::fstatat(AT_FDCWD, t.info_path.c_str(), &ist, flags) == 0 && same_dir(ist, t.info_st) &&
          ::fstatat(t.trash.get(), "files", &fst, flags) == 0 && same_dir(fst, t.files_st)) {
        if (!t.next.empty() && !same_times(ist, t.info_st)) t.next.clear();
        t.info_st = ist;
        out = &t;
        return std::nullopt;
      }
      open.erase(it);
      break;
    }
  }
  auto t = std::make_unique<OpenTrash>();
  if (auto e = open_trash(dest_trash, kind, topdir, *t)) return e;
  out = t.get();
  if (kept_gone) {
    unkept = std::move(t);
  } else {
    if (kept.open.size() >= KEPT_TRASHES) kept.open.erase(kept.open.begin());
    kept.open.push_back(std::move(t));
  }
  return std::nullopt;
}

// After this thread's own change of the trash: what info/ now looks like, so that the memo
// outlives our own moves and only someone else's change drops it. Nothing to keep while the
// memo is empty, as it stays for names that are all different.
void after_change(OpenTrash& t) {
  if (t.next.empty()) return;
  struct stat now;
  if (::fstat(t.info.get(), &now) == 0 && same_dir(now, t.info_st))
    t.info_st = now;
  else
    t.next.clear();
}

// Where the counting rule starts for name: the memo's counter, below which every name was taken.
unsigned long first_counter(const OpenTrash& t, const std::string& name) {
  const auto it = t.next.find(name);
  return it == t.next.end() ? 0 : it->second;
}

// A name that took its first candidate needs no memo: the next of that name is found at the
// first step after it.
void remember_counter(OpenTrash& t, const std::string& name, unsigned long counter) {
  if (counter == 0 && t.next.empty()) return;
  if (t.next.size() >= KEPT_NAMES) t.next.clear();
  t.next[name] = counter + 1;
}

// ---- Removal and copying across devices, all descriptor-relative --------------------------

// Removes dirfd/name and, for a directory, everything below it. The first failure stops it.
Status remove_tree_at(int dirfd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return _posix_error(errno, path);
  if (S_ISDIR(st.st_mode)) {
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return _posix_error(errno, path);
    const int dup_fd = ::dup(fd.get());
    if (dup_fd < 0) return _posix_error(errno, path);
    DirPtr dir(::fdopendir(dup_fd));
    if (!dir) {
      ::close(dup_fd);
      return _posix_error(errno, path);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* ent = ::readdir(dir.get())) {
      if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names.emplace_back(ent->d_name);
      errno = 0;
    }
    if (errno != 0) return _posix_error(errno, path);
    for (const auto& child : names)
      if (auto e = remove_tree_at(fd.get(), child, join(path, child))) return e;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return _posix_error(errno, path);
    return std::nullopt;
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return _posix_error(errno, path);
  return std::nullopt;
}

// Copies bytes [from, to) of in to the same place in out; to < 0 copies to the end.
Status copy_range(int in, int out, off_t from, off_t to, std::vector<char>& buf, const std::string& path) {
  if (::lseek(in, from, SEEK_SET) < 0 || ::lseek(out, from, SEEK_SET) < 0) return _posix_error(errno, path);
  for (off_t at = from; to < 0 || at < to;) {
    const std::size_t want = to < 0 ? buf.size() : static_cast<std::size_t>(std::min<off_t>(to - at, buf.size()));
    const ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return _posix_error(errno, path);
    }
    if (n == 0) break;
    if (auto e = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), path)) return e;
    at += n;
  }
  return std::nullopt;
}

// The data of in onto the empty file out. The holes of a sparse file (a disk image, a
// database's preallocated space) stay holes: written out, a mostly empty image could fill the
// trash's file system.
Status copy_file_data(int in, int out, const std::string& path) {
  std::vector<char> buf(1 << 16);
  struct stat st;
  if (::fstat(in, &st) != 0) return _posix_error(errno, path);
  // Only a file with fewer blocks than its size can hold a hole.
  if (st.st_blocks * 512 >= st.st_size) return copy_range(in, out, 0, -1, buf, path);
  for (off_t at = 0;;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole from here to the end
      return at == 0 ? copy_range(in, out, 0, -1, buf, path) : _posix_error(errno, path);
    }
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return _posix_error(errno, path);
    if (auto e = copy_range(in, out, data, hole, buf, path)) return e;
    at = hole;
  }
  if (::ftruncate(out, st.st_size) != 0) return _posix_error(errno, path);
  return std::nullopt;
}

// The copy's owner and group are the original's where this process may give them (root may);
// a copy that cannot keep them loses its set-user-ID and set-group-ID bits from `bits`, as
// cp -p does, so that another user's set-user-ID program never turns into one of this
// process's user (for root, a set-user-ID root program) once it is restored. The ownership
// goes first: a change of owner clears those bits. The copy is dirfd/name, or the file open
// at dirfd itself when name is empty. True when both owner and group were kept.
bool keep_owner(int dirfd, const char* name, const struct stat& st, mode_t& bits) {
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  struct stat now;
  ::fchownat(dirfd, name, st.st_uid, st.st_gid, flags);
  const bool known = ::fstatat(dirfd, name, &now, flags) == 0;
  const bool uid_kept = known && now.st_uid == st.st_uid, gid_kept = known && now.st_gid == st.st_gid;
  if (!uid_kept) bits &= ~mode_t{S_ISUID};
  if (!gid_kept) bits &= ~mode_t{S_ISGID};
  return uid_kept && gid_kept;
}

// The extended attributes of the file open at in, onto the copy open at out: access lists
// (an access list's loss would open the file to its group on restore: the mode's group bits
// are then the list's mask), the user's own attributes, and, on a copy that kept its owner,
// the file's capabilities, which like a set-user-ID bit grant rights to whoever runs it. Each
// that cannot be set is left out, as the file system or the process's rights decide.
void copy_xattrs(int in, int out, bool owner_kept) {
  std::vector<char> names, value;
  for (;;) {
    const ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size <= 0) return;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::flistxattr(in, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE) return;
  }
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    if (!owner_kept && std::strcmp(name, "security.capability") == 0) continue;
    const ssize_t size = ::fgetxattr(in, name, nullptr, 0);
    if (size < 0) continue;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t n = ::fgetxattr(in, name, value.data(), value.size());
    if (n >= 0) ::fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0);
  }
}

// Copies src_dirfd/src_name to dst_dirfd/dst_name, which must not exist yet: a file with its
// data, owner, extended attributes, permission bits and timestamps, a symbolic link as a new
// link with the same target, a FIFO as a new FIFO, a directory as a whole tree.
Status copy_entry(int src_dirfd, const std::string& src_name, const std::string& src_path, int dst_dirfd,
                  const std::string& dst_name, const std::string& dst_path) {
  struct stat st;
  if (::fstatat(src_dirfd, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return _posix_error(errno, src_path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  mode_t bits = st.st_mode & 07777;

  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    for (;;) {
      const ssize_t n = ::readlinkat(src_dirfd, src_name.c_str(), target.data(), target.size());
      if (n < 0) return _posix_error(errno, src_path);
      if (static_cast<std::size_t>(n) < target.size()) {
        target[static_cast<std::size_t>(n)] = '\0';
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.data(), dst_dirfd, dst_name.c_str()) != 0) return _posix_error(errno, dst_path);
    keep_owner(dst_dirfd, dst_name.c_str(), st, bits);
    // Not every file system keeps a link's own times; the link itself is what matters.
    ::utimensat(dst_dirfd, dst_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
  }

  if (S_ISREG(st.st_mode)) {
    Fd in(::openat(src_dirfd, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return _posix_error(errno, src_path);
    Fd out(::openat(dst_dirfd, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.ok()) return _posix_error(errno, dst_path);
    if (auto e = copy_file_data(in.get(), out.get(), dst_path)) return e;
    // The owner before the capabilities, which a change of owner clears.
    copy_xattrs(in.get(), out.get(), keep_owner(out.get(), "", st, bits));
    if (::fchmod(out.get(), bits) != 0) return _posix_error(errno, dst_path);
    if (::futimens(out.get(), times) != 0) return _posix_error(errno, dst_path);
    if (out.close() != 0) return _posix_error(errno, dst_path);
    return std::nullopt;
  }

  if (S_ISDIR(st.st_mode)) {
    Fd in(::openat(src_dirfd, src_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return _posix_error(errno, src_path);
    if (::mkdirat(dst_dirfd, dst_name.c_str(), 0700) != 0) return _posix_error(errno, dst_path);
    Fd out(::openat(dst_dirfd, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.ok()) return _posix_error(errno, dst_path);
    const int dup_fd = ::dup(in.get());
    if (dup_fd < 0) return _posix_error(errno, src_path);
    DirPtr dir(::fdopendir(dup_fd));
    if (!dir) {
      ::close(dup_fd);
      return _posix_error(errno, src_path);
    }
    errno = 0;
    while (struct dirent* ent = ::readdir(dir.get())) {
      const std::string child = ent->d_name;
      if (child != "." && child != "..") {
        if (auto e = copy_entry(in.get(), child, join(src_path, child), out.get(), child, join(dst_path, child)))
          return e;
      }
      errno = 0;
    }
    if (errno != 0) return _posix_error(errno, src_path);
    // The directory's own bits and times last: copying into it changed its times, and its
    // bits may forbid writing into it, and its default access list would have applied to
    // what was copied into it.
    copy_xattrs(in.get(), out.get(), keep_owner(out.get(), "", st, bits));
    if (::fchmod(out.get(), bits) != 0) return _posix_error(errno, dst_path);
    if (::futimens(out.get(), times) != 0) return _posix_error(errno, dst_path);
    return std::nullopt;
  }

  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifoat(dst_dirfd, dst_name.c_str(), 0600) != 0) return _posix_error(errno, dst_path);
    keep_owner(dst_dirfd, dst_name.c_str(), st, bits);
    if (::fchmodat(dst_dirfd, dst_name.c_str(), bits, 0) != 0) return _posix_error(errno, dst_path);
    ::utimensat(dst_dirfd, dst_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
  }

  Error e;
  e.errnum = ENOTSUP;
  e.message = "[safe-delete] a socket or device node cannot be moved across devices: " + _utf8_decode_replace(src_path);
  return e;
}

}  // namespace

std::string _trashinfo_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

TrashName _split_trash_name(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot != std::string_view::npos && name.find_first_not_of('.') < dot)
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
  return {std::string(name), ""};
}

std::string _trash_name_candidate(const TrashName& name, unsigned long counter) {
  if (counter == 0) return name.stem + name.ext;
  return name.stem + "." + std::to_string(counter) + name.ext;
}

std::string _find_mount_point(const std::string& path) {
  std::string p = _path_for_compare(path).value_or(path);
  while (!is_mount(p)) p = parent_of(p);
  return p;
}

namespace {

// The Path value of an entry at path_b (absolute), given path_b fully resolved and the top
// directory both as given and resolved.
Status path_value(const std::string& path_b, const std::string& path_resolved, const std::string& top,
                  const std::string& top_resolved, std::string& value) {
  std::string raw = path_b;
  if (is_within(path_resolved, top_resolved)) {
    raw = is_within(path_b, top_resolved) ? relative_path(path_b, top_resolved) : relative_path(path_b, top);
  }
  if (!_is_valid_utf8(raw)) {
    Error e;
    e.errnum = EILSEQ;
    e.message =
        "[safe-delete] path is not valid UTF-8 and cannot be recorded in the trash: " + _utf8_decode_replace(path_b);
    return e;
  }
  value = _trashinfo_encode(raw);
  return std::nullopt;
}

// The directory at the top of the volume that holds the directory open at dirfd: climbing
// ".." until the device changes or the root is reached.
std::optional<std::string> mount_of_dir(int dirfd) {
  Fd cur(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!cur.ok() || ::fstat(cur.get(), &st) != 0) return std::nullopt;
  const dev_t dev = st.st_dev;
  for (;;) {
    Fd parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat pst;
    if (!parent.ok() || ::fstat(parent.get(), &pst) != 0) return std::nullopt;
    if (pst.st_dev != dev || (pst.st_ino == st.st_ino && pst.st_dev == st.st_dev)) break;
    cur = std::move(parent);
    st = pst;
  }
  return _fd_path(cur.get());
}

}  // namespace

Status _trash_path_value(const std::string& path_b, const std::string& topdir, std::string& value) {
  const std::string entry = _abspath(path_b).value_or(path_b);
  const std::string top = _abspath(topdir).value_or(topdir);
  return path_value(entry, _path_for_compare(entry).value_or(entry), top, _path_for_compare(top).value_or(top), value);
}

std::string _deletion_date(std::time_t when) {
  struct tm tm_local;
  char buf[32];
  if (!::localtime_r(&when, &tm_local) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_local) == 0)
    return "";
  return buf;
}

std::string _trashinfo_text(std::string_view path_value, std::time_t when) {
  std::string text = "[Trash Info]\nPath=";
  text += path_value;
  text += "\nDeletionDate=";
  text += _deletion_date(when);
  text += '\n';
  return text;
}

Status _find_ext_volume_trash(const std::string& volume_root, std::string& trash_dir) {
  Bypass bypass;
  const std::string uid = std::to_string(_uid);
  const std::string base = join(volume_root, ".Trash");
  struct stat st;
  // The shared .Trash counts only as a real directory with the sticky bit, so that no user
  // can remove or replace another user's directory inside it.
  const bool shared = ::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  std::string dir = shared ? join(base, uid) : join(volume_root, ".Trash-" + uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return _posix_error(errno, dir);
  Fd fd;
  if (auto e = open_volume_dir(AT_FDCWD, dir.c_str(), dir, fd)) return e;
  trash_dir = std::move(dir);
  return std::nullopt;
}

Status _trash_move(const Entry& entry, const std::string& dest_trash, const std::string& topdir,
                   TrashKind kind) noexcept try {
  Bypass bypass;
  OpenTrash* t = nullptr;
  std::unique_ptr<OpenTrash> unkept;
  if (auto e = use_trash(dest_trash, kind, topdir, t, unkept)) return e;

  const std::string& name = entry.name;
  if (name.empty() || name == "." || name == "..")
    return Error{EINVAL, "[safe-delete] no entry name to trash: " + _utf8_decode_replace(entry.path)};
  struct stat st;
  if (!_entry_stat(entry, st)) return _posix_error(errno, entry.path);

  // The entry's directory part is physical already; only a final link has more to resolve.
  const std::string resolved = S_ISLNK(st.st_mode) ? _path_for_compare(entry.path).value_or(entry.path) : entry.path;
  std::string value;
  if (auto e = path_value(entry.path, resolved, _abspath(topdir).value_or(topdir), t->top_resolved, value)) return e;
  const std::string text = _trashinfo_text(value, std::time(nullptr));
  const TrashName parts = _split_trash_name(name);
  const int files_fd = t->files.get(), info_fd = t->info.get();
  // Across devices. Until the copy is complete the info file holds its first line only, so no
  // client lists the entry, and the copy grows under a staging name that no client looks at.
  // Only the complete copy is renamed into files/ and gets its Path; the source goes last, so
  // a process killed at any point leaves the entry in place, in the trash, or both.
  bool across = st.st_dev != t->files_st.st_dev;
  if (across && kind == TrashKind::volume) return _posix_error(EXDEV, entry.path);

  // The counting rule: the first counter whose name is free in both files/ and info/. The
  // O_EXCL info file reserves the name in info/ and the no-replace rename claims it in files/,
  // so the kernel's own lookups are the test and no name is looked up twice. A copy across
  // devices cannot claim its name until it is complete, so it looks in files/ first.
  std::string trash_name, info_name;
  Fd info;
  for (unsigned long counter = first_counter(*t, name);;) {
    trash_name = _trash_name_candidate(parts, counter);
    info_name = trash_name + ".trashinfo";
    if (across && lexists_at(files_fd, trash_name)) {
      ++counter;
      continue;
    }
    info = Fd(::openat(info_fd, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.ok()) {
      if (errno == EEXIST) {
        ++counter;
        continue;
      }
      return _posix_error(errno, join(join(dest_trash, "info"), info_name));
    }
    if (across) {
      remember_counter(*t, name, counter);
      break;
    }
    const std::string info_path = join(join(dest_trash, "info"), info_name);
    Status written = write_all(info.get(), text, info_path);
    if (info.close() != 0 && !written) written = _posix_error(errno, info_path);
    if (!written && rename_no_replace(entry.dir, name.c_str(), files_fd, trash_name.c_str()) == 0) {
      remember_counter(*t, name, counter);
      after_change(*t);
      return std::nullopt;
    }
    const int err = errno;
    ::unlinkat(info_fd, info_name.c_str(), 0);
    if (written || (err != EEXIST && (err != EXDEV || kind == TrashKind::volume))) {
      t->next.erase(name);
      after_change(*t);
      return written ? written : _posix_error(err, entry.path);
    }
    // One device, two mounts (a bind mount): the rename cannot cross either. This name
    // again, on as across devices.
    if (err == EXDEV)
      across = true;
    else
      ++counter;
  }

  const std::string info_path = join(join(dest_trash, "info"), info_name);
  const std::string files_path = join(join(dest_trash, "files"), trash_name);
  // Every way out that leaves the entry where it was takes its name back out of the trash.
  const auto give_back = [&](Status err) {
    ::unlinkat(info_fd, info_name.c_str(), 0);
    t->next.erase(name);
    after_change(*t);
    return err;
  };
  if (auto e = write_all(info.get(), TRASHINFO_HEADER, info_path)) return give_back(e);
  if (::mkdirat(t->trash.get(), STAGING_DIR, 0700) != 0 && errno != EEXIST)
    return give_back(_posix_error(errno, join(dest_trash, STAGING_DIR)));
  Fd staging(::openat(t->trash.get(), STAGING_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!staging.ok()) return give_back(_posix_error(errno, join(dest_trash, STAGING_DIR)));
  static std::atomic<unsigned long> moves{0};
  const std::string stage = std::to_string(::getpid()) + "." + std::to_string(++moves);
  const std::string stage_path = join(join(dest_trash, STAGING_DIR), stage);
  if (::mkdirat(staging.get(), stage.c_str(), 0700) != 0) return give_back(_posix_error(errno, stage_path));
  Fd stage_fd(::openat(staging.get(), stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const auto drop_stage = [&](Status e) {
    remove_tree_at(staging.get(), stage, stage_path);
    return give_back(std::move(e));
  };
  if (!stage_fd.ok()) return drop_stage(_posix_error(errno, stage_path));
  if (auto e = copy_entry(entry.dir, name, entry.path, stage_fd.get(), trash_name, join(stage_path, trash_name)))
    return drop_stage(std::move(e));
  if (rename_no_replace(stage_fd.get(), trash_name.c_str(), files_fd, trash_name.c_str()) != 0)
    return drop_stage(_posix_error(errno, files_path));
  ::unlinkat(staging.get(), stage.c_str(), AT_REMOVEDIR);
  const std::string_view rest = std::string_view(text).substr(TRASHINFO_HEADER.size());
  Status completed;
  for (std::size_t done = 0; !completed && done < rest.size();) {
    const ssize_t n = ::pwrite(info.get(), rest.data() + done, rest.size() - done,
                               static_cast<off_t>(TRASHINFO_HEADER.size() + done));
    if (n < 0 && errno != EINTR) completed = _posix_error(errno, info_path);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (info.close() != 0 && !completed) completed = _posix_error(errno, info_path);
  if (completed) {
    remove_tree_at(files_fd, trash_name, files_path);
    return give_back(completed);
  }
  after_change(*t);
  // Once the copy is complete and recorded the trash holds the whole entry: a failure while
  // removing the source keeps the copy and its info file, which may by then be the only
  // record of what was already removed.
  if (S_ISDIR(st.st_mode)) return remove_tree_at(entry.dir, name, entry.path);
  if (::unlinkat(entry.dir, name.c_str(), 0) != 0) return _posix_error(errno, entry.path);
  return std::nullopt;
} catch (...) {
  return _error_from_exception();
}

Status _freedesktop_init() noexcept try {
  _uid = ::getuid();
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The base-directory rules ignore a relative value: it would put the trash wherever the
  // process happens to be when it deletes.
  if (xdg && xdg[0] == '/') {
    _xdg_data = xdg;
  } else {
    std::string home;
    if (!home_dir(home)) return Error{ENOENT, "[safe-delete] cannot determine the home directory"};
    _xdg_data = join(home, ".local/share");
  }
  _home_trash = join(_xdg_data, "Trash");
  return std::nullopt;
} catch (...) {
  return _error_from_exception();
}

Status _freedesktop_trash(const Entry& entry) noexcept try {
  Bypass bypass;
  struct stat entry_st, home_st;
  if (!_entry_stat(entry, entry_st)) return _posix_error(errno, entry.path);
  std::string home;
  if (!home_dir(home)) return Error{ENOENT, "[safe-delete] cannot determine the home directory"};
  if (::lstat(home.c_str(), &home_st) != 0) return _posix_error(errno, home);
  if (entry_st.st_dev == home_st.st_dev) return _trash_move(entry, _home_trash, _xdg_data, TrashKind::home);

  // A link's volume is that of what it points to; anything else lives on its directory's.
  std::string mount;
  if (S_ISLNK(entry_st.st_mode)) {
    mount = _find_mount_point(entry.path);
  } else if (auto m = mount_of_dir(entry.dir)) {
    mount = std::move(*m);
  } else {
    return _posix_error(errno, entry.path);
  }
  std::string dest;
  if (auto e = _find_ext_volume_trash(mount, dest)) return e;
  Status moved = _trash_move(entry, dest, mount, TrashKind::volume);
  if (moved && moved->errnum == EXDEV) return _trash_move(entry, _home_trash, _xdg_data, TrashKind::home);
  return moved;
} catch (...) {
  return _error_from_exception();
}

}  // namespace guard
