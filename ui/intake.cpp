// File intake: the drop area's clicks and drops, and the file list.
#include "ui/intake.h"

#include "ui/window.h"

namespace ui {

void App::_wire_intake() {
  const std::string select = commands_.add([this](const Words&) {
    _select_files();
    return Obj();
  });
  const std::string drop = commands_.add([this](const Words& args) {
    if (args.size() != 1) throw TclError("wrong # args: should be \"drop data\"");
    _on_drop(args[0]);
    return Obj("copy");
  });
  for (const std::string& w : {drop_frame, drop_icon, drop_text, drop_hint, drop_click}) {
    tk.bind(w, "<Button-1>", select);
  }
  if (HAS_DND) {
    for (const std::string& w : {drop_frame, drop_icon, drop_text, drop_hint, drop_click, drop_clear}) {
      tk.call({"tkdnd::drop_target", "register", w, "DND_Files"});
      tk.bind(w, "<<Drop>>", drop + " %D");
    }
  }
  tk.configure(drop_clear, {"-command", commands_.add([this](const Words&) {
                 _clear_files();
                 return Obj();
               })});
}

void App::_select_files() {
  const std::vector<FileFilter> filters{
      {tr(lang, "filetypes_img"),
       {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.tga", "*.tif", "*.tiff", "*.webp", "*.gif", "*.ico", "*.psd", "*.exr"}},
      {tr(lang, "filetypes_all"), {"*.*"}},
  };
  const std::vector<std::string> chosen = dialogs.open_files(tr(lang, "sel_files_title"), filters);
  if (!chosen.empty()) _add_files(chosen);
}

void App::_on_drop(const Obj& data) {
  const bool x11 = tk.call({"tk", "windowingsystem"}).str() == "x11";
  std::vector<std::string> paths;
  for (const Obj& item : data.elements(tk.raw())) {
    paths.push_back(x11 ? repair_byte_decoded(item.str()) : item.str());
  }
  _add_files(paths);
}

void App::_add_files(const std::vector<std::string>& paths) {
  for (const std::string& raw : paths) {
    const std::string path = clean_path(raw);
    if (!conv::is_accepted(path)) continue;
    bool listed = false;
    for (const FileEntry& f : files) listed = listed || f.path == path;
    if (!listed) files.push_back(make_entry(path));
  }
  if (!files.empty()) {
    _set_status("status_loaded", {{"n", static_cast<long long>(files.size())}});
  } else {
    _set_status("status_ready");
  }
  _refresh_drop_area();
}

void App::_clear_files() {
  files.clear();
  _refresh_drop_area();
  _set_status("status_ready");
}

}  // namespace ui
