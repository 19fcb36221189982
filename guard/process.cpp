#include "guard/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "guard/common.h"

namespace guard {
namespace {

std::error_code sys_error(int e) { return {e, std::generic_category()}; }

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// A program that ignores SIGCHLD (or sets SA_NOCLDWAIT), itself or by inheriting the setting
// across exec, has the kernel reap each of its children the moment it ends, status and all:
// the bulk guard's verdict was lost and every deletion refused. So while a child of the guard
// runs, children are kept until waited for: SIGCHLD at its default instead of ignored, or the
// program's handler without SA_NOCLDWAIT. When the last one has been reaped the program's
// setting comes back (unless the program has changed it meanwhile), and the children of its
// own that ended in between are reaped as the kernel would have done.
std::mutex sigchld_lock;
int sigchld_holders = 0;
bool sigchld_overridden = false;
struct sigaction sigchld_saved, sigchld_set;

bool reaps_children(const struct sigaction& sa) noexcept {
  return sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT) != 0;
}

void hold_sigchld() noexcept {
  std::lock_guard<std::mutex> lock(sigchld_lock);
  if (sigchld_holders++ > 0) return;
  struct sigaction now;
  if (::sigaction(SIGCHLD, nullptr, &now) != 0 || !reaps_children(now)) return;
  struct sigaction keep = now;
  keep.sa_flags &= ~SA_NOCLDWAIT;
  if (now.sa_handler == SIG_IGN) {
    std::memset(&keep, 0, sizeof keep);
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
  }
  if (::sigaction(SIGCHLD, &keep, nullptr) != 0) return;
  sigchld_saved = now;
  sigchld_set = keep;
  sigchld_overridden = true;
}

void release_sigchld() noexcept {
  std::lock_guard<std::mutex> lock(sigchld_lock);
  if (--sigchld_holders > 0 || !sigchld_overridden) return;
  sigchld_overridden = false;
  struct sigaction now;
  if (::sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler != sigchld_set.sa_handler ||
      (now.sa_flags & SA_NOCLDWAIT) != 0)
    return;
  ::sigaction(SIGCHLD, &sigchld_saved, nullptr);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

int decode_status(int wstatus) noexcept {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return wstatus;
}

// Appends what one read gives; false once the pipe is at its end or broken.
bool drain_once(int fd, std::string& into) noexcept {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = into.size() < Child::CAPTURE_LIMIT ? Child::CAPTURE_LIMIT - into.size() : 0;
      try {
        into.append(buf, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
      } catch (...) {
        // Out of memory: keep draining so the child is not blocked, drop the bytes.
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      holds_sigchld_(std::exchange(other.holds_sigchld_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    holds_sigchld_ = std::exchange(other.holds_sigchld_, false);
  }
  return *this;
}

Child::~Child() { stop(); }

void Child::stop() noexcept {
  Bypass bypass;
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (holds_sigchld_) {
    holds_sigchld_ = false;
    release_sigchld();
  }
}

std::error_code Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) noexcept {
  Bypass bypass;
  stop();
  if (argv.empty()) return sys_error(EINVAL);

  std::vector<char*> args;
  std::vector<char*> envp;
  try {
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    envp.reserve(env.size() + 1);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  } catch (...) {
    return sys_error(ENOMEM);
  }

  // Close-on-exec on our ends, so that neither this child nor any other one started at the
  // same time by another thread inherits them.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return sys_error(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return sys_error(e);
  }
  auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };

  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  s.actions_ok = rc == 0;
  if (rc == 0) rc = posix_spawnattr_init(&s.attr);
  s.attr_ok = s.actions_ok && rc == 0;
  // dup2 clears close-on-exec on the copies; everything above standard error is closed, so
  // descriptors that the guarded program opened without close-on-exec stay with it.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out[1], STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err[1], STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  // The child starts with default signal handling and nothing blocked, whatever the
  // guarded program set up for itself.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) {
    hold_sigchld();
    rc = ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), envp.data());
    if (rc != 0) release_sigchld();
  }
  if (rc != 0) {
    close_all();
    return sys_error(rc);
  }
  holds_sigchld_ = true;
  close_fd(out[1]);
  close_fd(err[1]);
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
  pid_ = pid;
  out_ = out[0];
  err_ = err[0];
  return {};
}

std::error_code Child::wait(std::chrono::milliseconds timeout, ChildResult& result) noexcept {
  Bypass bypass;
  if (pid_ <= 0) return sys_error(ECHILD);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  bool ended = false;
  int ws = 0;

  for (;;) {
    // Reaped before read: once the child has ended, all it wrote is in the pipes, and a
    // grandchild that kept them open must not hold the guard until the time-out.
    if (!ended) {
      const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        ended = true;
        pid_ = -1;
        holds_sigchld_ = false;
        release_sigchld();
      } else if (r < 0 && errno != EINTR) {
        const int e = errno;
        pid_ = -1;
        stop();
        return sys_error(e);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (!ended && left <= 0) {
      stop();
      return std::make_error_code(std::errc::timed_out);
    }

    pollfd fds[2];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    int ready = 0;
    if (n > 0) {
      // While the child runs, look up now and then whether it has ended.
      const int slice = ended ? 0 : static_cast<int>(left < 20 ? left : 20);
      ready = ::poll(fds, n, slice);
      if (ready < 0 && errno != EINTR) {
        const int e = errno;
        stop();
        return sys_error(e);
      }
    } else if (!ended) {
      const timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_;
      if (!drain_once(is_out ? out_ : err_, is_out ? result.out : result.err)) {
        close_fd(is_out ? out_ : err_);
      }
    }
    // Done once the child has ended and nothing is left to read, or, with a grandchild
    // still writing into the pipes, once the time is up.
    if (ended && (ready <= 0 || left <= 0)) {
      close_fd(out_);
      close_fd(err_);
      result.status = decode_status(ws);
      return {};
    }
  }
}

}  // namespace guard
