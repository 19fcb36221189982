// uibench: the window's batch, timed. It starts a private Xvfb, opens the converter's window
// with dialogs that answer no, lists the files, presses the convert button and runs the event
// loop until the batch's completion step, exactly as a user's batch runs.
//
//   uibench OUT_DIR FILE...     prints window_batch_files and window_batch_s
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tcl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/dialogs.h"
#include "ui/tcl.h"
#include "ui/window.h"

extern char** environ;

namespace {

// Every question answered no, nothing shown.
class NoDialogs : public ui::Dialogs {
 public:
  std::vector<std::string> open_files(const std::string&, const std::vector<ui::FileFilter>&) override { return {}; }
  std::optional<std::string> choose_directory(const std::string&) override { return std::nullopt; }
  void info(const std::string&, const std::string& text) override {
    std::fprintf(stderr, "uibench: %s\n", text.c_str());
  }
  void error(const std::string&, const std::string& text) override {
    std::fprintf(stderr, "uibench: %s\n", text.c_str());
  }
  bool ask_yes_no(const std::string&, const std::string&) override { return false; }
  void open_directory(const std::string&) override {}
};

// Xvfb on a display number of its own choosing (-displayfd); stopped when this goes.
class Display {
 public:
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    if (rc == 0) {
      pollfd p{fds[0], POLLIN, 0};
      char c = 0;
      while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    } else {
      pid_ = -1;
    }
    close(fds[0]);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  ~Display() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: uibench OUT_DIR FILE...\n");
    return 2;
  }
  Display display;
  if (!display.start()) {
    std::fprintf(stderr, "uibench: Xvfb did not start\n");
    return 1;
  }
  ui::tcl_startup(argv[0]);
  std::string error;
  std::unique_ptr<ui::Interp> tk = ui::Interp::create(error);
  if (!tk) {
    std::fprintf(stderr, "uibench: Tk did not start: %s\n", error.c_str());
    return 1;
  }
  ui::HAS_DND = false;
  NoDialogs dialogs;
  auto app = std::make_unique<ui::App>(*tk, dialogs);
  tk->set_var(app->out_var, argv[1]);
  app->_add_files(std::vector<std::string>(argv + 2, argv + argc));
  tk->call({"update"});

  const auto t0 = std::chrono::steady_clock::now();
  tk->invoke(app->convert_btn);
  // The loop wakes for every post of the worker; the short sleep only covers a wake-up lost
  // between the check and the wait.
  while (app->converting)
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const std::string status = tk->cget(app->status_lbl, "-text");
  std::printf("window_batch_files %d\nwindow_batch_s %.6g\nwindow_batch_status %s\n", argc - 2, t, status.c_str());
  app.reset();
  tk.reset();
  return 0;
}
