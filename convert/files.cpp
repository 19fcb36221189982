// The parts of the file layer that every system shares: message text and the temporary
// names of outputs.
#include "convert/files.h"

#include <cstring>
#include <string>
#include <utility>

namespace conv {

std::string errno_text(int err, const std::string& path) {
  return std::string(std::strerror(err)) + ": '" + path + "'";
}

// Target "a.png", pid 1234 and attempt 0 give "a.png.tmp1234_0", in the target's own directory.
std::string temp_output_name(const std::string& target, std::uint64_t pid, int attempt) {
  return target + ".tmp" + std::to_string(pid) + "_" + std::to_string(attempt);
}

// Works from the right, so underscores or ".tmp" inside NAME do no harm. In "a.png.tmp1234_0" the
// underscore is at 13, the digits start at 9 and ".tmp" at 5. pid is written only on success.
bool parse_temp_output_name(const std::string& name, std::uint64_t& pid) {
  // NAME.tmpPID_N with both numbers in decimal.
  const auto underscore = name.find_last_of('_');
  if (underscore == std::string::npos || underscore + 1 == name.size()) return false;
  for (std::size_t i = underscore + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  std::size_t start = underscore;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  // A start below 5 would leave no NAME before ".tmp".
  if (start == underscore || start < 5 || name.compare(start - 4, 4, ".tmp") != 0) return false;
  // Ten digits hold any 32-bit id and keep stoull from throwing out of range.
  if (underscore - start > 10) return false;
  pid = std::stoull(name.substr(start, underscore - start));
  return true;
}

InputFile::~InputFile() { close_handle(); }

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(other.handle_), size_(other.size_), error_(std::move(other.error_)) {
  // Leaves the source closed, so its destructor cannot close the handle now owned here.
  other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close_handle();
    handle_ = other.handle_;
    size_ = other.size_;
    error_ = std::move(other.error_);
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace conv
