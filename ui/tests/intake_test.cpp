#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "ui/intake.h"
#include "ui/tests/support.h"

namespace {

using uitest::Window;

TEST(UiIntake, CleaningAndNamingRules) {
  struct Case {
    const char* raw;
    const char* path;  // after cleaning; "" when refused
    const char* out_name;
  };
  // received text | listed path | output name
  const Case cases[] = {
      {"/p/A.PNG", "/p/A.PNG", "A.dds"},
      {"{/p/with space.png}", "/p/with space.png", "with space.dds"},
      {"{{/p/x.jpg}}", "/p/x.jpg", "x.dds"},
      {"{ /p/y.tif\t}", "/p/y.tif", "y.dds"},  // braces first, then the white space inside them
      {"/p/archive.tar.webp", "/p/archive.tar.webp", "archive.tar.dds"},
      {"/p/shot.v2.Final.JPEG", "/p/shot.v2.Final.JPEG", "shot.v2.Final.dds"},
      {"/p/.png", "", ""},   // the only dot is the first character: no extension
      {"/p/name.", "", ""},  // ends in a dot
      {"/p/notes.txt", "", ""},
      {"/p/png", "", ""},
      {"/p.png/file", "", ""},  // the dot is in a folder name
      {"/p/中文 名.Exr", "/p/中文 名.Exr", "中文 名.dds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string path = ui::clean_path(c.raw);
    if (*c.path == '\0') {
      EXPECT_FALSE(conv::is_accepted(path));
      continue;
    }
    EXPECT_EQ(path, c.path);
    ASSERT_TRUE(conv::is_accepted(path));
    EXPECT_EQ(ui::make_entry(path).out_name, c.out_name);
  }
}

TEST(UiIntake, LongNamesLoseTheirMiddleToFit) {
  // One pixel per code point, so the cases read as counts.
  const auto width = [](const std::string& t) {
    int n = 0;
    for (unsigned char c : t) n += (c & 0xc0) != 0x80;
    return n;
  };
  struct Case {
    const char* text;
    int room;
    const char* shown;
  };
  // name | room in code points | what the line shows
  const Case cases[] = {
      {"short.png", 9, "short.png"},               // fits exactly: untouched
      {"abcdefghij.png", 9, "abcd\u2026.png"},     // four kept at the front, four at the back
      {"abcdefghij.png", 10, "abcde\u2026.png"},   // an odd count keeps one more at the front
      {"森林草地河流.png", 7, "森林草\u2026png"},  // never splits a character
      {"x.png", 1, "\u2026"},                      // no room at all: only the ellipsis
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string shown = ui::elide_middle(c.text, c.room, width);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(width(shown), std::max(c.room, 1));
  }
}

TEST(UiIntake, RepairsNamesThatTkdndDecodedBytewise) {
  struct Case {
    std::string in, out;
  };
  // received | repaired
  const Case cases[] = {
      {"/tmp/\xc3\xa4\xc2\xb8\xc2\xad.png", "/tmp/\xe4\xb8\xad.png"},  // U+4E2D sent as %E4%B8%AD
      {"/tmp/caf\xc3\x83\xc2\xa9.png", "/tmp/caf\xc3\xa9.png"},        // "café"
      {"/tmp/plain name.png", "/tmp/plain name.png"},
      {"/tmp/中文.png", "/tmp/中文.png"},                // already right: above U+00FF
      {"/tmp/caf\xc3\xa9.png", "/tmp/caf\xc3\xa9.png"},  // a lone Latin-1 é is no UTF-8 byte run
  };
  for (const Case& c : cases) EXPECT_EQ(ui::repair_byte_decoded(c.in), c.out) << c.in;
}

TEST(UiIntake, AddingRefusesOtherExtensionsAndExactRepeats) {
  Window w;
  ui::App& a = *w.app;
  a._add_files({"/p/Photo.PNG"});
  a._add_files({"/p/Photo.PNG", "{/p/Photo.PNG}"});
  ASSERT_EQ(a.files.size(), 1u);
  EXPECT_EQ(a.files[0], (ui::FileEntry{"/p/Photo.PNG", "Photo.dds"}));
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "已加载 1 个文件");
  // Different spellings and the same stem elsewhere are different paths.
  a._add_files({"/p/photo.png", "/q/Photo.PNG", "/p/Photo.jpg", "/p/readme.txt", "/p/Photo.PNG"});
  std::vector<std::string> paths;
  for (const auto& f : a.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/p/Photo.PNG", "/p/photo.png", "/q/Photo.PNG", "/p/Photo.jpg"}));
  EXPECT_EQ(a.files[2].out_name, "Photo.dds");
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "已加载 4 个文件");
}

TEST(UiIntake, OnlyRefusedFilesLeaveTheListEmptyAndReady) {
  Window w;
  ui::App& a = *w.app;
  a._set_status("status_done", {{"ok", 1}, {"total", 1}});
  a._add_files({"/p/readme.txt", "/p/.png"});
  EXPECT_TRUE(a.files.empty());
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "就绪");
  EXPECT_EQ(w.tk->call({"winfo", "manager", a.drop_clear}).str(), "");
}

TEST(UiIntake, DropSplitsATkListAndRunsNothingFromNames) {
  Window w;
  ui::App& a = *w.app;
  uitest::TempDir tmp;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const std::string evil = "/d/a[exec touch pwned]{b} c.png";
  // The data as tkdnd hands it over: one Tk list, spaces and braces quoted by the list.
  const ui::Obj data = ui::Obj::list({"/d/one two.png", evil, "/d/三.jpg", "/d/x 📂.bmp", "/d/$env(HOME).tga"});
  a._on_drop(data);
  w.update();
  std::vector<std::string> paths;
  for (const auto& f : a.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/one two.png", evil, "/d/三.jpg", "/d/x 📂.bmp", "/d/$env(HOME).tga"}));
  // A name outside the Basic Multilingual Plane survives Tcl's string commands and comes back
  // as the same UTF-8.
  EXPECT_EQ(w.cget(a.drop_hint, "-text"), "one two.png\na[exec touch pwned]{b} c.png\n三.jpg\n及其他 2 个");
  EXPECT_EQ(w.eval({"string", "range", a.files[3].path, 0, "end"}), "/d/x 📂.bmp");
  EXPECT_EQ(w.eval({"string", "toupper", a.files[3].path}), "/D/X 📂.BMP");
  EXPECT_EQ(a.files[1].out_name, "a[exec touch pwned]{b} c.dds");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "pwned"));
  // The same list written as text, the way a drop of several files arrives.
  a._clear_files();
  a._on_drop(ui::Obj("{/d/with space.png} /d/plain.jpg {/d/b{r}ace.gif}"));
  paths.clear();
  for (const auto& f : a.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/with space.png", "/d/plain.jpg", "/d/b{r}ace.gif"}));
  std::filesystem::current_path(cwd);
}

TEST(UiIntake, DropAreaShowsFourNamesOrThreeAndTheRest) {
  Window w;
  ui::App& a = *w.app;
  a._add_files({"/p/1.png", "/p/2.png", "/p/3.png", "/q/4.png"});
  EXPECT_EQ(w.cget(a.drop_icon, "-text"), "\u2705");
  EXPECT_EQ(w.cget(a.drop_text, "-text"), "已加载 4 个文件");
  EXPECT_EQ(w.cget(a.drop_hint, "-text"), "1.png\n2.png\n3.png\n4.png");
  EXPECT_EQ(w.cget(a.drop_click, "-text"), "点击添加更多");
  // The clear button is shown below the click line.
  std::vector<std::string> slaves;
  for (const ui::Obj& o : w.tk->call({"pack", "slaves", a.drop_frame}).elements(w.tk->raw())) slaves.push_back(o.str());
  EXPECT_EQ(slaves.back(), a.drop_clear);
  EXPECT_NE(w.tk->call({"pack", "info", a.drop_clear}).str().find("-pady {2 10}"), std::string::npos);
  a._add_files({"/p/5.png"});
  EXPECT_EQ(w.cget(a.drop_hint, "-text"), "1.png\n2.png\n3.png\n及其他 2 个");
  w.tk->invoke(a.lang_btn);
  EXPECT_EQ(w.cget(a.drop_hint, "-text"), "1.png\n2.png\n3.png\nand 2 more");
  EXPECT_EQ(w.cget(a.drop_text, "-text"), "5 file(s) loaded");
  EXPECT_EQ(w.cget(a.drop_clear, "-text"), "\u2715 Clear");
  EXPECT_EQ(w.tk->call({"pack", "slaves", a.drop_frame}).elements(w.tk->raw()).size(), 5u);  // shown once
  // Clearing returns to the empty look.
  w.tk->invoke(a.drop_clear);
  EXPECT_TRUE(a.files.empty());
  EXPECT_EQ(w.tk->call({"winfo", "manager", a.drop_clear}).str(), "");
  EXPECT_EQ(w.cget(a.drop_icon, "-text"), "\U0001F5BC");
  EXPECT_EQ(w.cget(a.drop_text, "-text"), "Drag images here or click to select");
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "Ready");
}

TEST(UiIntake, ClickOnTheDropAreaOpensTheFileDialog) {
  Window w;
  ui::App& a = *w.app;
  w.dialogs.files_reply = {"/p/b.png", "/p/a.JPG", "/p/c.txt"};
  w.tk->call({"event", "generate", a.drop_hint, "<Button-1>", "-x", 3, "-y", 3});
  w.update();
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"open_files"}));
  const auto& call = w.dialogs.calls[0];
  EXPECT_EQ(call.title, "选择图片");
  ASSERT_EQ(call.filters.size(), 2u);
  EXPECT_EQ(call.filters[0].name, "图片");
  EXPECT_EQ(call.filters[0].patterns,
            (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.tga", "*.tif", "*.tiff", "*.webp",
                                      "*.gif", "*.ico", "*.psd", "*.exr"}));
  EXPECT_EQ(call.filters[1].name, "全部");
  EXPECT_EQ(call.filters[1].patterns, (std::vector<std::string>{"*.*"}));
  ASSERT_EQ(a.files.size(), 2u);
  EXPECT_EQ(a.files[0].path, "/p/b.png");
  EXPECT_EQ(a.files[1].path, "/p/a.JPG");
  // Each of the drop area's parts opens it; the clear button does not. A cancelled
  // dialog changes nothing, the status line included.
  w.dialogs.files_reply.clear();
  a._set_status("status_converting");
  for (const std::string& part : {a.drop_frame, a.drop_icon, a.drop_text, a.drop_click, a.drop_clear}) {
    w.tk->call({"event", "generate", part, "<Button-1>", "-x", 1, "-y", 1});
  }
  w.update();
  EXPECT_EQ(w.dialogs.calls.size(), 5u);
  EXPECT_EQ(a.files.size(), 2u);
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "转换中...");
  // In English the dialog speaks English.
  w.tk->invoke(a.lang_btn);
  a._select_files();
  EXPECT_EQ(w.dialogs.calls.back().title, "Select Images");
  EXPECT_EQ(w.dialogs.calls.back().filters[0].name, "Images");
  EXPECT_EQ(w.dialogs.calls.back().filters[1].name, "All");
}

}  // namespace
