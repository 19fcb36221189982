// Test support: a private X display per test process, a window under test, a stand-in for
// the modal dialogs, child processes and temporary directories.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "ui/dialogs.h"
#include "ui/tcl.h"
#include "ui/window.h"

namespace uitest {

// Runs argv (no shell) and returns its exit status; -1 when it could not start.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A process started in the background and stopped (TERM, then KILL) when this goes.
class Child {
 public:
  // quiet sends its output to /dev/null.
  explicit Child(const std::vector<std::string>& argv, bool quiet = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running();
  // Waits up to timeout for the exit; its status, or nothing when still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// A window manager on the test display, for the tests that need one, started and ready to
// manage windows: "twm" (which knows nothing of the EWMH) or "openbox" (an EWMH manager).
// Fails the test when it does not come up.
std::unique_ptr<Child> start_wm(const std::string& name);
inline std::unique_ptr<Child> start_twm() { return start_wm("twm"); }

using TempDir = ddstest::TempDir;

// Records every dialog and answers from scripted replies.
class FakeDialogs : public ui::Dialogs {
 public:
  struct Call {
    std::string kind;  // "open_files", "choose_directory", "info", "error", "ask_yes_no", "open_directory"
    std::string title;
    std::string text;
    std::vector<ui::FileFilter> filters;
  };
  std::vector<Call> calls;
  std::vector<std::string> files_reply;
  std::optional<std::string> directory_reply;
  bool yes_reply = false;

  std::vector<std::string> open_files(const std::string& title, const std::vector<ui::FileFilter>& filters) override;
  std::optional<std::string> choose_directory(const std::string& title) override;
  void info(const std::string& title, const std::string& text) override;
  void error(const std::string& title, const std::string& text) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  void open_directory(const std::string& dir) override;
  std::vector<std::string> kinds() const;
};

// A fresh interpreter with Tk on the test display.
std::unique_ptr<ui::Interp> make_interp();

// Runs every pending event without waiting.
void pump(ui::Interp& tk);
// Runs events until pred holds or timeout passes; returns pred().
bool wait_until(ui::Interp& tk, const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A drag source in its own Tk process at +20+20, offering paths as a file manager does, and
// a drag of it with the real pointer to (x, y). tk, when given, keeps running during the drag
// (an in-process drop target needs its loop to turn).
std::unique_ptr<Child> start_drag_source(const TempDir& tmp, const std::vector<std::string>& paths);
void drag_from_source(int x, int y, ui::Interp* tk);

// Waits until the screen has a top-level window of this geometry ("560x620+400+200").
bool wait_for_window(const std::string& geometry, ui::Interp* tk);

// The window under test with fake dialogs.
struct Window {
  std::unique_ptr<ui::Interp> tk;
  FakeDialogs dialogs;
  std::unique_ptr<ui::App> app;
  explicit Window(bool with_dnd = false);
  std::string cget(const std::string& w, const std::string& opt) { return tk->cget(w, opt); }
  std::string eval(const ui::Words& words) { return tk->call(words).str(); }
  int winfo(const char* what, const std::string& w) { return std::stoi(eval({"winfo", what, w})); }
  void update() { tk->call({"update"}); }
};

// Writes a w x h PNG of one colour with Tk's own photo writer.
void write_png(ui::Interp& tk, const std::string& path, int w, int h, const std::string& colour = "#3080c0");

// The RGB of one screen pixel as "#rrggbb", read from a screenshot saved at png.
void screenshot(const std::string& png);
std::string pixel(ui::Interp& tk, const std::string& png, int x, int y);

// Where the test's pictures go.
std::filesystem::path shots_dir();

}  // namespace uitest
