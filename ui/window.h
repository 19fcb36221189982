// The window controller: builds the frameless main window, owns its widgets and all state of
// the front end, and applies palettes and texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/size.h"
#include "ui/dialogs.h"
#include "ui/dropdown.h"
#include "ui/intake.h"
#include "ui/post.h"
#include "ui/tables.h"
#include "ui/tcl.h"

namespace ui {

// Whether the tkdnd drop extension could be loaded; decides whether drop targets exist.
extern bool HAS_DND;
// package require tkdnd on tk; sets and returns HAS_DND.
bool load_dnd(Interp& tk);

// The parameters a batch takes with it when it starts.
struct BatchParams {
  std::uint32_t width = 0, height = 0;
  std::string format;
  std::string out_dir;
  std::vector<FileEntry> files;
};

// "1024x1024" (or written with "×") as width and height: the command-line tool's reading,
// so that the window and the tool take the same texts.
using cli::parse_size;
// The format tag of a format dropdown entry: "DXT1", "DXT5", else "RGBA8".
std::string fmt_tag(const std::string& label);

// Everything here runs on the user-interface thread; the batch worker reaches the window
// only through poster.
class App {
 public:
  App(Interp& tk, Dialogs& dialogs);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Destroys the window if it still exists.
  ~App();

  // window
  void _build();
  void _set_icon();
  void _apply_theme();
  void _apply_lang();
  void _style_frame(const std::string& frame, const Palette& P);
  void _style_btn(const std::string& button, const Palette& P, const std::string& base, const std::string& text,
                  const std::string& active);
  void _style_progress();
  void _set_status(const std::string& key, const TextArgs& args = {});
  void _refresh_drop_area();
  void _toggle_theme();
  void _toggle_lang();
  void _start_move(int x, int y);
  void _do_move(int x_root, int y_root);

  // file intake
  void _wire_intake();
  void _select_files();
  void _on_drop(const Obj& data);
  void _add_files(const std::vector<std::string>& paths);
  void _clear_files();

  // batch run
  std::string _get_fmt();
  void _select_output();
  void _start_convert();
  static void _wrk(std::shared_ptr<Poster> poster, BatchParams params);
  void _done(int ok, int total, const std::string& out_dir);

  Interp& tk;
  Dialogs& dialogs;
  const std::string root = ".";
  std::string theme = "light";
  Palette C;
  std::string lang = "zh";
  std::vector<FileEntry> files;
  bool converting = false;
  std::string _status_key = "status_ready";
  TextArgs _status_args;
  int _mx = 0, _my = 0;
  std::string _icon;  // the photo image's name, empty without an icon
  // True when a window manager that follows the EWMH manages the window (frameless by
  // request); false when the window is override-redirect: no such manager runs.
  bool managed = false;
  std::shared_ptr<Poster> poster;

  const std::string header = ".header";
  const std::string theme_btn = ".header.theme_btn";
  const std::string lang_btn = ".header.lang_btn";
  const std::string close_btn = ".header.close_btn";
  const std::string title_lbl = ".header.title_lbl";
  const std::string sep = ".sep";
  const std::string main = ".main";
  // tkdnd 2.6 on X11 looks for drop targets only among the toplevel's own children, so the
  // drop area's widgets are children of the root window, packed into their frame with -in.
  const std::string drop_frame = ".drop_frame";
  const std::string drop_icon = ".drop_icon";
  const std::string drop_text = ".drop_text";
  const std::string drop_hint = ".drop_hint";
  const std::string drop_click = ".drop_click";
  const std::string drop_clear = ".drop_clear";
  const std::string settings = ".main.settings";
  const std::string _set_left = ".main.settings.set_left";
  const std::string res_lbl = ".main.settings.set_left.res_lbl";
  std::unique_ptr<Dropdown> res_dd;
  const std::string _set_right = ".main.settings.set_right";
  const std::string fmt_lbl = ".main.settings.set_right.fmt_lbl";
  std::unique_ptr<Dropdown> fmt_dd;
  const std::string out_box = ".main.out_box";
  const std::string out_lbl = ".main.out_box.out_lbl";
  const std::string _out_row = ".main.out_box.out_row";
  std::string out_var;  // name of the Tk text variable holding the output directory
  const std::string out_entry = ".main.out_box.out_row.out_entry";
  const std::string browse_btn = ".main.out_box.out_row.browse_btn";
  const std::string convert_btn = ".main.convert_btn";
  const std::string status_bar = ".status_bar";
  const std::string status_lbl = ".status_bar.status_lbl";
  const std::string progress = ".status_bar.progress";
  const std::string ver_lbl = ".status_bar.ver_lbl";

 private:
  CommandSet commands_;
};

// The user's home directory: HOME (USERPROFILE on Windows), else the password database's.
std::string home_dir();
// The user's home directory joined with "dds_output", as a native path.
std::string default_out_dir();
// dir with a leading "~" alone or before a separator replaced by home, as a shell reads it;
// any other text (also "~name") is returned unchanged, and so is everything when home is empty.
std::string expand_home(const std::string& dir, const std::string& home);

}  // namespace ui
