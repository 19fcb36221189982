/*
 * Gives the window tests a private X display, child processes, scripted dialogs, and ways to drive
 * and photograph the screen. Linking it in is enough to get the display: a global test environment
 * starts Xvfb before the first test and sets DISPLAY, which Tk and the helper programs then use.
 * Short commands go through run, which waits for them, while window managers and drag sources are
 * held as a Child and stopped when it is destroyed. Tk runs in the test's own thread, so waits
 * that must let the window react serve its events instead of sleeping.
 */
#include "ui/tests/support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace uitest {
namespace {

// The result points into the strings of argv, so argv must outlive it and stay unchanged. The null
// at the end is how the spawn call finds the end of the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// One Xvfb per test process: -displayfd lets the server pick a free display number, so test
// processes started in parallel never race for one.
class DisplayEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ui::tcl_startup(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv{"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                  "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server keeps only the writing end. With the parent's copy closed after the spawn, a
    // server that dies early shows up as end of file instead of a long wait.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ), 0) << "Xvfb is not installed";
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    // The server writes its number and a newline, so "7\n" makes DISPLAY ":7". The 15 seconds
    // apply to each byte waited for.
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    // The check matters: kill with -1 would signal every process this user is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Registered while static objects are initialised, so before main. GoogleTest owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment* const display_env = ::testing::AddGlobalTestEnvironment(new DisplayEnv);

}  // namespace

// Runs a program to its end and returns its exit code, or -1 if it could not be started or was
// ended by a signal. Standard output and error share one pipe, so output gets both in the order
// they were written. The pipe is read to its end before waiting; a child with more to say than the
// pipe holds would otherwise block forever.
int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  auto args = c_argv(argv);
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process held a writing end, the read loop below would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child leads a process group of its own, whose number equals its pid, so the destructor can
// reach programs it has started as well. A failed start throws nothing: pid_ becomes -1 and
// running() is false from then on.
Child::Child(const std::vector<std::string>& argv, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_argv(argv);
  if (posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

// Also collects the exit status, which the system hands out only once, so it is stored and later
// calls ask no more. A child ended by a signal counts as 128 plus the signal number: SIGTERM, 15,
// gives 143.
bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Looks every 20 ms. The result is empty if the child is still running at the end of the time or
// never started.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

Child::~Child() {
  if (!running()) return;
  // A negative pid addresses the whole process group. The group gets two seconds to end by itself
  // before SIGKILL, and the wait after that leaves no zombie.
  kill(-pid_, SIGTERM);
  if (!wait_exit(std::chrono::seconds(2))) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Starts the named window manager and returns once it has control of the display, as windows
// opened earlier might not be managed yet. Failures are recorded in the running test rather than
// thrown, and the result is null only for an unknown name. The manager lives as long as the
// returned Child.
std::unique_ptr<Child> start_wm(const std::string& name) {
  std::unique_ptr<Child> wm;
  // What the display shows once the manager is ready: twm makes its icon manager after it
  // has taken over the root window; openbox names itself on the root window.
  std::vector<std::string> probe;
  std::string ready;
  if (name == "twm") {
    // Without placement rules twm asks the user to place every new window by hand; Xvfb has
    // only its built-in core font "fixed", and twm gives up when its default fonts are missing.
    const std::filesystem::path rc = std::filesystem::path(DDSTOOL_BINARY_DIR) / "ui" / "test-twmrc";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // twm reads it.
    std::ofstream(rc) << "RandomPlacement\nUsePPosition \"on\"\nNoTitle\n"
                         "TitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\n"
                         "IconFont \"fixed\"\nIconManagerFont \"fixed\"\n";
    wm = std::make_unique<Child>(std::vector<std::string>{"twm", "-f", rc.string()}, true);
    probe = {"xwininfo", "-root", "-tree"};
    ready = "\"TWM Icon Manager\"";
  } else if (name == "openbox") {
    // The system's own configuration, whatever the user running the tests keeps.
    wm = std::make_unique<Child>(
        std::vector<std::string>{"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"}, true);
    probe = {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"};
    ready = "window id #";
  } else {
    ADD_FAILURE() << "unknown window manager " << name;
    return wm;
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Also ends when the manager exits, so a missing program fails at once instead of after 20
  // seconds.
  while (wm->running() && std::chrono::steady_clock::now() < end) {
    run(probe, &out);
    if (out.find(ready) != std::string::npos) return wm;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << name << " did not come up (is it installed?)";
  return wm;
}

// Like the other dialogs here, it records the call and returns at once with the reply the test has
// set, so nothing blocks waiting for a user.
std::vector<std::string> FakeDialogs::open_files(const std::string& title, const std::vector<ui::FileFilter>& filters) {
  calls.push_back({"open_files", title, "", filters});
  return files_reply;
}
std::optional<std::string> FakeDialogs::choose_directory(const std::string& title) {
  calls.push_back({"choose_directory", title, "", {}});
  return directory_reply;
}
void FakeDialogs::info(const std::string& title, const std::string& text) {
  calls.push_back({"info", title, text, {}});
}
void FakeDialogs::error(const std::string& title, const std::string& text) {
  calls.push_back({"error", title, text, {}});
}
bool FakeDialogs::ask_yes_no(const std::string& title, const std::string& text) {
  calls.push_back({"ask_yes_no", title, text, {}});
  return yes_reply;
}
void FakeDialogs::open_directory(const std::string& dir) { calls.push_back({"open_directory", "", dir, {}}); }
std::vector<std::string> FakeDialogs::kinds() const {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.kind);
  return out;
}

// A drag source in its own Tk process, offering the files named on its command line as a
// file manager does: file URIs with every byte outside [A-Za-z0-9/._~-] percent-encoded.
const char* const DRAG_SOURCE = R"(
package require tkdnd
wm overrideredirect . 1
wm geometry . 160x80+20+20
label .src -text drag -bg yellow
pack .src -fill both -expand 1
proc uri {path} {
  set out file://
  foreach b [split [encoding convertto utf-8 $path] ""] {
    if {[regexp {^[A-Za-z0-9/._~-]$} $b]} {append out $b} else {append out [format %%%02X [scan $b %c]]}
  }
  return $out
}
set ::uris {}
foreach f $argv {lappend ::uris [uri $f]}
tkdnd::drag_source register .src DND_Files
bind .src <<DragInitCmd>> {list copy DND_Files $::uris}
)";

void move(int x, int y) {
  ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}), 0);
}

// Returns before the source's window is up; callers wait for its geometry, 160x80+20+20. The
// script is written into tmp, which must exist until wish has read it.
std::unique_ptr<Child> start_drag_source(const TempDir& tmp, const std::vector<std::string>& paths) {
  const std::string script = tmp / "drag_source.tcl";
  std::ofstream(script) << DRAG_SOURCE;
  std::vector<std::string> argv{"wish", script};
  argv.insert(argv.end(), paths.begin(), paths.end());
  return std::make_unique<Child>(argv);
}

// Presses the button at (100, 60), the middle of the source window: 20 + 160/2 and 20 + 80/2. It
// then moves in twelve steps, since a drag is recognised by motion under a held button. For x =
// 400 the steps are 25 pixels, from 125 to exactly 400. Pass tk when the target is in this
// process: it has to answer the source's messages during the drag, which a plain sleep would
// prevent.
void drag_from_source(int x, int y, ui::Interp* tk) {
  const auto move = [](int mx, int my) {
    ASSERT_EQ(run({"xdotool", "mousemove", "--sync", std::to_string(mx), std::to_string(my)}), 0);
  };
  const auto idle = [tk](int ms) {
    if (tk) {
      wait_until(
          *tk, [] { return false; }, std::chrono::milliseconds(ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  };
  move(100, 60);
  ASSERT_EQ(run({"xdotool", "mousedown", "1"}), 0);
  for (int step = 1; step <= 12; ++step) {
    move(100 + (x - 100) * step / 12, 60 + (y - 60) * step / 12);
    idle(40);
  }
  ASSERT_EQ(run({"xdotool", "mouseup", "1"}), 0);
}

// Looks for the geometry as text in the list of windows, up to 150 times with 100 ms between, so
// for at least 15 seconds before giving up. With tk given, its events are served meanwhile.
bool wait_for_window(const std::string& geometry, ui::Interp* tk) {
  std::string tree;
  for (int i = 0; i < 150; ++i) {
    run({"xwininfo", "-root", "-tree"}, &tree);
    if (tree.find(geometry) != std::string::npos) return true;
    if (tk) {
      wait_until(
          *tk, [] { return false; }, std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return false;
}

std::unique_ptr<ui::Interp> make_interp() {
  std::string error;
  auto tk = ui::Interp::create(error);
  if (!tk) throw std::runtime_error("Tk did not start: " + error);
  return tk;
}

// After update, takes whatever events are still queued and returns when none is ready, without
// waiting for new ones.
void pump(ui::Interp& tk) {
  tk.call({"update"});
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
}

// The condition is tested before the clock, so one that already holds succeeds even with no time
// left. It sleeps only when no event was ready. The interpreter is not used, because Tcl serves
// events per thread.
bool wait_until(ui::Interp&, const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// HAS_DND is shared by the whole process and may still be set from an earlier window, so it is
// cleared here. It has to be settled before the App is built.
Window::Window(bool with_dnd) : tk(make_interp()) {
  if (with_dnd) {
    ui::load_dnd(*tk);
  } else {
    ui::HAS_DND = false;
  }
  app = std::make_unique<ui::App>(*tk, dialogs);
  update();
}

void write_png(ui::Interp& tk, const std::string& path, int w, int h, const std::string& colour) {
  const std::string img = tk.call({"image", "create", "photo", "-width", w, "-height", h}).str();
  tk.call({img, "put", colour, "-to", 0, 0, w, h});
  tk.call({img, "write", path, "-format", "png"});
  tk.call({"image", "delete", img});
}

// Dumps the root window, so picture coordinates equal screen coordinates, then converts the dump
// to PNG and deletes it. A failed step marks the test as failed but returns only from here; the
// caller goes on.
void screenshot(const std::string& png) {
  std::filesystem::create_directories(std::filesystem::path(png).parent_path());
  const std::string xwd = png + ".xwd";
  ASSERT_EQ(run({"xwd", "-root", "-silent", "-out", xwd}), 0);
  ASSERT_EQ(run({"/usr/bin/convert", "xwd:" + xwd, "png:" + png}), 0);
  std::filesystem::remove(xwd);
}

// Tk returns red, green and blue as decimal numbers: 99 102 241 becomes "#6366f1". The buffer
// holds just that, seven characters and the closing null. The letters are lower case, so expected
// colours must be too.
std::string pixel(ui::Interp& tk, const std::string& png, int x, int y) {
  const std::string img = tk.call({"image", "create", "photo", "-file", png}).str();
  const ui::Obj rgb = tk.call({img, "get", x, y});
  tk.call({"image", "delete", img});
  const auto parts = rgb.elements(tk.raw());
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", std::stoi(parts.at(0).str()), std::stoi(parts.at(1).str()),
                std::stoi(parts.at(2).str()));
  return buf;
}

std::filesystem::path shots_dir() { return std::filesystem::path(DDSTOOL_BINARY_DIR) / "ui" / "ui-shots"; }

}  // namespace uitest
