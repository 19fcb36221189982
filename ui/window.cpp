#include "ui/window.h"

#include <tk.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ui/frameless.h"
#include "ui/resource_path.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif
#if defined(__unix__) && !defined(__APPLE__)
#include <X11/Xproto.h>
#endif

namespace ui {

bool HAS_DND = false;

namespace {

[[maybe_unused]] int ignore_x_error(ClientData, XErrorEvent*) { return 0; }

}  // namespace

bool load_dnd(Interp& tk) {
  HAS_DND = tk.try_call({"package", "require", "tkdnd"});
  if (HAS_DND) {
    // A drop whose data cannot be fetched (the source window went away, or gave up its
    // selection before we asked) fails inside tkdnd's event handling and would raise Tk's
    // modal error dialog over the window. Such a drop adds nothing, like any refused input;
    // every other background error still reaches Tk's usual handler.
    const std::string handler = tk.unique_name("bgerror");
    tk.call({"proc", handler, "message options",
             "if {[string match {*xdnd::_*} [dict get $options -errorinfo]]} return\n"
             "bgerror $message"});
    tk.call({"interp", "bgerror", "", handler});
  }
#if defined(__unix__) && !defined(__APPLE__)
  if (HAS_DND) {
    // Drag-and-drop messages go to other programs' windows, which may be gone by the time
    // the message is sent; without a handler Xlib's default one ends the whole program.
    Tk_Window main_window = Tk_MainWindow(tk.raw());
    Tk_CreateErrorHandler(Tk_Display(main_window), BadWindow, X_SendEvent, -1, ignore_x_error, nullptr);
  }
#endif
  return HAS_DND;
}

std::string home_dir() {
  std::filesystem::path home;
#ifdef _WIN32
  // The wide form: the narrow environment is in the ANSI code page, not UTF-8.
  if (const wchar_t* h = _wgetenv(L"USERPROFILE")) home = h;
#else
  if (const char* h = std::getenv("HOME")) home = h;
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
  }
#endif
  return path_utf8(home);
}

std::string default_out_dir() {
  std::filesystem::path p = utf8_path(home_dir()) / "dds_output";
  return path_utf8(p.make_preferred());
}

std::string expand_home(const std::string& dir, const std::string& home) {
  if (home.empty() || dir.empty() || dir[0] != '~') return dir;
#ifdef _WIN32
  const bool separator = dir.size() > 1 && (dir[1] == '/' || dir[1] == '\\');
#else
  const bool separator = dir.size() > 1 && dir[1] == '/';
#endif
  if (dir.size() > 1 && !separator) return dir;
  return home + dir.substr(1);
}

App::App(Interp& tk_, Dialogs& dialogs_) : tk(tk_), dialogs(dialogs_), commands_(tk_) {
  poster = Poster::create(*this);
  // With send, any client of the display could run Tcl inside the program; deleting the
  // command also takes the program off the display's list of send targets.
  tk.try_call({"rename", "send", ""});
  Tk_SetClass(Tk_MainWindow(tk.raw()), PROGRAM_NAME);
  // A manager stacks its windows without regard to an override-redirect one: every dialog
  // would open underneath it, and its entry would never get keyboard focus. So where a
  // manager runs, the window is a managed one that asks for no decorations; it stays
  // withdrawn until that request is on its wrapper, so it never maps with a frame.
  managed = wm_running(tk);
  if (managed) {
    tk.call({"wm", "withdraw", root});
  } else {
    tk.call({"wm", "overrideredirect", root, 1});
  }
  tk.call({"wm", "geometry", root, "560x620+400+200"});
  tk.call({"wm", "minsize", root, 460, 540});
  tk.call({"wm", "resizable", root, 0, 0});
  theme = "light";
  C = THEMES.at(theme);
  lang = "zh";
  tk.configure(root, {"-bg", C.at("bg"), "-bd", 0, "-highlightthickness", 0});
  _set_icon();
  files.clear();
  converting = false;
  _status_key = "status_ready";
  _status_args.clear();
  _build();
  _apply_theme();
  _apply_lang();
  if (managed) {
    // Lays the withdrawn window out and makes its wrapper, still unmapped.
    tk.call({"update", "idletasks"});
    hide_decorations(tk);
    tk.call({"wm", "deiconify", root});
  }
  // Posts arriving after the window is gone must find nothing to touch.
  tk.bind(root, "<Destroy>", commands_.add([this](const Words& args) {
    if (!args.empty() && args[0].str() == root) poster->detach();
    return Obj();
  }) + " %W");
}

App::~App() {
  if (Tk_MainWindow(tk.raw()) != nullptr) tk.try_call({"destroy", root});
  poster->detach();
}

void App::_set_icon() {
  try {
    const std::string file = resource_path("icon.png");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(utf8_path(file), ec)) return;
    const std::string image = tk.call({"image", "create", "photo", "-file", file}).str();
    tk.call({"wm", "iconphoto", root, "-default", image});
    _icon = image;
  } catch (...) {
    // The platform's default icon stays.
  }
}

void App::_build() {
  const auto cmd = [this](auto fn) {
    return commands_.add([this, fn](const Words& args) {
      fn(args);
      return Obj();
    });
  };
  const Words flat{"-bd", 0, "-highlightthickness", 0};
  const Words button{"-bd", 0, "-highlightthickness", 0, "-relief", "flat", "-cursor", "hand2"};
  const auto with = [](Words base, const Words& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };

  tk.create("frame", header, with(flat, {"-height", 40, "-cursor", "fleur"}));
  tk.pack(header, {"-fill", "x"});
  tk.call({"pack", "propagate", header, 0});
  tk.create("button", theme_btn,
            with(button, {"-font", font(FONT_S), "-command", cmd([this](const Words&) { _toggle_theme(); })}));
  tk.pack(theme_btn, {"-side", "left", "-padx", Obj::list({10, 0})});
  tk.create(
      "button", lang_btn,
      with(button, {"-text", "EN", "-font", font(FONT_S), "-command", cmd([this](const Words&) { _toggle_lang(); })}));
  tk.pack(lang_btn, {"-side", "left", "-padx", Obj::list({4, 0})});
  tk.create("button", close_btn,
            with(button, {"-text", "\u2715", "-font", font(FONT_GLYPH), "-command", cmd([this](const Words&) {
                            tk.call({"destroy", root});
                          })}));
  tk.pack(close_btn, {"-side", "right", "-padx", Obj::list({0, 6})});
  tk.create("label", title_lbl, with(flat, {"-font", font(FONT_T)}));
  tk.place(title_lbl, {"-relx", 0.5, "-rely", 0.5, "-anchor", "center"});

  tk.create("frame", sep, with(flat, {"-height", 2, "-bg", "#6366f1"}));
  tk.pack(sep, {"-fill", "x"});

  tk.create("frame", main, flat);
  tk.pack(main, {"-fill", "both", "-expand", 1, "-padx", 20, "-pady", 12});

  tk.create("frame", drop_frame, {"-bd", 0, "-highlightthickness", 2, "-cursor", "hand2"});
  tk.pack(drop_frame, {"-in", main, "-fill", "x", "-ipady", 14});
  tk.create("label", drop_icon, with(flat, {"-text", "\U0001F5BC", "-font", font(FONT_ICON)}));
  tk.pack(drop_icon, {"-in", drop_frame, "-pady", Obj::list({10, 0})});
  tk.create("label", drop_text, with(flat, {"-font", font(FONT), "-justify", "center", "-wraplength", 480}));
  tk.pack(drop_text, {"-in", drop_frame});
  tk.create("label", drop_hint, with(flat, {"-font", font(FONT_S), "-justify", "center", "-wraplength", 480}));
  tk.pack(drop_hint, {"-in", drop_frame, "-pady", Obj::list({2, 4})});
  tk.create("label", drop_click, with(flat, {"-font", font(FONT_S)}));
  tk.pack(drop_click, {"-in", drop_frame, "-pady", Obj::list({0, 10})});
  // The pressed text keeps the light close colour in both themes.
  tk.create("button", drop_clear, with(button, {"-font", font(FONT_S), "-activeforeground", "#ef4444"}));
  _wire_intake();

  tk.create("frame", settings, flat);
  tk.pack(settings, {"-fill", "x", "-pady", Obj::list({12, 0})});
  // Packed side by side, each column would take its own requested width plus half the rest,
  // and so change width with the chosen entries; a uniform grid keeps the two equal.
  tk.call({"grid", "columnconfigure", settings, Obj::list({0, 1}), "-weight", 1, "-uniform", "settings"});
  tk.create("frame", _set_left, flat);
  tk.call({"grid", _set_left, "-row", 0, "-column", 0, "-sticky", "new", "-padx", Obj::list({0, 6})});
  tk.create("label", res_lbl, with(flat, {"-font", font(FONT)}));
  tk.pack(res_lbl, {"-anchor", "w", "-pady", Obj::list({0, 5})});
  res_dd = std::make_unique<Dropdown>(tk, _set_left + ".res_dd",
                                      std::vector<std::string>{"32x32", "64x64", "128x128", "256x256", "512x512",
                                                               "1024x1024", "2048x2048", "4096x4096"},
                                      "1024x1024");
  tk.pack(res_dd->path, {"-fill", "x"});
  tk.create("frame", _set_right, flat);
  tk.call({"grid", _set_right, "-row", 0, "-column", 1, "-sticky", "new", "-padx", Obj::list({6, 0})});
  tk.create("label", fmt_lbl, with(flat, {"-font", font(FONT)}));
  tk.pack(fmt_lbl, {"-anchor", "w", "-pady", Obj::list({0, 5})});
  fmt_dd = std::make_unique<Dropdown>(
      tk, _set_right + ".fmt_dd", std::vector<std::string>{"BC1 (DXT1)", "BC3 (DXT5)", "未压缩 RGBA"}, "BC3 (DXT5)");
  tk.pack(fmt_dd->path, {"-fill", "x"});

  tk.create("frame", out_box, flat);
  tk.pack(out_box, {"-fill", "x", "-pady", Obj::list({12, 0})});
  tk.create("label", out_lbl, with(flat, {"-font", font(FONT)}));
  tk.pack(out_lbl, {"-anchor", "w", "-pady", Obj::list({0, 5})});
  tk.create("frame", _out_row, flat);
  tk.pack(_out_row, {"-fill", "x"});
  out_var = tk.unique_name("out_var");
  tk.set_var(out_var, default_out_dir());
  tk.create("entry", out_entry, with(flat, {"-textvariable", out_var, "-font", font(FONT), "-relief", "flat"}));
  tk.pack(out_entry, {"-side", "left", "-fill", "x", "-expand", 1, "-ipady", 6});
  // Nobody gives an override-redirect window keyboard focus: a click on the entry takes it
  // explicitly so that typing reaches it. A managed window gets it from its manager.
  if (!managed) tk.bind(out_entry, "<Button-1>", "focus -force %W");
  tk.create("button", browse_btn,
            with(button, {"-font", font(FONT), "-command", cmd([this](const Words&) { _select_output(); })}));
  tk.pack(browse_btn, {"-side", "left", "-padx", Obj::list({8, 0})});
  tk.create("button", convert_btn,
            with(button, {"-font", font(FONT_B), "-command", cmd([this](const Words&) { _start_convert(); })}));
  tk.pack(convert_btn, {"-fill", "x", "-ipady", 10, "-pady", Obj::list({14, 0})});

  tk.create("frame", status_bar, with(flat, {"-height", 26}));
  tk.pack(status_bar, {"-fill", "x", "-side", "bottom"});
  tk.call({"pack", "propagate", status_bar, 0});
  tk.create("label", status_lbl, with(flat, {"-font", font(FONT_S)}));
  tk.pack(status_lbl, {"-side", "left", "-padx", 10});
  tk.create("ttk::progressbar", progress, {"-mode", "determinate", "-length", 140});
  tk.pack(progress, {"-side", "right", "-padx", 10});
  tk.create("label", ver_lbl, with(flat, {"-text", "v1.1", "-font", font(FONT_S)}));
  tk.pack(ver_lbl, {"-side", "right", "-padx", Obj::list({0, 4})});

  const auto to_int = [](const Obj& o) { return std::stoi(o.str()); };
  tk.bind(header, "<Button-1>",
          cmd([this, to_int](const Words& a) { _start_move(to_int(a.at(0)), to_int(a.at(1))); }) + " %x %y");
  tk.bind(header, "<B1-Motion>",
          cmd([this, to_int](const Words& a) { _do_move(to_int(a.at(0)), to_int(a.at(1))); }) + " %X %Y");
}

void App::_style_frame(const std::string& frame, const Palette& P) {
  tk.configure(frame, {"-bg", P.at("bg"), "-highlightbackground", P.at("bg"), "-highlightcolor", P.at("bg"), "-bd", 0,
                       "-highlightthickness", 0});
}

void App::_style_btn(const std::string& button, const Palette& P, const std::string& base, const std::string& text,
                     const std::string& active) {
  tk.configure(button, {"-bg", P.at(base), "-fg", P.at(text), "-activebackground", P.at(active), "-activeforeground",
                        P.at(text), "-bd", 0, "-highlightthickness", 0, "-highlightbackground", P.at(base),
                        "-highlightcolor", P.at(base), "-relief", "flat"});
}

void App::_style_progress() {
  tk.call({"ttk::style", "theme", "use", "clam"});
  tk.call({"ttk::style", "configure", "TProgressbar", "-background", C.at("accent"), "-troughcolor", C.at("input_bg"),
           "-borderwidth", 0, "-thickness", 5});
}

void App::_apply_theme() {
  const Palette& P = C;
  const auto c = [&P](const char* key) { return Obj(P.at(key)); };
  const Words flat{"-bd", 0, "-highlightthickness", 0};
  const auto style = [this, &flat](const std::string& w, Words opts) {
    opts.insert(opts.end(), flat.begin(), flat.end());
    tk.configure(w, opts);
  };

  tk.configure(root, {"-bg", c("bg")});
  style(header, {"-bg", c("panel"), "-highlightbackground", c("panel"), "-highlightcolor", c("panel")});
  for (const std::string& b : {theme_btn, lang_btn}) {
    style(b, {"-bg", c("panel"), "-fg", c("text_dim"), "-activebackground", c("hover"), "-activeforeground",
              c("text_dim"), "-highlightbackground", c("panel"), "-highlightcolor", c("panel")});
  }
  style(title_lbl, {"-bg", c("panel"), "-fg", c("text")});
  style(close_btn, {"-bg", c("panel"), "-fg", c("text_dim"), "-activebackground", c("close_hover"), "-activeforeground",
                    c("close_fg"), "-highlightbackground", c("panel"), "-highlightcolor", c("panel")});
  _style_frame(main, P);
  tk.configure(drop_frame, {"-bg", c("drop_bg"), "-highlightbackground", c("drop_border"), "-highlightcolor",
                            c("drop_border"), "-bd", 0});
  style(drop_icon, {"-bg", c("drop_bg"), "-fg", c("text")});
  style(drop_text, {"-bg", c("drop_bg"), "-fg", c("text_dim")});
  style(drop_hint, {"-bg", c("drop_bg"), "-fg", c("text_muted")});
  style(drop_click, {"-bg", c("drop_bg"), "-fg", c("accent")});
  style(drop_clear,
        {"-bg", c("drop_bg"), "-fg", c("close_fg"), "-activebackground", c("close_hover"), "-cursor", "hand2"});
  _style_frame(settings, P);
  for (const std::string& l : {res_lbl, fmt_lbl}) style(l, {"-bg", c("bg"), "-fg", c("text_dim")});
  for (const std::string& f : {_set_left, _set_right}) {
    style(f, {"-bg", c("bg"), "-highlightbackground", c("bg"), "-highlightcolor", c("bg")});
  }
  res_dd->apply_theme(P);
  fmt_dd->apply_theme(P);
  _style_frame(out_box, P);
  style(out_lbl, {"-bg", c("bg"), "-fg", c("text_dim")});
  _style_frame(_out_row, P);
  style(out_entry, {"-bg", c("input_bg"), "-fg", c("input_fg"), "-insertbackground", c("input_fg"),
                    "-highlightbackground", c("input_bg"), "-highlightcolor", c("input_bg")});
  _style_btn(browse_btn, P, "panel", "text", "accent");
  tk.configure(browse_btn, {"-activeforeground", "white"});
  _style_btn(convert_btn, P, "success", "btn_text", "success_h");
  style(status_bar,
        {"-bg", c("status_bar"), "-highlightbackground", c("status_bar"), "-highlightcolor", c("status_bar")});
  style(status_lbl, {"-bg", c("status_bar"), "-fg", c("text_dim")});
  style(ver_lbl, {"-bg", c("status_bar"), "-fg", c("text_muted")});
  _style_progress();
}

namespace {

// The drop area's glyph. Tk 8.6 on Windows draws a character outside the Basic Multilingual
// Plane as two boxes, so there the picture glyph is shown as a small image of itself.
#ifdef _WIN32
// The photo image named name from the resource file, created once.
std::string glyph_image(Interp& tk, const std::string& name, const std::string& file) {
  try {
    tk.call({"image", "type", name});
  } catch (...) {
    tk.call({"image", "create", "photo", name, "-file", resource_path(file)});
  }
  return name;
}
#endif

void show_glyph(Interp& tk, const std::string& label, const std::string& glyph) {
#ifdef _WIN32
  if (glyph == "\U0001F5BC") {
    try {
      tk.configure(label, {"-image", glyph_image(tk, "ddstool_picture", "picture.png"), "-text", ""});
      return;
    } catch (...) {
      // Without the image the glyph is drawn as text, boxes and all.
    }
  }
  tk.configure(label, {"-image", "", "-text", glyph});
#else
  tk.configure(label, {"-text", glyph});
#endif
}

// A button text that starts with the folder glyph: on Windows the glyph is an image beside it.
void show_button_text(Interp& tk, const std::string& button, const std::string& text) {
#ifdef _WIN32
  const std::string folder = "\U0001F4C2 ";
  if (text.rfind(folder, 0) == 0) {
    try {
      tk.configure(button, {"-image", glyph_image(tk, "ddstool_folder", "folder.png"), "-compound", "left", "-text",
                            " " + text.substr(folder.size())});
      return;
    } catch (...) {
    }
  }
#endif
  tk.configure(button, {"-text", text});
}

}  // namespace

void App::_apply_lang() {
  // Tk's own dialogs take their button texts from msgcat. Its Chinese table answers a yes/no
  // question with OK and Cancel; ours reads yes and no. Set after the locale change, which
  // loads Tk's table the first time and would replace an earlier entry.
  tk.try_call({"::msgcat::mclocale", lang == "zh" ? "zh_cn" : "en"});
  tk.try_call({"namespace", "eval", "::tk", Obj::list({"::msgcat::mcset", "zh_cn", "&Yes", "&是"})});
  tk.try_call({"namespace", "eval", "::tk", Obj::list({"::msgcat::mcset", "zh_cn", "&No", "&否"})});
  const std::string shown = fmt_dd->get();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < fmt_dd->values.size(); ++i) {
    if (fmt_dd->values[i] == shown) {
      pos = i;
      break;
    }
  }
  const std::vector<std::string> formats{tr(lang, "fmt_dxt1"), tr(lang, "fmt_dxt5"), tr(lang, "fmt_rgba")};
  fmt_dd->update_values(formats);
  fmt_dd->set(formats[pos]);
  tk.configure(title_lbl, {"-text", tr(lang, "title")});
  tk.call({"wm", "title", root, tr(lang, "title")});
  tk.configure(theme_btn, {"-text", tr(lang, theme == "light" ? "theme_dark" : "theme_light")});
  tk.configure(lang_btn, {"-text", lang == "zh" ? "EN" : "中"});
  _refresh_drop_area();
  tk.configure(res_lbl, {"-text", tr(lang, "res_label")});
  tk.configure(fmt_lbl, {"-text", tr(lang, "fmt_label")});
  tk.configure(out_lbl, {"-text", tr(lang, "out_label")});
  show_button_text(tk, browse_btn, tr(lang, "browse"));
  tk.configure(convert_btn, {"-text", tr(lang, "convert")});
  _set_status(_status_key, _status_args);
}

void App::_refresh_drop_area() {
  if (files.empty()) {
    show_glyph(tk, drop_icon, "\U0001F5BC");
    tk.configure(drop_text, {"-text", tr(lang, "drop_text")});
    tk.configure(drop_hint, {"-text", tr(lang, "drop_hint")});
    tk.configure(drop_click, {"-text", tr(lang, "drop_click")});
    tk.call({"pack", "forget", drop_clear});
  } else {
    show_glyph(tk, drop_icon, "\u2705");
    tk.configure(drop_text, {"-text", tr(lang, "drop_loaded", {{"n", static_cast<long long>(files.size())}})});
    std::string hint;
    // One line per name, however long: a wrapped name would push the convert button and the
    // status bar out of the window.
    const Obj hint_font = font(FONT_S);
    const auto width = [this, &hint_font](const std::string& text) {
      return std::stoi(tk.call({"font", "measure", hint_font, "-displayof", drop_hint, text}).str());
    };
    const int room = std::stoi(tk.cget(drop_hint, "-wraplength"));
    const auto fit = [&](const std::string& name) { return elide_middle(name, room, width); };
    for (const std::string& line : hint_lines(files, lang, fit)) hint += (hint.empty() ? "" : "\n") + line;
    tk.configure(drop_hint, {"-text", hint});
    tk.configure(drop_click, {"-text", tr(lang, "drop_add_more")});
    if (tk.call({"winfo", "manager", drop_clear}).str() != "pack") {
      tk.pack(drop_clear, {"-in", drop_frame, "-pady", Obj::list({2, 10})});
    }
  }
  tk.configure(drop_clear, {"-text", tr(lang, "drop_clear")});
}

void App::_set_status(const std::string& key, const TextArgs& args) {
  _status_key = key;
  _status_args = args;
  const std::string& text = LANGS.at(lang).at(key);
  tk.configure(status_lbl, {"-text", args.empty() ? text : render(text, args)});
}

void App::_toggle_theme() {
  theme = theme == "light" ? "dark" : "light";
  C = THEMES.at(theme);
  _apply_theme();
  _apply_lang();
}

void App::_toggle_lang() {
  lang = lang == "zh" ? "en" : "zh";
  _apply_lang();
}

void App::_start_move(int x, int y) {
  _mx = x;
  _my = y;
}

void App::_do_move(int x_root, int y_root) {
  const auto num = [this](const char* what, const std::string& w) {
    return std::stoi(tk.call({"winfo", what, w}).str());
  };
  // However far the pointer goes, the header stays within reach to drag the window back.
  const Position p = keep_on_screen({x_root - _mx, y_root - _my}, num("width", root), num("screenwidth", root),
                                    num("screenheight", root), num("height", header));
  // A negative coordinate follows its plus sign ("+-150+0"): that far past the screen's left
  // edge. Written as "-150" it would count from the right edge instead.
  std::string position = "+";
  position += std::to_string(p.x);
  position += '+';
  position += std::to_string(p.y);
  tk.call({"wm", "geometry", root, position});
}

}  // namespace ui
