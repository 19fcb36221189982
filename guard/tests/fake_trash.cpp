// A stand-in for the outside trash program: `linux-x64 PATH`. What it does is chosen by
// FAKE_TRASH_MODE; every run appends its argument to FAKE_TRASH_LOG first.
//   move         rename PATH into FAKE_TRASH_STORE, exit 0
//   fail_msg     "  cannot reach the trash  " on standard error, exit 4
//   fail_silent  exit 3
//   hang         write the pid to the log, sleep a minute
//   flood        a megabyte on each output, then move
//   fds          the open descriptors and LD_PRELOAD into the log, then move
//   bad_text     bytes that are not UTF-8 on standard error, exit 0 without moving
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void log_line(const std::string& line) {
  if (FILE* f = std::fopen(env("FAKE_TRASH_LOG").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int move(const std::string& path) {
  const std::string store = env("FAKE_TRASH_STORE") + "/" + path.substr(path.rfind('/') + 1);
  if (std::rename(path.c_str(), store.c_str()) != 0) {
    std::perror("rename");
    return 5;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::string path = argv[1];
  const std::string mode = env("FAKE_TRASH_MODE");
  log_line("run " + path);
  if (mode == "move") return move(path);
  if (mode == "fail_msg") {
    std::fputs("  cannot reach the trash  \n", stderr);
    return 4;
  }
  if (mode == "fail_silent") return 3;
  if (mode == "hang") {
    log_line("pid " + std::to_string(::getpid()));
    ::sleep(60);
    return 0;
  }
  if (mode == "flood") {
    const std::string block(1 << 20, 'x');
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fwrite(block.data(), 1, block.size(), stderr);
    std::fflush(nullptr);
    return move(path);
  }
  if (mode == "fds") {
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
        fds += std::string(fds.empty() ? "" : " ") + e->d_name;
      }
      ::closedir(d);
    }
    log_line("fds " + fds);
    log_line("LD_PRELOAD=" + env("LD_PRELOAD"));
    log_line("MARKER=" + env("FAKE_TRASH_MARKER"));
    return move(path);
  }
  if (mode == "bad_text") {
    std::fputs("\xff\xfe not text\n", stderr);
    return 0;
  }
  return 65;
}
