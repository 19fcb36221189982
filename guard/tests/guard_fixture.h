// Helpers of the routing, activation and interception tests: a scratch tree outside the
// temporary roots with its own HOME and data home, the helper programs built beside the
// tests, and child processes run through the guard's own process object.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "guard/activate.h"
#include "guard/process.h"
#include "guard/routing.h"

#if defined(__SANITIZE_ADDRESS__)
#define GUARD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GUARD_SANITIZED 1
#endif
#endif

namespace guard_test {

namespace fs = std::filesystem;

// A sanitizer runtime must come first in the process, so nothing can be preloaded ahead of it.
#ifdef GUARD_SANITIZED
#define SKIP_IF_PRELOAD_IMPOSSIBLE() \
  GTEST_SKIP() << "built with a sanitizer, whose runtime must load before any preloaded library"
#else
#define SKIP_IF_PRELOAD_IMPOSSIBLE() (void)0
#endif

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline bool lexists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A fresh directory for one test, outside every temporary root (/tmp, $TMPDIR), since
// entries under those are exempt and never reach the trash. Holds home/ (HOME) and
// home/.local/share (the data home); removed afterwards.
class Scratch {
 public:
  Scratch() {
    for (const fs::path& base : {fs::path(DDSTOOL_BINARY_DIR) / "guard-scratch", fs::path("/var/tmp")}) {
      std::error_code ec;
      fs::create_directories(base, ec);
      const auto cf = guard::_path_for_compare(base.string());
      if (ec || !cf || guard::_is_under_os_tmp_dir(*cf, guard::_build_os_tmp_dirs(tempdir()))) continue;
      std::string tmpl = (base / "t.XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      root_ = *guard::_path_for_compare(tmpl);
      break;
    }
    if (root_.empty()) throw std::runtime_error("no scratch directory outside the temporary roots");
    fs::create_directories(data_home());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& rel) const { return root_ / rel; }
  fs::path home() const { return root_ / "home"; }
  fs::path data_home() const { return home() / ".local/share"; }
  fs::path trash_files() const { return data_home() / "Trash/files"; }
  fs::path trash_info() const { return data_home() / "Trash/info"; }

 private:
  static std::string tempdir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
  }
  fs::path root_;
};

// Sets an environment variable for the lifetime of the object (nullopt: unset).
class Env {
 public:
  Env(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~Env() { set(old_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

struct Outcome {
  int status = -1000;
  std::string out;
  std::string err;
};

// Runs argv with exactly env and waits (a minute at most).
inline Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
  guard::Child child;
  guard::ChildResult r;
  Outcome out;
  if (const auto ec = child.start(argv, envv)) {
    out.err = "cannot start: " + ec.message();
    return out;
  }
  if (const auto ec = child.wait(std::chrono::seconds(60), r)) {
    out.err = "wait failed: " + ec.message();
    return out;
  }
  return {r.status, r.out, r.err};
}

// One report line taken apart: {"operation":"trash","runtime":"python","path":P,
// "timestamp":T} and nothing else, P as written (escaped), T of 13 digits (milliseconds of
// this century). nullopt for anything else, a mixed or cut line included.
struct ReportLine {
  std::string path_json;
  long long ms = 0;
};
inline std::optional<ReportLine> parse_report_line(const std::string& line) {
  const std::string head = R"({"operation":"trash","runtime":"python","path":")";
  const std::string middle = R"(","timestamp":)";
  if (!line.starts_with(head) || line.size() < head.size() + middle.size() + 14 || line.back() != '}') {
    return std::nullopt;
  }
  const std::string digits = line.substr(line.size() - 14, 13);
  if (line.compare(line.size() - 14 - middle.size(), middle.size(), middle) != 0 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  ReportLine r{line.substr(head.size(), line.size() - 14 - middle.size() - head.size()), std::stoll(digits)};
  // Inside the string every quotation mark is escaped; an unescaped one would mean two lines
  // ran into each other.
  for (std::size_t i = 0; i < r.path_json.size(); ++i) {
    if (r.path_json[i] == '\\') {
      ++i;
    } else if (r.path_json[i] == '"') {
      return std::nullopt;
    }
  }
  return r;
}

// A bulk-guard script for the real Node.js runtime.
inline fs::path node_script(const Scratch& s, const std::string& name, const std::string& body) {
  const fs::path p = s / ("scripts/" + name + ".js");
  write_file(p, body);
  return p;
}

inline std::string node_bin() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace guard_test
