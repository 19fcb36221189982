/*
 * Checks the constant theme and text tables, and the functions that turn a table entry into shown
 * text, without opening a window. The key sets written out here are the reference: both palettes
 * and both language tables must match them exactly, so adding or dropping a key means changing
 * this file too. Two small parsers, for placeholder names and for colour values, let the tests
 * judge every entry rather than samples. The rendered texts and the shape of the two question
 * messages are then pinned with concrete strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ui/tables.h"

namespace {

// Drops the values so that tables with different texts or colours can be compared by key alone.
// Comparing whole sets catches an extra key as well as a missing one.
std::set<std::string> keys_of(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Names in braces made of lower-case letters. (No std::regex: GCC 12 warns inside it in the
// sanitizer build.)
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  // The search resumes one character after the last opening brace, not after its closing one, so a
  // stray brace does not hide a later name. In "{a{b}" the first try yields "a{b", which is
  // refused, and the second yields "b".
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    // With no closing brace after this point, no later opening brace can have one either.
    if (close == std::string::npos) break;
    const std::string name = text.substr(open + 1, close - open - 1);
    // all_of holds for an empty range, so without the empty test "{}" would count as a placeholder
    // with an empty name.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      out.insert(name);
  }
  return out;
}

bool is_colour(const std::string& v) {
  // The length is tested first, which keeps v[0] and begin() + 1 valid for an empty string.
  // Upper-case digits are refused, so "#F5F6FA" fails where "#f5f6fa" passes.
  return v.size() == 7 && v[0] == '#' &&
         std::all_of(v.begin() + 1, v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const std::set<std::string> PALETTE_KEYS = {"bg",          "panel",       "input_bg",   "input_fg",   "hover",
                                            "text",        "text_dim",    "text_muted", "accent",     "success",
                                            "success_h",   "drop_border", "drop_bg",    "status_bar", "btn_text",
                                            "close_hover", "close_fg",    "menu_bg",    "menu_active"};

const std::set<std::string> TEXT_KEYS = {"title",
                                         "theme_dark",
                                         "theme_light",
                                         "drop_text",
                                         "drop_hint",
                                         "drop_click",
                                         "drop_loaded",
                                         "drop_add_more",
                                         "more_files",
                                         "drop_clear",
                                         "res_label",
                                         "fmt_label",
                                         "fmt_dxt1",
                                         "fmt_dxt5",
                                         "fmt_rgba",
                                         "out_label",
                                         "browse",
                                         "convert",
                                         "status_ready",
                                         "status_loaded",
                                         "status_converting",
                                         "status_converting_n",
                                         "status_done",
                                         "msg_tip",
                                         "msg_no_files",
                                         "msg_error",
                                         "msg_no_output",
                                         "msg_done_title",
                                         "msg_all_done",
                                         "msg_partial_title",
                                         "msg_partial",
                                         "sel_files_title",
                                         "filetypes_img",
                                         "filetypes_all",
                                         "sel_output_title"};

TEST(UiTables, PalettesHaveTheSameNineteenKeysOfLowerCaseColours) {
  // A set swallows duplicates, so a key listed twice above would show here as a count below 19.
  ASSERT_EQ(PALETTE_KEYS.size(), 19u);
  // Together with the two lookups by name below, this rules out a third theme that would go
  // unchecked.
  ASSERT_EQ(ui::THEMES.size(), 2u);
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    const ui::Palette& p = ui::THEMES.at(theme);
    EXPECT_EQ(keys_of(p), PALETTE_KEYS);
    for (const auto& [key, value] : p) EXPECT_TRUE(is_colour(value)) << key << " = " << value;
  }
  // The checks above would also pass if one palette were a copy of the other.
  EXPECT_NE(ui::THEMES.at("light"), ui::THEMES.at("dark"));
}

TEST(UiTables, TextTablesHaveTheSameThirtyFiveKeysAndPlaceholders) {
  ASSERT_EQ(TEXT_KEYS.size(), 35u);
  ASSERT_EQ(ui::LANGS.size(), 2u);
  EXPECT_EQ(keys_of(ui::LANGS.at("zh")), TEXT_KEYS);
  EXPECT_EQ(keys_of(ui::LANGS.at("en")), TEXT_KEYS);
  for (const std::string& key : TEXT_KEYS) {
    SCOPED_TRACE(key);
    // Only the names are compared, so a translation may place its placeholders in another order or
    // repeat one.
    EXPECT_EQ(placeholders(ui::LANGS.at("zh").at(key)), placeholders(ui::LANGS.at("en").at(key)));
  }
  // Equal sets would also result if both languages had lost a placeholder, so two entries are
  // pinned to their actual names.
  EXPECT_EQ(placeholders(ui::LANGS.at("zh").at("status_converting_n")), (std::set<std::string>{"i", "n"}));
  EXPECT_EQ(placeholders(ui::LANGS.at("en").at("msg_partial")), (std::set<std::string>{"ok", "total"}));
}

TEST(UiTables, FormatLabelsCarryTheirTagForEveryLanguage) {
  for (const char* lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    const ui::TextTable& t = ui::LANGS.at(lang);
    EXPECT_NE(t.at("fmt_dxt1").find("DXT1"), std::string::npos);
    EXPECT_NE(t.at("fmt_dxt5").find("DXT5"), std::string::npos);
    // The uncompressed label must not mention DXT at all, in contrast to the two block-compressed
    // ones.
    EXPECT_EQ(t.at("fmt_rgba").find("DXT"), std::string::npos);
  }
}

TEST(UiTables, RenderedTexts) {
  struct Case {
    const char* lang;
    const char* key;
    ui::TextArgs args;
    const char* expected;
  };
  // lang | key | arguments -> text as shown
  const Case cases[] = {
      {"en", "drop_loaded", {{"n", 1}}, "1 file(s) loaded"},
      {"en", "status_loaded", {{"n", 1}}, "1 file(s) loaded"},
      {"zh", "status_loaded", {{"n", 1}}, "已加载 1 个文件"},
      {"zh", "status_converting_n", {{"i", 2}, {"n", 5}}, "转换中... (2/5)"},
      {"en", "status_done", {{"ok", 2}, {"total", 3}}, "Done: 2/3 succeeded"},
      {"zh", "status_done", {{"ok", 10}, {"total", 12}}, "完成: 10/12 成功"},
      {"zh", "more_files", {{"n", 2}}, "及其他 2 个"},
      {"zh", "msg_all_done", {{"n", 1}}, "全部 1 个文件转换成功！\n\n是否打开输出目录？"},
      {"en", "msg_partial", {{"ok", 0}, {"total", 3}}, "0/3 succeeded\n\nOpen output directory to view?"},
      {"zh", "theme_dark", {}, "\u263e 深色模式"},
      {"en", "browse", {}, "\U0001F4C2 Browse"},
      {"zh", "title", {}, "HalvexDDS工具"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key);
    EXPECT_EQ(ui::tr(c.lang, c.key, c.args), c.expected);
  }
  // Text without a matching argument keeps its braces.
  EXPECT_EQ(ui::render("{n} of {m}", {{"n", 3}}), "3 of {m}");
}

TEST(UiTables, QuestionsHaveThreeLinesWithAnEmptyMiddle) {
  for (const char* lang : {"zh", "en"}) {
    for (const char* key : {"msg_all_done", "msg_partial"}) {
      SCOPED_TRACE(std::string(lang) + " " + key);
      const std::string& t = ui::LANGS.at(lang).at(key);
      const std::size_t first = t.find('\n');
      ASSERT_NE(first, std::string::npos);
      // For "0/3 succeeded\n\nOpen..." first is 13, so positions 13 and 14 must both be line
      // breaks, and the search for a third starts at 15.
      EXPECT_EQ(t.substr(first, 2), "\n\n");
      EXPECT_EQ(t.find('\n', first + 2), std::string::npos);
      // These two bounds make sure that there is text both before and after the empty line.
      EXPECT_GT(first, 0u);
      EXPECT_LT(first + 2, t.size());
    }
  }
}

}  // namespace
