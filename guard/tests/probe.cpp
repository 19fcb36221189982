// Calls the deletion operations that the hook replaces, as its command line says, and prints
// one line per call with what the caller saw. Run under LD_PRELOAD (or linked with the hook)
// by the interception tests.
//
//   probe OP ARG [OP ARG ...]
//   OP: unlink remove rmdir unlinkat unlinkat_dir   path    (unlinkat with AT_FDCWD)
//       unlinkat_fd rmdirat_fd                      dir/name (descriptor of dir, then name)
//       remove_all remove_all_ec fs_remove fs_remove_ec  path
//       remove_all_what                             path (prints what() of an exception)
//       cd dir | loaded - | atexit_unlink path | stress dir,threads,files
//       ring -                                      io_uring_setup through syscall()
//       syscall_write text                          write(1, text) through syscall()
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string err_name(int e) {
  const char* n = strerrorname_np(e);
  return n ? n : std::to_string(e);
}

std::string c_result(int r) { return r == 0 ? "0" : "-1 " + err_name(errno); }

template <class F>
std::string fs_throwing(F f) {
  try {
    return std::to_string(f());
  } catch (const fs::filesystem_error& e) {
    return "throw " + err_name(e.code().value());
  }
}

template <class F>
std::string fs_ec(F f) {
  std::error_code ec;
  std::string out = std::to_string(static_cast<long long>(f(ec)));
  if (ec) {
    out += ' ';
    out += err_name(ec.value());
  }
  return out;
}

// dir/name: the name's directory opened, the call made relative to it.
std::string at_fd(const std::string& arg, int flags) {
  const std::size_t slash = arg.rfind('/');
  const int fd = ::open(arg.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return "open " + err_name(errno);
  const std::string r = c_result(::unlinkat(fd, arg.substr(slash + 1).c_str(), flags));
  ::close(fd);
  return r;
}

int count_hooks(dl_phdr_info* info, size_t, void* data) {
  const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (name.ends_with("/libsafe_delete.so") || name == "libsafe_delete.so") ++*static_cast<int*>(data);
  return 0;
}

std::string atexit_path;
void unlink_at_exit() {
  std::printf("atexit_unlink %s -> %s\n", atexit_path.c_str(), c_result(::unlink(atexit_path.c_str())).c_str());
  std::fflush(stdout);
}

// threads x files entries dir/p<pid>-t<t>-<i>/same.txt, each holding its own path, made
// first and then unlinked by all threads at once. Prints a summary, then each failure.
std::string stress(const std::string& plan) {
  const std::size_t c1 = plan.find(','), c2 = plan.find(',', c1 + 1);
  const std::string dir = plan.substr(0, c1);
  const int threads = std::stoi(plan.substr(c1 + 1, c2 - c1 - 1));
  const int files = std::stoi(plan.substr(c2 + 1));
  std::vector<std::string> paths;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < files; ++i) {
      const std::string d =
          dir + "/p" + std::to_string(::getpid()) + "-t" + std::to_string(t) + "-" + std::to_string(i);
      fs::create_directories(d);
      paths.push_back(d + "/same.txt");
      std::ofstream(paths.back()) << paths.back();
    }
  }
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::string> failures(paths.size());
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ++ready;
      while (ready.load() < threads) std::this_thread::yield();
      for (int i = 0; i < files; ++i) {
        const std::size_t k = static_cast<std::size_t>(t * files + i);
        if (::unlink(paths[k].c_str()) != 0) {
          failures[k] = paths[k] + " " + err_name(errno);
          ++failed;
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  std::string out =
      std::to_string(paths.size() - failed.load()) + " removed, " + std::to_string(failed.load()) + " failed";
  for (const auto& f : failures) {
    if (!f.empty()) out += "\nfailed " + f;
  }
  return out;
}

std::string run(const std::string& op, const std::string& arg) {
  const char* p = arg.c_str();
  if (op == "unlink") return c_result(::unlink(p));
  if (op == "remove") return c_result(::remove(p));
  if (op == "rmdir") return c_result(::rmdir(p));
  if (op == "unlinkat") return c_result(::unlinkat(AT_FDCWD, p, 0));
  if (op == "unlinkat_dir") return c_result(::unlinkat(AT_FDCWD, p, AT_REMOVEDIR));
  if (op == "unlinkat_fd") return at_fd(arg, 0);
  if (op == "rmdirat_fd") return at_fd(arg, AT_REMOVEDIR);
  if (op == "remove_all") return fs_throwing([&] { return fs::remove_all(arg); });
  if (op == "remove_all_ec") return fs_ec([&](std::error_code& ec) { return fs::remove_all(arg, ec); });
  if (op == "remove_all_what") {
    try {
      return std::to_string(fs::remove_all(arg));
    } catch (const fs::filesystem_error& e) {
      return e.what();
    }
  }
  if (op == "fs_remove") return fs_throwing([&] { return fs::remove(arg); });
  if (op == "fs_remove_ec") return fs_ec([&](std::error_code& ec) { return fs::remove(arg, ec); });
  if (op == "cd") return c_result(::chdir(p));
  if (op == "stress") return stress(arg);
  if (op == "ring") {
    long params[15] = {};  // struct io_uring_params: 120 bytes, zero asks for the defaults
    const long fd = ::syscall(SYS_io_uring_setup, 1, params);
    if (fd < 0) return "-1 " + err_name(errno);
    ::close(static_cast<int>(fd));
    return "ring";
  }
  if (op == "syscall_write") {
    const long n = ::syscall(SYS_write, 1, arg.data(), arg.size());
    return n < 0 ? "-1 " + err_name(errno) : "wrote " + std::to_string(n);
  }
  if (op == "loaded") {
    int n = 0;
    dl_iterate_phdr(count_hooks, &n);
    return std::to_string(n);
  }
  if (op == "atexit_unlink") {
    atexit_path = arg;
    std::atexit(unlink_at_exit);
    return "registered";
  }
  return "unknown operation";
}

}  // namespace

int main(int argc, char** argv) {
  // "buffered": from here on the lines stay in stdout's buffer, as a program's output does
  // when it goes to a pipe, until the program ends.
  bool flush = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "buffered") {
      flush = false;
      continue;
    }
    std::printf("%s %s -> %s\n", argv[i], argv[i + 1], run(argv[i], argv[i + 1]).c_str());
    if (flush) std::fflush(stdout);
  }
  return 0;
}
