// Palettes, text tables and fonts of the window: constant data, compiled in.
#pragma once

#include <map>
#include <string>

namespace ui {

// Palette key ("bg", "text_dim", ...) to a Tk colour "#rrggbb".
using Palette = std::map<std::string, std::string>;
// Text key ("title", "status_done", ...) to a UTF-8 text with "{name}" placeholders.
using TextTable = std::map<std::string, std::string>;
// Placeholder name ("n", "i", "ok", "total") to its whole-number value.
using TextArgs = std::map<std::string, long long>;

// "light" and "dark", the same 19 keys each.
extern const std::map<std::string, Palette> THEMES;
// "zh" and "en", the same 35 keys each, with the same placeholders per key.
extern const std::map<std::string, TextTable> LANGS;

struct FontSpec {
  std::string family;  // empty: the toolkit's default family
  int size = 0;        // points
  std::string weight;  // empty: normal
};

inline const std::string UI_FAMILY = "Microsoft YaHei UI";
inline const FontSpec FONT{UI_FAMILY, 10, ""};
inline const FontSpec FONT_S{UI_FAMILY, 9, ""};
inline const FontSpec FONT_T{UI_FAMILY, 13, "bold"};
inline const FontSpec FONT_B{UI_FAMILY, 11, "bold"};
// The close button, the dropdown arrow and the drop-area icon use the default family.
inline const FontSpec FONT_GLYPH{"", 12, ""};
inline const FontSpec FONT_ICON{"", 24, ""};

// text with every "{name}" of args replaced by the decimal value; other text is kept as is.
std::string render(const std::string& text, const TextArgs& args);

// The text of key in language lang, rendered with args. Throws std::out_of_range for an
// unknown language or key, which only a programming error can cause.
std::string tr(const std::string& lang, const std::string& key, const TextArgs& args = {});

}  // namespace ui
