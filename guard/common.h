// Types and small helpers shared by every part of the deletion guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

// A failure raised to the caller of a replaced deletion: the POSIX errno value that best
// describes it (EIO when the system gave none) and the message text.
struct Error {
  int errnum = 0;
  std::string message;
};
// Nothing on success.
using Status = std::optional<Error>;

// The failure for an exception caught at a noexcept boundary: ENOMEM for std::bad_alloc,
// EIO with "[safe-delete] " and the exception's text for any other. Call it only inside a
// catch block.
Error _error_from_exception() noexcept;

// While a Bypass lives on a thread, the replaced deletion calls made on that thread go
// straight to the system's own functions. The guard's own file operations run inside one,
// so they never route themselves to the trash; other threads are not affected.
class Bypass {
 public:
  Bypass() noexcept;
  ~Bypass();
  Bypass(const Bypass&) = delete;
  Bypass& operator=(const Bypass&) = delete;
};
bool bypassing() noexcept;

// A value set up at activation that outlives every static destructor: exit handlers of the
// guarded program may still delete files, and their deletions still reach the guard. Its
// constructor is constexpr, so it is ready before any constructor of this library runs.
template <class T>
union Forever {
  constexpr Forever() : value() {}
  ~Forever() {}
  T& operator*() noexcept { return value; }
  T* operator->() noexcept { return &value; }
  T value;
};

// A file descriptor owned by its holder; closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now and reports close's own failure (a late write error on some file systems).
  int close() noexcept;
  // Gives the number up without closing it (it is no longer this holder's to close).
  void release() noexcept { fd_ = -1; }

 private:
  int fd_;
};

// An environment variable, empty when unset.
std::string_view _env_value(const char* name) noexcept;

// s cut at every sep; empty pieces kept ("a//b" gives "a", "", "b").
std::vector<std::string_view> _split(std::string_view s, char sep);

// s without leading and trailing white space.
std::string_view _trim(std::string_view s) noexcept;

}  // namespace guard
