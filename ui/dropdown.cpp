/*
 * Builds a selection control from Tk widgets: a frame with a button that shows the current entry,
 * a label with an arrow laid over it, and a popup menu. The shown text lives in a Tk variable
 * linked to the button, so get, set and the face share one state. A click on button or label runs
 * _on_click, which refills the menu and posts it; choosing an entry runs _select, which stores the
 * text and then notifies the owner. apply_theme keeps the palette for those later refills.
 */
#include "ui/dropdown.h"

#include <utility>

namespace ui {
namespace {

// Colours of a popup opened before any palette was applied.
const Palette FALLBACK = {{"menu_bg", "#fff"}, {"input_fg", "#000"}, {"menu_active", "#eef"}};

}  // namespace

// The widget names are built from the member path, which the class declares ahead of them and
// which is therefore set first; path_ has been moved from by then.
Dropdown::Dropdown(Interp& tk, std::string path_, std::vector<std::string> values_, const std::string& default_value,
                   OnSelect on_select)
    : path(std::move(path_)),
      values(std::move(values_)),
      _current(tk.unique_name("dd_current")),
      _on_select(std::move(on_select)),
      btn(path + ".btn"),
      arrow(path + ".arrow"),
      menu(path + ".menu"),
      tk_(tk),
      commands_(tk) {
  const std::string click = commands_.add([this](const Words&) {
    _on_click();
    return Obj();
  });
  select_cmd_ = commands_.add([this](const Words& args) {
    if (args.size() != 1) throw TclError("wrong # args: should be \"select text\"");
    _select(args[0].str());
    return Obj();
  });

  tk.create("frame", path, {"-bd", 0, "-highlightthickness", 0});
  // Set before the button links to the variable, so the face starts with default_value.
  tk.set_var(_current, default_value);
  tk.create("button", btn,
            {"-textvariable", _current, "-font", font(FONT), "-relief", "flat", "-cursor", "hand2", "-bd", 0,
             "-highlightthickness", 0, "-anchor", "w", "-padx", 8, "-command", click});
  tk.pack(btn, {"-fill", "x", "-ipady", 4});
  tk.create("label", arrow,
            {"-text", "\u25be", "-font", font(FONT_GLYPH), "-bd", 0, "-highlightthickness", 0, "-cursor", "hand2"});
  tk.place(arrow, {"-relx", 1.0, "-x", -8, "-rely", 0.5, "-anchor", "e"});
  // The label covers part of the button and takes the clicks there, so it runs the same command.
  tk.bind(arrow, "<Button-1>", click);
  tk.create("menu", menu, {"-tearoff", 0, "-font", font(FONT), "-bd", 0});
}

std::string Dropdown::get() const { return tk_.get_var(_current); }

void Dropdown::set(const std::string& text) { tk_.set_var(_current, text); }

void Dropdown::update_values(std::vector<std::string> new_values) { values = std::move(new_values); }

void Dropdown::_on_click() {
  // Without this, each opening would append the entries to those of the last one.
  tk_.call({menu, "delete", 0, "end"});
  const Palette& C = _C ? *_C : FALLBACK;
  const std::string& menu_bg = C.at("menu_bg");
  const std::string& input_fg = C.at("input_fg");
  const std::string& menu_active = C.at("menu_active");
  tk_.configure(menu, {"-bg", menu_bg, "-fg", input_fg, "-activebackground", menu_active, "-activeforeground", input_fg,
                       "-bd", 0});
  for (const std::string& text : values) {
    // A list is a well-formed command whatever the entry's text holds.
    tk_.call({menu, "add", "command", "-label", text, "-command", Obj::list({select_cmd_, text}), "-background",
              menu_bg, "-foreground", input_fg, "-activebackground", menu_active, "-activeforeground", input_fg});
  }
  // The popup's corner goes to the button's lower left in screen coordinates: with rooty 300 and
  // height 28 it opens at y 328.
  const int x = std::stoi(tk_.call({"winfo", "rootx", btn}).str());
  const int y = std::stoi(tk_.call({"winfo", "rooty", btn}).str());
  const int h = std::stoi(tk_.call({"winfo", "height", btn}).str());
  // tk_popup rather than a bare post: on X11 only its grab makes a click elsewhere close the
  // popup again.
  tk_.call({"tk_popup", menu, x, y + h});
}

void Dropdown::_select(const std::string& text) {
  set(text);
  // The text is stored first, so a callback that calls get() sees the new entry. Calling an empty
  // std::function would throw.
  if (_on_select) _on_select(text);
}

void Dropdown::_wipe(const std::string& widget, const std::string& input_bg) {
  // One call per colour, because Tk undoes a whole configure call when one of its options is
  // refused.
  for (const char* option : {"-bg", "-highlightbackground", "-highlightcolor"}) {
    tk_.try_call({widget, "configure", option, input_bg});
  }
  tk_.try_call({widget, "configure", "-bd", 0, "-highlightthickness", 0});
}

void Dropdown::apply_theme(const Palette& C) {
  _C = C;
  const std::string& input_bg = C.at("input_bg");
  for (const std::string& w : {path, btn, arrow}) _wipe(w, input_bg);
  tk_.configure(btn, {"-fg", C.at("input_fg"), "-activebackground", input_bg, "-activeforeground", C.at("input_fg")});
  tk_.configure(arrow, {"-fg", C.at("text_dim"), "-activebackground", input_bg});
  tk_.configure(menu, {"-bg", C.at("menu_bg"), "-fg", C.at("input_fg"), "-activebackground", C.at("menu_active"),
                       "-activeforeground", C.at("input_fg"), "-bd", 0});
}

}  // namespace ui
