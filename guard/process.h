// Child processes of the deletion guard: the bulk-guard runtime and the trash program.
//
// A child is started directly (posix_spawn, never through a shell), with exactly the
// environment it is given, standard input inherited, standard output and standard error
// captured through pipes, and no other descriptor of this process. Waiting drains both pipes
// so that a chatty child cannot block on a full pipe, and kills the child at the time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace guard {

// What a child left behind when it ended.
struct ChildResult {
  // Its exit status; a child ended by a signal gives the negative signal number.
  int status = 0;
  std::string out;
  std::string err;
};

// One child process. Move-only; the destructor stops a child that still runs (SIGKILL, then
// reaped), so no path out of the guard leaves one behind.
class Child {
 public:
  // Each captured stream keeps at most this many bytes; the rest is read and dropped, so that
  // a runaway child cannot fill the guarded process's memory.
  static constexpr std::size_t CAPTURE_LIMIT = std::size_t{1} << 20;

  Child() noexcept = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts argv[0] with the arguments argv and exactly the environment env ("NAME=value"
  // strings). A program named without a slash is looked up on the executable search path.
  // Returns the system's error when the child could not be started: ENOENT for a missing
  // program, EACCES for one that may not be executed, ENOEXEC for a file that is no
  // executable. argv must not be empty.
  std::error_code start(const std::vector<std::string>& argv, const std::vector<std::string>& env) noexcept;

  // Reads both outputs until the child has ended and reaps it, at most for timeout. When the
  // time runs out the child is killed and reaped, and std::errc::timed_out is returned;
  // result then holds what it had written so far. Any other error is the system's.
  std::error_code wait(std::chrono::milliseconds timeout, ChildResult& result) noexcept;

  // The child's process id while it runs, -1 when there is none.
  pid_t pid() const noexcept { return pid_; }

 private:
  void stop() noexcept;

  pid_t pid_ = -1;
#ifdef _WIN32
  // The process and the read ends of its two pipes (HANDLEs).
  void* process_ = nullptr;
  void* out_h_ = nullptr;
  void* err_h_ = nullptr;
#else
  int out_ = -1;
  int err_ = -1;
  // Whether this child holds SIGCHLD at its default (see process.cpp).
  bool holds_sigchld_ = false;
#endif
};

}  // namespace guard
