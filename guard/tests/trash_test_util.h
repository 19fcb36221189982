// Test helpers of the trash back-end tests: temporary trees, a private HOME and data home per
// test, tmpfs mounts, child processes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "guard/trash.h"
#include "testing/temp_dir.h"

namespace trash_test {

namespace fs = std::filesystem;

using TempDir = ddstest::TempDir;

// Sets an environment variable for the lifetime of the object, restoring the old value.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A mount on an existing directory, taken away again with the object. Needs root;
// available() is false (with why()) where mounting is not possible.
class Mount {
 public:
  Mount(const std::string& target, const char* source, const char* type, unsigned long flags, const std::string& data)
      : target_(target) {
    if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
      why_ = std::string("cannot mount ") + (type ? type : "the bind mount") + " (" + std::strerror(errno) +
             "); needs root and mount rights";
      return;
    }
    mounted_ = true;
  }
  ~Mount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool available() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string target_;
  bool mounted_ = false;
  std::string why_;
};

// A tmpfs mounted on a fresh directory: a second, real file system.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& options = "size=16m")
      : dir_("trash_mnt"), mount_(dir_.path(), "tmpfs", "tmpfs", 0, options) {}
  bool available() const { return mount_.available(); }
  const std::string& why() const { return mount_.why(); }
  const std::string& path() const { return dir_.path().native(); }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  // Read-only from now on, with what it holds.
  bool remount_read_only() {
    return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  TempDir dir_;
  Mount mount_;
};

#define TRASH_REQUIRE_TMPFS(t)                       \
  do {                                               \
    if (!(t).available()) GTEST_SKIP() << (t).why(); \
  } while (0)

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_bits(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string message_of(const guard::Status& s) { return s ? s->message : "(success)"; }

// The Path= line's value of a trash-info file.
inline std::string path_value(const std::string& info_file) {
  std::istringstream in(read_file(info_file));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Path=", 0) == 0) return line.substr(5);
  return "";
}

// s has the form YYYY-MM-DD<sep>HH:MM:SS, nothing more.
inline bool is_date_time(const std::string& s, char sep) {
  const std::string pattern = std::string("dddd-dd-dd") + sep + "dd:dd:dd";
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (pattern[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != pattern[i]) return false;
  return true;
}

// Runs argv with stdin fed from `input`, returning the exit status and stdout+stderr.
struct ChildResult {
  int status = -1;
  std::string output;
};
inline ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = "") {
  ChildResult r;
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!input.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in_pipe[1], input.data(), input.size());
  }
  ::close(in_pipe[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test: its own HOME and data home below a fresh directory, and the back-end set up
// for them.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    fs::create_directories(home_ / "data");
    home_env_.emplace("HOME", home_.path());
    xdg_env_.emplace("XDG_DATA_HOME", home_ / "data");
    ASSERT_FALSE(guard::_platform_init(guard::Platform::freedesktop));
  }
  void TearDown() override { ::umask(old_umask_); }
  std::string trash_files() const { return guard::_home_trash + "/files"; }
  std::string trash_info() const { return guard::_home_trash + "/info"; }

  TempDir home_{"trash_home"};
  std::optional<EnvVar> home_env_, xdg_env_;
  mode_t old_umask_ = 022;
};

}  // namespace trash_test
