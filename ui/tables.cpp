/*
 * Holds the colour palettes and the interface texts, and fills numbers into those texts. tr picks
 * a text by language and key and passes it to render, which replaces the named placeholders and
 * returns a new string, so the tables stay unchanged. The tables are built during static
 * initialization, whose order across source files is unspecified, so initializers of globals
 * elsewhere must not read them.
 */
#include "ui/tables.h"

namespace ui {

// Both palettes carry the same keys, and a new colour belongs in both: Dropdown, for one, reads
// its colours with at(), which throws std::out_of_range on a missing key, so a gap would show up
// after switching themes.
const std::map<std::string, Palette> THEMES = {
    {"light",
     {
         {"bg", "#f5f6fa"},       {"panel", "#ffffff"},      {"input_bg", "#f0f1f5"},    {"input_fg", "#1e1e2e"},
         {"hover", "#eef0ff"},    {"text", "#1e1e2e"},       {"text_dim", "#6b7280"},    {"text_muted", "#9ca3af"},
         {"accent", "#6366f1"},   {"success", "#10b981"},    {"success_h", "#059669"},   {"drop_border", "#a5b4fc"},
         {"drop_bg", "#fafaff"},  {"status_bar", "#eef0f5"}, {"btn_text", "#ffffff"},    {"close_hover", "#fee2e2"},
         {"close_fg", "#ef4444"}, {"menu_bg", "#ffffff"},    {"menu_active", "#eef0ff"},
     }},
    {"dark",
     {
         {"bg", "#1a1b26"},       {"panel", "#24253a"},      {"input_bg", "#2e3048"},    {"input_fg", "#e0e0f0"},
         {"hover", "#32344e"},    {"text", "#e0e0f0"},       {"text_dim", "#9090a8"},    {"text_muted", "#606078"},
         {"accent", "#818cf8"},   {"success", "#34d399"},    {"success_h", "#10b981"},   {"drop_border", "#5a5c7a"},
         {"drop_bg", "#202238"},  {"status_bar", "#161724"}, {"btn_text", "#1a1b26"},    {"close_hover", "#4a2020"},
         {"close_fg", "#f87171"}, {"menu_bg", "#24253a"},    {"menu_active", "#32344e"},
     }},
};

// Both languages define the same keys, and matching texts use the same placeholder names, so a
// caller can pass the same arguments whatever the language. A placeholder renamed in one language
// would appear there literally, braces included.
const std::map<std::string, TextTable> LANGS = {
    {"zh",
     {
         {"title", "HalvexDDS工具"},
         {"theme_dark", "\u263e 深色模式"},
         {"theme_light", "\u2600 浅色模式"},
         {"drop_text", "拖拽图片到此处 或 点击选择文件"},
         {"drop_hint", "支持 PNG JPG BMP TGA WebP 等"},
         {"drop_click", "点击选择图片"},
         {"drop_loaded", "已加载 {n} 个文件"},
         {"drop_add_more", "点击添加更多"},
         {"more_files", "及其他 {n} 个"},
         {"drop_clear", "\u2715 清除"},
         {"res_label", "输出尺寸"},
         {"fmt_label", "DDS 格式"},
         {"fmt_dxt1", "BC1 (DXT1)"},
         {"fmt_dxt5", "BC3 (DXT5)"},
         {"fmt_rgba", "未压缩 RGBA"},
         {"out_label", "输出目录"},
         {"browse", "\U0001F4C2 浏览"},
         {"convert", "开始转换 DDS"},
         {"status_ready", "就绪"},
         {"status_loaded", "已加载 {n} 个文件"},
         {"status_converting", "转换中..."},
         {"status_converting_n", "转换中... ({i}/{n})"},
         {"status_done", "完成: {ok}/{total} 成功"},
         {"msg_tip", "提示"},
         {"msg_no_files", "请先添加图片文件"},
         {"msg_error", "错误"},
         {"msg_no_output", "请指定输出目录"},
         {"msg_done_title", "完成"},
         {"msg_all_done", "全部 {n} 个文件转换成功！\n\n是否打开输出目录？"},
         {"msg_partial_title", "部分完成"},
         {"msg_partial", "成功 {ok}/{total} 个\n\n是否打开输出目录查看？"},
         {"sel_files_title", "选择图片"},
         {"filetypes_img", "图片"},
         {"filetypes_all", "全部"},
         {"sel_output_title", "选择输出目录"},
     }},
    {"en",
     {
         {"title", "Halvex-DDSTOOL"},
         {"theme_dark", "\u263e Dark Mode"},
         {"theme_light", "\u2600 Light Mode"},
         {"drop_text", "Drag images here or click to select"},
         {"drop_hint", "Supports PNG JPG BMP TGA WebP etc."},
         {"drop_click", "Click to select images"},
         {"drop_loaded", "{n} file(s) loaded"},
         {"drop_add_more", "Click to add more"},
         {"more_files", "and {n} more"},
         {"drop_clear", "\u2715 Clear"},
         {"res_label", "Output Size"},
         {"fmt_label", "DDS Format"},
         {"fmt_dxt1", "BC1 (DXT1)"},
         {"fmt_dxt5", "BC3 (DXT5)"},
         {"fmt_rgba", "Uncompressed RGBA"},
         {"out_label", "Output Directory"},
         {"browse", "\U0001F4C2 Browse"},
         {"convert", "Start Converting DDS"},
         {"status_ready", "Ready"},
         {"status_loaded", "{n} file(s) loaded"},
         {"status_converting", "Converting..."},
         {"status_converting_n", "Converting... ({i}/{n})"},
         {"status_done", "Done: {ok}/{total} succeeded"},
         {"msg_tip", "Tip"},
         {"msg_no_files", "Please add image files first"},
         {"msg_error", "Error"},
         {"msg_no_output", "Please specify output directory"},
         {"msg_done_title", "Done"},
         {"msg_all_done", "All {n} files converted successfully!\n\nOpen output directory?"},
         {"msg_partial_title", "Partial"},
         {"msg_partial", "{ok}/{total} succeeded\n\nOpen output directory to view?"},
         {"sel_files_title", "Select Images"},
         {"filetypes_img", "Images"},
         {"filetypes_all", "All"},
         {"sel_output_title", "Select Output Directory"},
     }},
};

// Works in one pass from left to right: "({i}/{n})" with i = 2 and n = 5 becomes "(2/5)". Copying
// single bytes keeps the Chinese texts intact, because the byte of a brace does not occur inside a
// multi-byte UTF-8 character.
std::string render(const std::string& text, const TextArgs& args) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const std::size_t close = text.find('}', i + 1);
      // An opening brace with no closing one after it is ordinary text and is copied below.
      if (close != std::string::npos) {
        const auto it = args.find(text.substr(i + 1, close - i - 1));
        // For an unknown name just the brace is copied and the scan resumes right after it, so a
        // placeholder further in is still found: "{a{n}}" with n = 3 gives "{a3}".
        if (it != args.end()) {
          out += std::to_string(it->second);
          // Continues behind the closing brace, so inserted digits are not scanned again.
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

std::string tr(const std::string& lang, const std::string& key, const TextArgs& args) {
  // An unknown language or key throws std::out_of_range; a placeholder without an argument does
  // not, and stays in the text as written.
  return render(LANGS.at(lang).at(key), args);
}

}  // namespace ui
