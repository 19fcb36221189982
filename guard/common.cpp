/*
 * Closes owned descriptors, counts bypasses per thread, turns caught exceptions into Error values
 * and cuts strings. Fd closes through close_fd alone, which hides the platform difference. The
 * string helpers return views into their input, so the underlying text must outlive the result.
 */
#include "guard/common.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace guard {
namespace {
// A count, not a flag: when a nested Bypass ends, 2 drops to 1 and the outer one still holds.
thread_local int bypass_depth = 0;

// The system's own close, the one part of Fd that differs between systems.
int close_fd(int fd) noexcept {
#ifdef _WIN32
  return ::_close(fd);
#else
  return ::close(fd);
#endif
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close_fd(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int Fd::close() noexcept {
  const int r = fd_ >= 0 ? close_fd(fd_) : 0;
  // Forgotten even if closing failed, so the destructor cannot close a number reused since.
  fd_ = -1;
  return r;
}

Bypass::Bypass() noexcept { ++bypass_depth; }
Bypass::~Bypass() { --bypass_depth; }
bool bypassing() noexcept { return bypass_depth > 0; }

Error _error_from_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error{ENOMEM, std::strerror(ENOMEM)};
  } catch (const std::exception& e) {
    // Building the message can itself throw; the plain EIO result below then serves.
    try {
      return Error{EIO, std::string("[safe-delete] ") + e.what()};
    } catch (...) {
    }
  } catch (...) {
  }
  return Error{EIO, std::strerror(EIO)};
}

std::string_view _env_value(const char* name) noexcept {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

std::vector<std::string_view> _split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // With <=, a final separator yields a last empty piece: for "a/", pos reaches 2, the size.
  while (pos <= s.size()) {
    std::size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) end = s.size();
    parts.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::string_view _trim(std::string_view s) noexcept {
  constexpr std::string_view space = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace guard
