#include "guard/paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace guard {
namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The name under which the directory st appears in the directory open at parent.
bool name_in_parent(int parent, const struct stat& st, std::string& name) {
  const int dup_fd = ::dup(parent);
  if (dup_fd < 0) return false;
  DirPtr dir(::fdopendir(dup_fd));
  if (!dir) {
    ::close(dup_fd);
    return false;
  }
  // The inode number of a directory entry names the mounted directory's mount point, not
  // the mounted root, so a match is confirmed by the entry's own metadata.
  std::vector<std::string> others;
  while (const dirent* ent = ::readdir(dir.get())) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN) continue;
    if (ent->d_ino != st.st_ino) {
      others.emplace_back(ent->d_name);
      continue;
    }
    struct stat cst {};
    if (::fstatat(parent, ent->d_name, &cst, AT_SYMLINK_NOFOLLOW) == 0 && cst.st_dev == st.st_dev &&
        cst.st_ino == st.st_ino) {
      name = ent->d_name;
      return true;
    }
  }
  for (const std::string& n : others) {
    struct stat cst {};
    if (::fstatat(parent, n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 && cst.st_dev == st.st_dev &&
        cst.st_ino == st.st_ino) {
      name = n;
      return true;
    }
  }
  return false;
}

// The kernel's record of the directory open at fd: nullopt when there is none, when it is
// longer than PATH_MAX, or when the directory was removed.
std::optional<std::string> proc_path(int fd) {
#ifdef __linux__
  char buf[PATH_MAX + 1];
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string out(buf, static_cast<std::size_t>(n));
  // The kernel marks a removed directory this way; a directory may also be named so.
  constexpr std::string_view deleted = " (deleted)";
  if (!out.ends_with(deleted)) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return out;
#else
  (void)fd;
#endif
  return std::nullopt;
}

// Whether walking path from the root, through no symbolic link, ends at the directory st.
// A path of any length: it is opened a few thousand bytes at a time.
bool walks_to(const std::string& path, const struct stat& st) {
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t pos = 1;
  while (cur.ok() && pos < path.size()) {
    std::size_t end = path.size();
#if defined(__linux__) && defined(SYS_openat2)
    if (end - pos >= PATH_MAX) end = path.rfind('/', pos + PATH_MAX - 1);
    if (end == std::string::npos || end <= pos) return false;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const std::string part = path.substr(pos, end - pos);
    Fd next(static_cast<int>(::syscall(SYS_openat2, cur.get(), part.c_str(), &how, sizeof how)));
    if (!next.ok() && errno == ENOSYS) {
#endif
      // One component at a time, each refused when it is a link.
      end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(pos, end - pos);
      cur = Fd(::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
#if defined(__linux__) && defined(SYS_openat2)
    } else {
      cur = std::move(next);
    }
#endif
    pos = end + 1;
  }
  struct stat found {};
  return cur.ok() && ::fstat(cur.get(), &found) == 0 && found.st_dev == st.st_dev && found.st_ino == st.st_ino;
}

// The directories that this thread's last climb went through. A tree removal asks for every
// directory of one chain, the deepest first and then each parent; climbing each of them to
// the root again made removing a tree deeper than PATH_MAX quadratic in its depth. A kept
// path is used only after walking it anew has led to the same directory.
struct Climbed {
  struct Step {
    dev_t dev;
    ino_t ino;
    std::size_t len;  // the directory's path is path.substr(0, len), "/" when 0
  };
  std::string path;
  std::vector<Step> steps;  // the deepest first
  ~Climbed() { gone = true; }
  static thread_local bool gone;  // an exit handler may delete after the thread's objects died
};
thread_local bool Climbed::gone = false;
thread_local Climbed climbed;

// The kept path of the directory st, when walking it still leads there. stale is set when
// it does not: something above was renamed, and the rest of the kept climb is no better.
std::optional<std::string> kept_path(const struct stat& st, bool& stale) {
  if (Climbed::gone || stale) return std::nullopt;
  for (const Climbed::Step& step : climbed.steps) {
    if (step.dev != st.st_dev || step.ino != st.st_ino) continue;
    std::string p = step.len == 0 ? std::string("/") : climbed.path.substr(0, step.len);
    if (walks_to(p, st)) return p;
    stale = true;
    break;
  }
  return std::nullopt;
}

// The path of the directory at dirfd found by climbing "..": no length limit. The climb
// stops at the first directory whose path is known, from the kernel or from the last climb.
std::optional<std::string> climb_path(int dirfd) {
  Fd cur(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.ok()) return std::nullopt;
  std::vector<std::string> names;  // from dirfd's directory upwards
  std::vector<Climbed::Step> steps;
  std::string top;  // the path where the climb stopped; empty for the root
  bool stale = false;
  for (;;) {
    struct stat st {
    }, pst{};
    if (::fstat(cur.get(), &st) != 0 || st.st_nlink == 0) return std::nullopt;
    steps.push_back({st.st_dev, st.st_ino, 0});
    std::optional<std::string> known = kept_path(st, stale);
    if (!known && !names.empty()) known = proc_path(cur.get());
    if (known) {
      if (*known != "/") top = std::move(*known);
      break;
    }
    Fd parent(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok() || ::fstat(parent.get(), &pst) != 0) return std::nullopt;
    if (pst.st_dev == st.st_dev && pst.st_ino == st.st_ino) break;  // the root
    std::string name;
    if (!name_in_parent(parent.get(), st, name)) return std::nullopt;
    names.push_back(std::move(name));
    cur = std::move(parent);
  }
  std::string out = top;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    out += '/';
    out += *it;
  }
  // Each directory climbed through is a prefix of out; so are those kept from the last climb
  // above the one where this climb stopped.
  std::size_t len = out.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].len = len;
    if (i < names.size()) len -= names[i].size() + 1;
  }
  if (!Climbed::gone) {
    // The kept steps are prefixes of one path, the longest first: when the longest of those
    // above the stop is a prefix of out, so is every one after it.
    const std::size_t stop = steps.back().len;
    auto above = std::find_if(climbed.steps.begin(), climbed.steps.end(),
                              [&](const Climbed::Step& step) { return step.len < stop; });
    if (above != climbed.steps.end() && climbed.path.compare(0, above->len, out, 0, above->len) == 0)
      steps.insert(steps.end(), above, climbed.steps.end());
    climbed.path = out;
    climbed.steps = std::move(steps);
  }
  return out.empty() ? std::string("/") : out;
}

// The directory part opened only if no symbolic link lies on its way: then its physical path is
// its lexical absolute form, and the kernel's record of the descriptor (a procfs lookup that
// costs more than a trash move's own rename) need not be asked. -1 when a link is in the way
// or the system has no such open; the caller then resolves the part as the kernel does.
int open_without_links(const char* dir_part) noexcept {
#if defined(__linux__) && defined(SYS_openat2)
  // A kernel before 5.6 has no openat2: asked once.
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return -1;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir_part, &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return fd;
#else
  (void)dir_part;
  return -1;
#endif
}

}  // namespace

std::string _join(std::string_view dir, std::string_view name) {
  std::string r;
  r.reserve(dir.size() + name.size() + 1);
  r = dir;
  if (r.empty() || r.back() != '/') r += '/';
  r += name;
  return r;
}

std::optional<std::string> _abspath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string full;
  if (path.front() != '/') {
    const auto cwd = _fd_path(AT_FDCWD);
    if (!cwd) return std::nullopt;
    full = *cwd;
    full += '/';
  }
  full += path;
  std::vector<std::string_view> kept;
  for (const std::string_view c : _split(full, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (const std::string_view c : kept) {
    out += '/';
    out += c;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> _path_for_compare(std::string_view path) noexcept try {
  std::string full;
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') {
    const auto cwd = _fd_path(AT_FDCWD);
    if (!cwd) return std::nullopt;
    full = _join(*cwd, path);
  } else {
    full = path;
  }
  // Component by component, as the kernel walks a path: a link's target (dangling or not) is
  // walked in its place, and ".." goes to the parent of what has been walked so far. A part
  // that does not exist, or a loop, ends the resolution there and the rest stays as written.
  std::vector<std::string> todo;
  for (const std::string_view c : _split(full, '/')) {
    if (!c.empty()) todo.emplace_back(c);
  }
  std::reverse(todo.begin(), todo.end());
  std::string done;
  int links = 0;
  bool resolving = true;
  while (!todo.empty()) {
    std::string c;
    c.swap(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + c;
    struct stat st {};
    if (!resolving) {
      done = next;
      continue;
    }
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ++links > 40) {
      resolving = ::lstat(next.c_str(), &st) == 0 && links <= 40;
      done = next;
      continue;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      done = next;
      resolving = false;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target.front() == '/') done.clear();
    const std::vector<std::string_view> parts = _split(target, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!it->empty()) todo.emplace_back(*it);
    }
  }
  return done.empty() ? std::string("/") : done;
} catch (...) {
  return std::nullopt;
}

std::optional<std::string> _fd_path(int dirfd) noexcept try {
  if (dirfd == AT_FDCWD) {
    char buf[PATH_MAX + 1];
    if (::getcwd(buf, sizeof buf) != nullptr && buf[0] == '/') return std::string(buf);
  } else if (std::optional<std::string> p = proc_path(dirfd)) {
    return p;
  }
  // Too long for the kernel's record, or a removed directory, which the climb refuses.
  return climb_path(dirfd);
} catch (...) {
  return std::nullopt;
}

std::optional<Entry> _locate(int dirfd, std::string_view path) {
  std::string_view p = path;
  if (p.empty() || p.find('\0') != std::string_view::npos) return std::nullopt;
  Entry e;
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
    e.trailing_slash = true;
  }
  if (p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  const std::string_view dir_part =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash == 0 ? 1 : slash);
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  e.name = name;
  // An absolute path ignores the descriptor, as the kernel does.
  const int base = p.front() == '/' ? AT_FDCWD : dirfd;
  if (dir_part.empty()) {
    e.dir = base;
  } else {
    const std::string d(dir_part);
    if (base == AT_FDCWD) {
      if (Fd plain(open_without_links(d.c_str())); plain.ok()) {
        // The current directory's own path is physical (getcwd), and with no link in the
        // part, ".." is the parent that the lexical form takes.
        if (const std::optional<std::string> dir_path = _abspath(d)) {
          e.owned = std::move(plain);
          e.dir = e.owned.get();
          e.path = _join(*dir_path, e.name);
          return e;
        }
      }
    }
    e.owned = Fd(::openat(base, d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!e.owned.ok()) return std::nullopt;
    e.dir = e.owned.get();
  }
  if (const std::optional<std::string> dir_path = _fd_path(e.dir)) e.path = _join(*dir_path, e.name);
  return e;
}

Lstat _safe_lstat(Entry& e, struct stat& st) noexcept {
  e.st_known = false;
  if (::fstatat(e.dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Lstat::missing : Lstat::unreadable;
  e.st = st;
  e.st_known = true;
  return Lstat::ok;
}

bool _entry_stat(const Entry& e, struct stat& st) noexcept {
  if (e.st_known) {
    st = e.st;
    return true;
  }
  return ::fstatat(e.dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Lstat _safe_lstat(const std::string& abs_path, struct stat& st) noexcept {
  if (::lstat(abs_path.c_str(), &st) == 0) return Lstat::ok;
  return errno == ENOENT ? Lstat::missing : Lstat::unreadable;
}

namespace {
bool dir_empty_at(int dirfd, const char* name) noexcept {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}
}  // namespace

bool _is_dir_empty(const Entry& e) noexcept { return dir_empty_at(e.dir, e.name.c_str()); }
bool _is_dir_empty(const std::string& abs_path) noexcept { return dir_empty_at(AT_FDCWD, abs_path.c_str()); }

}  // namespace guard
