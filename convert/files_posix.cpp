// The file layer on POSIX systems (files.h).
#include "convert/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace conv {
namespace {

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The converter's own temporary files go by the system call itself, which no interposed
// library sees: inside an agent session the deletion guard that the programs are linked with
// would otherwise move each of them to the user's trash and report it.
int remove_own_file(int dirfd, const char* name) noexcept {
  return static_cast<int>(::syscall(SYS_unlinkat, dirfd, name, 0));
}

bool process_gone(std::uint64_t pid) {
  if (pid == 0 || pid > std::uint64_t(INT32_MAX)) return false;
  return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// Removes, once per directory and process, the temporary outputs of processes that were
// killed between giving an output its temporary name and renaming it. A name whose process
// still runs (or whose id another process has taken since) is left alone.
void clean_stale_temps(const std::string& dir) {
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cleaned.insert(dir).second) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    std::uint64_t pid = 0;
    if (!parse_temp_output_name(e->d_name, pid) || !process_gone(pid)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    remove_own_file(dfd, e->d_name);
  }
  ::closedir(d);
}

}  // namespace

void InputFile::close_handle() noexcept {
  if (handle_ >= 0) ::close(int(handle_));
  handle_ = -1;
}

std::string InputFile::open(const std::string& path) noexcept {
  try {
    close_handle();
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::strerror(err);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
      return std::string("not a regular file (") + kind_of(st.st_mode) + ")";
    }
    // Reads of a regular file never wait anyway; blocking mode keeps them simple.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    handle_ = fd;
    size_ = std::uint64_t(st.st_size);
    error_.clear();
    return {};
  } catch (...) {
    return "out of memory";
  }
}

bool InputFile::is_open() const noexcept { return handle_ >= 0; }

std::optional<std::size_t> InputFile::read(std::uint8_t* dst, std::size_t n) noexcept {
  for (;;) {
    const ssize_t got = ::read(int(handle_), dst, n);
    if (got >= 0) return std::size_t(got);
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    return std::nullopt;
  }
}

std::optional<std::size_t> InputFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) noexcept {
  for (;;) {
    const ssize_t got = ::pread(int(handle_), dst, n, off_t(offset));
    if (got >= 0) return std::size_t(got);
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    return std::nullopt;
  }
}

bool InputFile::rewind() noexcept {
  if (::lseek(int(handle_), 0, SEEK_SET) == 0) return true;
  error_ = std::strerror(errno);
  return false;
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {}

OutputFile::~OutputFile() {
  if (file_)
    std::fclose(file_);
  else if (handle_ >= 0)
    ::close(int(handle_));
  if (!temp_name_.empty()) remove_own_file(AT_FDCWD, temp_name_.c_str());
}

std::string OutputFile::open() {
  const std::string dir = parent_dir(target_);
  clean_stale_temps(dir);
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) anonymous_ = true;
#endif
  if (fd < 0) {
    // A named temporary file, created exclusively with the usual 0666 & ~umask (mkstemp
    // would make it 0600, and reading the umask to mend that is not thread-safe).
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      std::string name = temp_output_name(target_, std::uint64_t(::getpid()), attempt);
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        temp_name_ = name;
      } else if (errno != EEXIST) {
        return errno_text(errno, target_);
      }
    }
    if (fd < 0) return errno_text(EEXIST, target_);
  }
  handle_ = fd;
  file_ = ::fdopen(fd, "wb");
  if (!file_) return errno_text(errno, target_);
  return {};
}

std::string OutputFile::commit() {
  if (std::fflush(file_) != 0 || std::ferror(file_)) return errno_text(errno ? errno : EIO, target_);
  if (anonymous_) {
    const std::string proc = "/proc/self/fd/" + std::to_string(handle_);
    // Straight to the final name when it is free: no temporary name is ever seen, so a kill
    // at any moment leaves either nothing or the complete file.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      anonymous_ = false;
    } else if (errno != EEXIST) {
      return errno_text(errno, target_);
    } else {
      // Taken: there is no call that links over a name, so a unique temporary name is renamed
      // over it. A kill in between leaves that name, which the next output written to this
      // directory removes.
      for (int attempt = 0; attempt < 100 && temp_name_.empty(); ++attempt) {
        std::string name = temp_output_name(target_, std::uint64_t(::getpid()), attempt);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temp_name_ = name;
        } else if (errno != EEXIST) {
          return errno_text(errno, target_);
        }
      }
      if (temp_name_.empty()) return errno_text(EEXIST, target_);
    }
  }
  const int rc = std::fclose(file_);
  file_ = nullptr;
  handle_ = -1;
  if (rc != 0) return errno_text(errno, target_);
  if (!temp_name_.empty()) {
    if (std::rename(temp_name_.c_str(), target_.c_str()) != 0) return errno_text(errno, target_);
    temp_name_.clear();
  }
  return {};
}

}  // namespace conv
