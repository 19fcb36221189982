// The one temporary-directory helper of the test programs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ddstest {

// A fresh empty directory below the system's temporary directory, named after tag, removed
// with everything in it when the object goes. Deletions there are exempt from the deletion
// guard, so a guarded test process really removes it.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "ddstool") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "_XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ddstest
