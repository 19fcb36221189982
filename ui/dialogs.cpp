/*
 * Turns dialog requests into Tk commands on one interpreter and converts their string or list
 * results into C++ values. A cancelled chooser comes back from Tk as an empty result, which
 * becomes an empty vector or nullopt. Opening a folder bypasses Tk: the path is made absolute,
 * then handed to the Windows shell or to a spawned opener program.
 */
#include "ui/dialogs.h"

#include "ui/resource_path.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace ui {

// Letters are lowered first, so "*.Dds" and "*.dds" both give "*.[dD][dD][sS]". Digits,
// punctuation and non-ASCII bytes pass through unchanged.
std::string any_case_pattern(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower >= 'a' && lower <= 'z') {
      out += '[';
      out += lower;
      out += static_cast<char>(lower - 'a' + 'A');
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> TkDialogs::open_files(const std::string& title, const std::vector<FileFilter>& filters) {
  // The native dialogs of Windows and macOS ignore case already, and read no brackets.
  const bool x11 = tk_.call({"tk", "windowingsystem"}).str() == "x11";
  Words types;
  for (const FileFilter& f : filters) {
    Words patterns;
    for (const std::string& p : f.patterns) patterns.push_back(x11 ? any_case_pattern(p) : p);
    // Tk expects each file type as a name followed by a list of patterns. Building it from nested
    // lists keeps a name with spaces as one element.
    types.push_back(Obj::list({f.name, Obj::list(patterns)}));
  }
  // With -multiple set, Tk returns a list even for one file, so a path containing spaces must be
  // read as an element and not as plain text.
  const Obj chosen =
      tk_.call({"tk_getOpenFile", "-parent", ".", "-multiple", 1, "-title", title, "-filetypes", Obj::list(types)});
  std::vector<std::string> out;
  for (const Obj& p : chosen.elements(tk_.raw())) out.push_back(p.str());
  return out;
}

std::optional<std::string> TkDialogs::choose_directory(const std::string& title) {
  const std::string dir = tk_.call({"tk_chooseDirectory", "-parent", ".", "-title", title}).str();
  if (dir.empty()) return std::nullopt;
  return dir;
}

void TkDialogs::info(const std::string& title, const std::string& text) {
  tk_.call({"tk_messageBox", "-parent", ".", "-icon", "info", "-type", "ok", "-title", title, "-message", text});
}

void TkDialogs::error(const std::string& title, const std::string& text) {
  tk_.call({"tk_messageBox", "-parent", ".", "-icon", "error", "-type", "ok", "-title", title, "-message", text});
}

// For a yesno box Tk returns the name of the pressed button, "yes" or "no".
bool TkDialogs::ask_yes_no(const std::string& title, const std::string& text) {
  return tk_.call({"tk_messageBox", "-parent", ".", "-icon", "question", "-type", "yesno", "-title", title, "-message",
                   text})
             .str() == "yes";
}

void TkDialogs::open_directory(const std::string& dir) { open_in_file_manager(dir); }

bool open_in_file_manager(const std::string& dir) {
  // An absolute path can never be taken for an option of the opener.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(utf8_path(dir), ec);
  if (ec) return false;
#ifdef _WIN32
  const std::wstring wide = target.wstring();
  const auto rc =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a status dressed as a handle: values above 32 mean success, lower ones
  // are error codes.
  return rc > 32;
#else
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // Kept in a named variable because argv points into it until the spawn call returns.
  const std::string path = target.string();
  char* argv[] = {const_cast<char*>(opener), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // The opener is looked up on PATH. Failure is reported through the return value, not errno.
  if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) return false;
  // An exited child stays a zombie until waited for, and waiting here would block the caller. A
  // wait interrupted by a signal is retried; the exit status is not used.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
#endif
}

}  // namespace ui
