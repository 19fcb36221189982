// The freedesktop.org Trash standard, carried out by the guard itself.
//
// The move follows the usual order: make sure files/ and info/ exist, pick a free name,
// reserve info/NAME.trashinfo with O_CREAT|O_EXCL and write it whole, then rename the entry
// into files/NAME; the info file is removed again when the entry cannot be moved. The O_EXCL
// creation is what serialises a name between concurrent deletions, and the rename refuses to
// replace an existing files/NAME, so two deletions never end under one name.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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
#include <vector>

#include "guard/trash.h"

namespace guard {

std::uint32_t _uid = 0;
// Never destroyed: a program may delete files from its own exit handlers, after the static
// destructors of this library have run, and those deletions still reach the trash.
std::string& _xdg_data = *new std::string;
std::string& _home_trash = *new std::string;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now and reports close's own failure (a late write error on some file systems).
  int close() noexcept {
    const int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(std::string_view dir, std::string_view name) {
  std::string r(dir);
  if (r.empty() || r.back() != '/') r += '/';
  r += name;
  return r;
}

std::string parent_of(const std::string& p) {
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string base_name(const std::string& p) {
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t j = p.find('/', i);
    const std::size_t end = j == std::string_view::npos ? p.size() : j;
    if (end > i) out.push_back(p.substr(i, end - i));
    i = end;
  }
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
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir)
    return false;
  out = res->pw_dir;
  return !out.empty();
}

bool is_within(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '/');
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
  e.message = "[safe-delete] refusing volume trash directory " + _utf8_decode_replace(path) +
              ": " + std::string(why);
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

// Opens dest_trash and its "files" and "info" subdirectories, creating what is missing.
Status open_trash(const std::string& dest_trash, TrashKind kind, Fd& trash_fd, Fd& files_fd,
                  Fd& info_fd) {
  if (kind == TrashKind::home) {
    if (auto e = make_dirs(dest_trash)) return e;
    trash_fd = Fd(::open(dest_trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!trash_fd.ok()) return _posix_error(errno, dest_trash);
  } else {
    if (auto e = open_volume_dir(AT_FDCWD, dest_trash.c_str(), dest_trash, trash_fd)) return e;
  }
  for (auto [name, fd] : {std::pair{"files", &files_fd}, std::pair{"info", &info_fd}}) {
    const std::string path = join(dest_trash, name);
    if (::mkdirat(trash_fd.get(), name, 0700) != 0 && errno != EEXIST)
      return _posix_error(errno, path);
    if (kind == TrashKind::volume) {
      if (auto e = open_volume_dir(trash_fd.get(), name, path, *fd)) return e;
    } else {
      *fd = Fd(::openat(trash_fd.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd->ok()) return _posix_error(errno, path);
    }
  }
  return std::nullopt;
}

// An entry of that name exists (a symbolic link counts, whatever it points to).
bool lexists_at(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string choose_name(int files_fd, int info_fd, const std::string& name) {
  const TrashName parts = _split_trash_name(name);
  for (unsigned long counter = 0;; ++counter) {
    std::string cand = _trash_name_candidate(parts, counter);
    if (!lexists_at(files_fd, cand) && !lexists_at(info_fd, cand + ".trashinfo")) return cand;
  }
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
int rename_no_replace(const char* from, int to_dirfd, const char* to) {
  if (::renameat2(AT_FDCWD, from, to_dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // A file system without RENAME_NOREPLACE (EINVAL also means a directory moved into itself,
  // which the plain rename reports again). The O_EXCL info file already reserves the name
  // among trash implementations; this check keeps the window for anyone else small.
  if (lexists_at(to_dirfd, to)) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(AT_FDCWD, from, to_dirfd, to);
}

// ---- Removal and copying across devices, all descriptor-relative --------------------------

// Removes dirfd/name and, for a directory, everything below it. The first failure stops it.
Status remove_tree_at(int dirfd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return _posix_error(errno, path);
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
      if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
        names.emplace_back(ent->d_name);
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

Status copy_file_data(int in, int out, const std::string& path) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return _posix_error(errno, path);
    }
    if (n == 0) return std::nullopt;
    if (auto e = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), path))
      return e;
  }
}

// Copies src_dirfd/src_name to dst_dirfd/dst_name, which must not exist yet: a file with its
// data, permission bits and timestamps, a symbolic link as a new link with the same target,
// a FIFO as a new FIFO, a directory as a whole tree.
Status copy_entry(int src_dirfd, const std::string& src_name, const std::string& src_path,
                  int dst_dirfd, const std::string& dst_name, const std::string& dst_path) {
  struct stat st;
  if (::fstatat(src_dirfd, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return _posix_error(errno, src_path);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const mode_t bits = st.st_mode & 07777;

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
    if (::symlinkat(target.data(), dst_dirfd, dst_name.c_str()) != 0)
      return _posix_error(errno, dst_path);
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
        if (auto e = copy_entry(in.get(), child, join(src_path, child), out.get(), child,
                                join(dst_path, child)))
          return e;
      }
      errno = 0;
    }
    if (errno != 0) return _posix_error(errno, src_path);
    // The directory's own bits and times last: copying into it changed its times, and its
    // bits may forbid writing into it.
    if (::fchmod(out.get(), bits) != 0) return _posix_error(errno, dst_path);
    if (::futimens(out.get(), times) != 0) return _posix_error(errno, dst_path);
    return std::nullopt;
  }

  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifoat(dst_dirfd, dst_name.c_str(), bits) != 0) return _posix_error(errno, dst_path);
    ::utimensat(dst_dirfd, dst_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
  }

  Error e;
  e.errnum = ENOTSUP;
  e.message = "[safe-delete] a socket or device node cannot be moved across devices: " +
              _utf8_decode_replace(src_path);
  return e;
}

}  // namespace

Error _posix_error(int errnum, std::string_view path) {
  Error e;
  e.errnum = errnum != 0 ? errnum : EIO;
  e.message = std::strerror(e.errnum);
  if (!path.empty()) e.message += ": " + _utf8_decode_replace(path);
  return e;
}

std::string _trashinfo_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7E) {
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

std::string _lexical_abs(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(PATH_MAX);
    while (!::getcwd(cwd.data(), cwd.size()) && errno == ERANGE) cwd.resize(cwd.size() * 2);
    full = join(cwd.data(), path);
  }
  std::vector<std::string_view> kept;
  for (const auto c : components(full)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const auto c : kept) {
    out += '/';
    out += c;
  }
  return out.empty() ? "/" : out;
}

std::string _resolve_path(const std::string& path) {
  const std::string abs = _lexical_abs(path);
  if (char* r = ::realpath(abs.c_str(), nullptr)) {
    std::string out(r);
    std::free(r);
    return out;
  }
  if (abs == "/") return abs;
  // A missing part (or a dangling final link) stays as written below its resolved parent.
  return join(_resolve_path(parent_of(abs)), base_name(abs));
}

std::string _find_mount_point(const std::string& path) {
  std::string p = _resolve_path(path);
  while (!is_mount(p)) p = parent_of(p);
  return p;
}

Status _trash_path_value(const std::string& path_b, const std::string& topdir,
                         std::string& value) {
  const std::string entry = _lexical_abs(path_b), top = _lexical_abs(topdir);
  const std::string raw =
      is_within(_resolve_path(entry), _resolve_path(top)) ? relative_path(entry, top) : entry;
  if (!_is_valid_utf8(raw)) {
    Error e;
    e.errnum = EILSEQ;
    e.message = "[safe-delete] path is not valid UTF-8 and cannot be recorded in the trash: " +
                _utf8_decode_replace(path_b);
    return e;
  }
  value = _trashinfo_encode(raw);
  return std::nullopt;
}

std::string _deletion_date(std::time_t when) {
  struct tm tm_local;
  char buf[32];
  if (!::localtime_r(&when, &tm_local) ||
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm_local) == 0)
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
  const bool shared = ::lstat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                      (st.st_mode & S_ISVTX) != 0;
  std::string dir = shared ? join(base, uid) : join(volume_root, ".Trash-" + uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return _posix_error(errno, dir);
  Fd fd;
  if (auto e = open_volume_dir(AT_FDCWD, dir.c_str(), dir, fd)) return e;
  trash_dir = std::move(dir);
  return std::nullopt;
}

Status _trash_move(const std::string& path_b, const std::string& dest_trash,
                   const std::string& topdir, TrashKind kind) noexcept try {
  Bypass bypass;
  Fd trash_fd, files_fd, info_fd;
  if (auto e = open_trash(dest_trash, kind, trash_fd, files_fd, info_fd)) return e;

  const std::string name = base_name(path_b);
  if (name.empty() || name == "." || name == "..")
    return Error{EINVAL, "[safe-delete] no entry name to trash: " + _utf8_decode_replace(path_b)};
  const std::string trash_name = choose_name(files_fd.get(), info_fd.get(), name);

  std::string value;
  if (auto e = _trash_path_value(path_b, topdir, value)) return e;
  const std::string text = _trashinfo_text(value, std::time(nullptr));

  const std::string info_name = trash_name + ".trashinfo";
  const std::string info_path = join(join(dest_trash, "info"), info_name);
  const std::string files_path = join(join(dest_trash, "files"), trash_name);
  Fd info(::openat(info_fd.get(), info_name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!info.ok()) return _posix_error(errno, info_path);
  const auto drop_info = [&] { ::unlinkat(info_fd.get(), info_name.c_str(), 0); };
  Status written = write_all(info.get(), text, info_path);
  if (info.close() != 0 && !written) written = _posix_error(errno, info_path);
  if (written) {
    drop_info();
    return written;
  }

  if (rename_no_replace(path_b.c_str(), files_fd.get(), trash_name.c_str()) == 0)
    return std::nullopt;
  const int err = errno;
  if (err != EXDEV || kind == TrashKind::volume) {
    drop_info();
    return _posix_error(err, path_b);
  }

  // Across devices: copy, then remove the source. A copy that fails is taken out again, so
  // the entry stays as it was and the trash holds nothing of it.
  if (auto e = copy_entry(AT_FDCWD, path_b, path_b, files_fd.get(), trash_name, files_path)) {
    remove_tree_at(files_fd.get(), trash_name, files_path);
    drop_info();
    return e;
  }
  // Once the copy is complete the trash holds the whole entry: a failure while removing the
  // source keeps the copy and its info file, which may by then be the only record of what
  // was already removed.
  struct stat st;
  if (::lstat(path_b.c_str(), &st) != 0) return _posix_error(errno, path_b);
  if (S_ISDIR(st.st_mode)) return remove_tree_at(AT_FDCWD, path_b, path_b);
  if (::unlink(path_b.c_str()) != 0) return _posix_error(errno, path_b);
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return Error{ENOMEM, std::strerror(ENOMEM)};
} catch (const std::exception& e) {
  return Error{EIO, std::string("[safe-delete] ") + e.what()};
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
    if (!home_dir(home))
      return Error{ENOENT, "[safe-delete] cannot determine the home directory"};
    _xdg_data = join(home, ".local/share");
  }
  _home_trash = join(_xdg_data, "Trash");
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return Error{ENOMEM, std::strerror(ENOMEM)};
} catch (const std::exception& e) {
  return Error{EIO, std::string("[safe-delete] ") + e.what()};
}

Status _freedesktop_trash(const std::string& abs_path) noexcept try {
  Bypass bypass;
  const std::string path_b = _lexical_abs(abs_path);
  struct stat entry_st, home_st;
  if (::lstat(path_b.c_str(), &entry_st) != 0) return _posix_error(errno, path_b);
  std::string home;
  if (!home_dir(home)) return Error{ENOENT, "[safe-delete] cannot determine the home directory"};
  if (::lstat(home.c_str(), &home_st) != 0) return _posix_error(errno, home);
  if (entry_st.st_dev == home_st.st_dev)
    return _trash_move(path_b, _home_trash, _xdg_data, TrashKind::home);

  const std::string mount = _find_mount_point(path_b);
  std::string dest;
  if (auto e = _find_ext_volume_trash(mount, dest)) return e;
  Status moved = _trash_move(path_b, dest, mount, TrashKind::volume);
  if (moved && moved->errnum == EXDEV)
    return _trash_move(path_b, _home_trash, _xdg_data, TrashKind::home);
  return moved;
} catch (const std::bad_alloc&) {
  return Error{ENOMEM, std::strerror(ENOMEM)};
} catch (const std::exception& e) {
  return Error{EIO, std::string("[safe-delete] ") + e.what()};
}

}  // namespace guard
