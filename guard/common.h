// Types shared by every part of the deletion guard.
#pragma once

#include <optional>
#include <string>

namespace guard {

// A failure raised to the caller of a replaced deletion: the POSIX errno value that best
// describes it (EIO when the system gave none) and the message text.
struct Error {
  int errnum = 0;
  std::string message;
};
// Nothing on success.
using Status = std::optional<Error>;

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

}  // namespace guard
