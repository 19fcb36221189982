// Dropdown: a flat selection control, a face showing the current entry with an arrow glyph,
// and a popup menu of all entries posted under the face.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/tables.h"
#include "ui/tcl.h"

namespace ui {

class Dropdown {
 public:
  using OnSelect = std::function<void(const std::string&)>;

  // Builds the frame at path with its face, arrow and menu. No colours are set: the owner
  // calls apply_theme before the control is first shown.
  Dropdown(Interp& tk, std::string path, std::vector<std::string> values, const std::string& default_value,
           OnSelect on_select = {});
  Dropdown(const Dropdown&) = delete;
  Dropdown& operator=(const Dropdown&) = delete;

  std::string get() const;
  // Shows text, whether or not it is one of values; the callback is not called.
  void set(const std::string& text);
  // Takes effect at the next opening of the popup; the shown entry stays.
  void update_values(std::vector<std::string> new_values);
  void apply_theme(const Palette& C);

  // Opens the popup: rebuilt from values and the last palette at every opening.
  void _on_click();
  void _select(const std::string& text);

  const std::string path;  // the frame
  std::vector<std::string> values;
  const std::string _current;  // name of the Tk text variable the face shows
  OnSelect _on_select;
  std::optional<Palette> _C;
  const std::string btn, arrow, menu;

 private:
  void _wipe(const std::string& widget, const std::string& input_bg);

  Interp& tk_;
  CommandSet commands_;
  std::string select_cmd_;
};

}  // namespace ui
