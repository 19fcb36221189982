// The native dialogs and the file manager, behind one interface so tests can stand in for
// them; the window uses TkDialogs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/tcl.h"

namespace ui {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.png", "*.*"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Existing files chosen by the user, in the dialog's order; empty when cancelled.
  virtual std::vector<std::string> open_files(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  // The chosen directory, or nothing when cancelled.
  virtual std::optional<std::string> choose_directory(const std::string& title) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
  // True when the user answers yes.
  virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
  // Shows dir in the desktop's file manager without waiting for it; failures are ignored.
  virtual void open_directory(const std::string& dir) = 0;
};

// Tk's own dialogs on the given interpreter, parented to the root window.
class TkDialogs : public Dialogs {
 public:
  explicit TkDialogs(Interp& tk) : tk_(tk) {}
  std::vector<std::string> open_files(const std::string& title, const std::vector<FileFilter>& filters) override;
  std::optional<std::string> choose_directory(const std::string& title) override;
  void info(const std::string& title, const std::string& text) override;
  void error(const std::string& title, const std::string& text) override;
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  void open_directory(const std::string& dir) override;

 private:
  Interp& tk_;
};

// A glob pattern that matches its ASCII letters in either case: "*.png" becomes
// "*.[pP][nN][gG]". Tk's own file dialog on X11 matches patterns case-sensitively, while the
// accepted extensions are case-insensitive.
std::string any_case_pattern(const std::string& pattern);

// Starts the platform's file manager on dir (xdg-open on Linux and the BSDs, open on macOS,
// the shell's "open" verb on Windows) as a direct child, never through a shell, and returns
// without waiting: the child is reaped on a thread of its own. False when it cannot start.
bool open_in_file_manager(const std::string& dir);

}  // namespace ui
