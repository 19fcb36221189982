/*
 * Tests the real window on the test display by reading its state back from Tk and by operating its
 * controls. Tests that need a window build their own, so a changed theme, language or position
 * does not carry over to the next one. Button commands are mostly run directly through Tk, while
 * moving the window uses the real pointer through xdotool; those events take effect only while the
 * Tk event loop runs, so the pointer helpers alternate between the two. The remaining tests cover
 * on-screen clamping and resource lookup as plain functions, and run the built program as a
 * separate process.
 */
#include <gtest/gtest.h>
#include <tk.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "ui/frameless.h"
#include "ui/resource_path.h"
#include "ui/tests/support.h"

namespace {

using uitest::Window;

// Tk returns the children as one Tcl list in packing order. Splitting it into elements keeps that
// order, which the layout test relies on.
std::vector<std::string> slaves(Window& w, const std::string& container) {
  std::vector<std::string> out;
  for (const ui::Obj& o : w.tk->call({"pack", "slaves", container}).elements(w.tk->raw())) out.push_back(o.str());
  return out;
}

std::string pack_opt(Window& w, const std::string& widget, const std::string& opt) {
  const auto info = w.tk->call({"pack", "info", widget}).elements(w.tk->raw());
  for (std::size_t i = 0; i + 1 < info.size(); i += 2) {
    if (info[i].str() == opt) return info[i + 1].str();
  }
  return "<none>";
}

TEST(UiWindow, StartsFramelessLightAndChinese) {
  Window w;
  ui::App& a = *w.app;
  // An override-redirect window is left alone by window managers, so its position and size can be
  // compared exactly.
  EXPECT_EQ(w.eval({"wm", "overrideredirect", "."}), "1");
  EXPECT_EQ(w.eval({"wm", "geometry", "."}), "560x620+400+200");
  EXPECT_EQ(w.eval({"wm", "minsize", "."}), "460 540");
  EXPECT_EQ(w.eval({"wm", "resizable", "."}), "0 0");
  EXPECT_EQ(a.theme, "light");
  EXPECT_EQ(a.lang, "zh");
  EXPECT_EQ(a.fmt_dd->get(), "BC3 (DXT5)");
  EXPECT_EQ(a.res_dd->get(), "1024x1024");
  EXPECT_EQ(w.cget(a.lang_btn, "-text"), "EN");
  EXPECT_EQ(w.cget(a.theme_btn, "-text"), "\u263e 深色模式");
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "就绪");
  EXPECT_EQ(w.cget(a.title_lbl, "-text"), "HalvexDDS工具");
  EXPECT_EQ(w.cget(a.ver_lbl, "-text"), "v1.1");
  EXPECT_EQ(w.cget(a.close_btn, "-text"), "\u2715");
  EXPECT_EQ(w.cget(a.drop_icon, "-text"), "\U0001F5BC");
  EXPECT_EQ(w.cget(a.browse_btn, "-text"), "\U0001F4C2 浏览");
  EXPECT_EQ(w.cget(".", "-bg"), "#f5f6fa");
  // out_var is the name of a Tcl variable, so its content is read with set rather than from a
  // widget.
  EXPECT_EQ(w.eval({"set", a.out_var}), ui::default_out_dir());
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(ui::default_out_dir(), std::string(home) + "/dds_output");
  }
  // msgcat reports locales in lower case, whatever case they were set in.
  EXPECT_EQ(w.eval({"::msgcat::mclocale"}), "zh_cn");
  // winfo gives a size of 1 for a window that has not been laid out yet. No update is called in
  // this test, so the layout must already be done when the constructor of Window returns.
  EXPECT_EQ(w.winfo("width", "."), 560);
  EXPECT_EQ(w.winfo("height", "."), 620);
  EXPECT_EQ(w.winfo("height", a.header), 40);
  EXPECT_EQ(w.winfo("height", a.status_bar), 26);
  EXPECT_EQ(w.winfo("height", a.sep), 2);
}

TEST(UiWindow, TreeIsPackedInOrderWithItsGeometry) {
  Window w;
  ui::App& a = *w.app;
  // pack hands out space in list order, so the order is part of the layout and not just the
  // membership.
  EXPECT_EQ(slaves(w, "."), (std::vector<std::string>{a.header, a.sep, a.main, a.status_bar}));
  EXPECT_EQ(slaves(w, a.header), (std::vector<std::string>{a.theme_btn, a.lang_btn, a.close_btn}));
  const std::string place = w.eval({"place", "info", a.title_lbl});
  for (const char* part : {"-relx 0.5", "-rely 0.5", "-anchor center"}) {
    EXPECT_NE(place.find(part), std::string::npos) << place;
  }
  EXPECT_EQ(slaves(w, a.main), (std::vector<std::string>{a.drop_frame, a.settings, a.out_box, a.convert_btn}));
  // drop_clear is absent here: with no files loaded it is not packed.
  EXPECT_EQ(slaves(w, a.drop_frame), (std::vector<std::string>{a.drop_icon, a.drop_text, a.drop_hint, a.drop_click}));
  // The two setting columns sit in a uniform grid, so they stay equally wide.
  EXPECT_EQ(w.eval({"grid", "slaves", a.settings}), a._set_right + " " + a._set_left);
  // Columns in the same uniform group get widths strictly in proportion to their weights, whatever
  // their contents ask for.
  EXPECT_EQ(w.eval({"grid", "columnconfigure", a.settings, 0, "-uniform"}), "settings");
  EXPECT_EQ(w.eval({"grid", "columnconfigure", a.settings, 1, "-uniform"}), "settings");
  for (const auto& [column, info] : {std::pair{a._set_left, "-column 0 -row 0"}, {a._set_right, "-column 1 -row 0"}}) {
    EXPECT_NE(w.eval({"grid", "info", column}).find(info), std::string::npos) << column;
  }
  // The inner paddings of 6 and 6 form the 12 pixel gap that the column width test counts on.
  EXPECT_NE(w.eval({"grid", "info", a._set_left}).find("-padx {0 6}"), std::string::npos);
  EXPECT_NE(w.eval({"grid", "info", a._set_right}).find("-padx {6 0}"), std::string::npos);
  EXPECT_EQ(slaves(w, a._set_left), (std::vector<std::string>{a.res_lbl, a.res_dd->path}));
  EXPECT_EQ(slaves(w, a._set_right), (std::vector<std::string>{a.fmt_lbl, a.fmt_dd->path}));
  EXPECT_EQ(slaves(w, a.out_box), (std::vector<std::string>{a.out_lbl, a._out_row}));
  EXPECT_EQ(slaves(w, a._out_row), (std::vector<std::string>{a.out_entry, a.browse_btn}));
  EXPECT_EQ(slaves(w, a.status_bar), (std::vector<std::string>{a.status_lbl, a.progress, a.ver_lbl}));
  struct Case {
    std::string widget, option, value;
  };
  // widget | pack option | value
  const Case cases[] = {
      {a.theme_btn, "-padx", "10 0"},   {a.lang_btn, "-padx", "4 0"},      {a.close_btn, "-side", "right"},
      {a.close_btn, "-padx", "0 6"},    {a.main, "-padx", "20"},           {a.main, "-pady", "12"},
      {a.main, "-expand", "1"},         {a.drop_frame, "-ipady", "14"},    {a.drop_icon, "-pady", "10 0"},
      {a.drop_hint, "-pady", "2 4"},    {a.drop_click, "-pady", "0 10"},   {a.settings, "-pady", "12 0"},
      {a.res_lbl, "-anchor", "w"},      {a.res_lbl, "-pady", "0 5"},       {a.out_box, "-pady", "12 0"},
      {a.out_entry, "-ipady", "6"},     {a.browse_btn, "-padx", "8 0"},    {a.convert_btn, "-ipady", "10"},
      {a.convert_btn, "-pady", "14 0"}, {a.status_bar, "-side", "bottom"}, {a.status_lbl, "-padx", "10"},
      {a.progress, "-side", "right"},   {a.ver_lbl, "-padx", "0 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget + " " + c.option);
    EXPECT_EQ(pack_opt(w, c.widget, c.option), c.value);
  }
  EXPECT_EQ(w.cget(a.progress, "-length"), "140");
  EXPECT_EQ(w.cget(a.progress, "-mode"), "determinate");
  EXPECT_EQ(w.cget(a.drop_frame, "-highlightthickness"), "2");
  // The title sits centred on the header.
  const int mid = w.winfo("rootx", a.title_lbl) + w.winfo("width", a.title_lbl) / 2;
  // Half of the 560 pixel width is 280. The tolerance of one pixel absorbs the integer halving of
  // an odd title width.
  EXPECT_NEAR(mid, w.winfo("rootx", ".") + 280, 1);
  // The header's buttons and the convert button carry the hand cursor, the header the drag one.
  EXPECT_EQ(w.cget(a.header, "-cursor"), "fleur");
  EXPECT_EQ(w.cget(a.convert_btn, "-cursor"), "hand2");
}

// widget | option | palette key, for both palettes.
struct Colour {
  // Holds a palette key instead of a colour, so the same rows can be checked against either theme.
  std::string widget, option, key;
};

// A function rather than a constant, because the widget paths exist only once an App has been
// built.
std::vector<Colour> colour_table(ui::App& a) {
  return {
      {".", "-bg", "bg"},
      {a.header, "-bg", "panel"},
      {a.theme_btn, "-bg", "panel"},
      {a.theme_btn, "-fg", "text_dim"},
      {a.theme_btn, "-activebackground", "hover"},
      {a.lang_btn, "-activeforeground", "text_dim"},
      {a.title_lbl, "-fg", "text"},
      {a.close_btn, "-activebackground", "close_hover"},
      {a.close_btn, "-activeforeground", "close_fg"},
      {a.main, "-bg", "bg"},
      {a.drop_frame, "-bg", "drop_bg"},
      {a.drop_frame, "-highlightbackground", "drop_border"},
      {a.drop_icon, "-fg", "text"},
      {a.drop_text, "-fg", "text_dim"},
      {a.drop_hint, "-fg", "text_muted"},
      {a.drop_click, "-fg", "accent"},
      {a.drop_clear, "-fg", "close_fg"},
      {a.drop_clear, "-activebackground", "close_hover"},
      {a.res_lbl, "-fg", "text_dim"},
      {a._set_right, "-highlightcolor", "bg"},
      {a.res_dd->btn, "-bg", "input_bg"},
      {a.fmt_dd->arrow, "-fg", "text_dim"},
      {a.out_entry, "-bg", "input_bg"},
      {a.out_entry, "-insertbackground", "input_fg"},
      {a.browse_btn, "-bg", "panel"},
      {a.browse_btn, "-activebackground", "accent"},
      {a.convert_btn, "-bg", "success"},
      {a.convert_btn, "-fg", "btn_text"},
      {a.convert_btn, "-activebackground", "success_h"},
      {a.status_bar, "-bg", "status_bar"},
      {a.status_lbl, "-fg", "text_dim"},
      {a.ver_lbl, "-fg", "text_muted"},
  };
}

TEST(UiWindow, ThemeSwitchRestylesAndKeepsTheFixedColours) {
  Window w;
  ui::App& a = *w.app;
  // Looks up the palette afresh on each call and goes through the whole table, so a widget that a
  // switch forgot to restyle is named by the trace.
  const auto check = [&](const std::string& theme) {
    SCOPED_TRACE(theme);
    const ui::Palette& P = ui::THEMES.at(theme);
    for (const Colour& c : colour_table(a)) {
      SCOPED_TRACE(c.widget + " " + c.option);
      EXPECT_EQ(w.cget(c.widget, c.option), P.at(c.key));
    }
    // The next three colours do not come from the palette and must be the same in both themes.
    EXPECT_EQ(w.cget(a.browse_btn, "-activeforeground"), "white");
    EXPECT_EQ(w.cget(a.sep, "-bg"), "#6366f1");
    EXPECT_EQ(w.cget(a.drop_clear, "-activeforeground"), "#ef4444");
    EXPECT_EQ(w.eval({"ttk::style", "theme", "use"}), "clam");
    // The progress bar is a ttk widget: its colours belong to the style and cannot be read with
    // cget as for the others.
    EXPECT_EQ(w.eval({"ttk::style", "configure", "TProgressbar", "-background"}), P.at("accent"));
    EXPECT_EQ(w.eval({"ttk::style", "configure", "TProgressbar", "-troughcolor"}), P.at("input_bg"));
    EXPECT_EQ(w.eval({"ttk::style", "configure", "TProgressbar", "-thickness"}), "5");
  };
  check("light");
  // invoke runs the button's command without a pointer event. The button's text names the theme
  // the next click leads to, so it reads light mode while the window is dark.
  w.tk->invoke(a.theme_btn);
  EXPECT_EQ(a.theme, "dark");
  EXPECT_EQ(w.cget(a.theme_btn, "-text"), "\u2600 浅色模式");
  check("dark");
  w.tk->invoke(a.theme_btn);
  EXPECT_EQ(w.cget(a.theme_btn, "-text"), "\u263e 深色模式");
  // Checking light a second time shows that the trip through dark leaves nothing behind.
  check("light");
}

TEST(UiWindow, LanguageSwitchKeepsFormatByPositionAndStatusByKey) {
  Window w;
  ui::App& a = *w.app;
  // Picks the entry through the dropdown's own menu rather than with set, so the path a user takes
  // is covered. Invoking a menu entry does not take the menu down, hence the separate unpost.
  a.fmt_dd->_on_click();
  w.eval({a.fmt_dd->menu, "invoke", 2});
  w.eval({"::tk::MenuUnpost", a.fmt_dd->menu});
  EXPECT_EQ(a.fmt_dd->get(), "未压缩 RGBA");
  // The status is given as a key with arguments, not as finished text. That lets the language
  // switch render it again with the same 2 and 5.
  a._set_status("status_converting_n", {{"i", 2}, {"n", 5}});
  w.tk->invoke(a.lang_btn);
  // The Chinese label does not occur among the English values, so the choice can only survive by
  // its position, here 2.
  EXPECT_EQ(a.fmt_dd->get(), "Uncompressed RGBA");
  EXPECT_EQ(a.fmt_dd->values, (std::vector<std::string>{"BC1 (DXT1)", "BC3 (DXT5)", "Uncompressed RGBA"}));
  EXPECT_EQ(w.cget(a.status_lbl, "-text"), "Converting... (2/5)");
  EXPECT_EQ(w.eval({"::msgcat::mclocale"}), "en");
  struct Case {
    std::string widget, zh, en;
  };
  // widget | Chinese text | English text
  const Case cases[] = {
      {a.title_lbl, "HalvexDDS工具", "Halvex-DDSTOOL"},
      {a.lang_btn, "EN", "中"},
      {a.theme_btn, "\u263e 深色模式", "\u263e Dark Mode"},
      {a.drop_text, "拖拽图片到此处 或 点击选择文件", "Drag images here or click to select"},
      {a.drop_hint, "支持 PNG JPG BMP TGA WebP 等", "Supports PNG JPG BMP TGA WebP etc."},
      {a.drop_click, "点击选择图片", "Click to select images"},
      {a.drop_clear, "\u2715 清除", "\u2715 Clear"},
      {a.res_lbl, "输出尺寸", "Output Size"},
      {a.fmt_lbl, "DDS 格式", "DDS Format"},
      {a.out_lbl, "输出目录", "Output Directory"},
      {a.browse_btn, "\U0001F4C2 浏览", "\U0001F4C2 Browse"},
      {a.convert_btn, "开始转换 DDS", "Start Converting DDS"},
      {a.status_lbl, "转换中... (2/5)", "Converting... (2/5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(w.cget(c.widget, "-text"), c.en) << c.widget;
  // Switching back must restore each Chinese text, and again the third format entry.
  w.tk->invoke(a.lang_btn);
  for (const Case& c : cases) EXPECT_EQ(w.cget(c.widget, "-text"), c.zh) << c.widget;
  EXPECT_EQ(a.fmt_dd->get(), "未压缩 RGBA");
  EXPECT_EQ(a.res_dd->get(), "1024x1024");
  // A shown entry that is not among the values falls back to the first position.
  a.fmt_dd->set("something else");
  // The window is Chinese at this point, so this click leads to English, where position 0 is "BC1
  // (DXT1)".
  w.tk->invoke(a.lang_btn);
  EXPECT_EQ(a.fmt_dd->get(), "BC1 (DXT1)");
}

TEST(UiWindow, SettingColumnsStayEquallyWideWhateverTheirEntries) {
  Window w;
  ui::App& a = *w.app;
  struct Case {
    const char* size;
    int format;  // position in the format dropdown
    bool english;
  };
  // size entry | format entry | language
  const Case cases[] = {{"1024x1024", 1, false}, {"32x32", 2, true}, {"4096x4096", 0, true}, {"32x32", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " " + std::to_string(c.format) + (c.english ? " en" : " zh"));
    // The button toggles, so it is pressed only when the language differs from the wanted one:
    // before the second and the fourth case.
    if ((a.lang == "en") != c.english) w.tk->invoke(a.lang_btn);
    a.res_dd->set(c.size);
    // Read after the language switch, because the switch replaces the labels in values.
    a.fmt_dd->set(a.fmt_dd->values[c.format]);
    // New entry texts change the requested widths, and Tk applies them only when its pending
    // layout work runs.
    w.update();
    // A settings row 520 pixels wide, for example, must give 254 for each column, since 254 * 2 +
    // 12 = 520.
    EXPECT_EQ(w.winfo("width", a._set_left), w.winfo("width", a._set_right));
    // Together they span the row but for the 12 pixels between them.
    EXPECT_EQ(w.winfo("width", a._set_left) * 2 + 12, w.winfo("width", a.settings));
    EXPECT_EQ(w.winfo("width", a.res_dd->path), w.winfo("width", a._set_left));
  }
}

TEST(UiWindow, NoOtherClientOfTheDisplayCanSendItTcl) {
  Window w;
  // The empty result means that the interpreter has no send command any more.
  EXPECT_EQ(w.eval({"info", "commands", "send"}), "");
  uitest::TempDir tmp;
  const std::string script = tmp / "send.tcl", result = tmp / "result";
  // Sending to itself shows that send works on this display at all.
  std::ofstream(script) << "set out [open [lindex $argv 0] w]\n"
                           "puts $out [send [tk appname] {expr 6*7}]\n"
                           "puts $out [catch {send dds_converter {set ::ddstool::sent 1}}]\n"
                           "puts $out [lsearch -glob [winfo interps] dds_converter*]\n"
                           "close $out\nexit\n";
  // The window's loop keeps running: a send that reached it would be answered.
  uitest::Child sender({"wish", script, result});
  // The wait turns this window's event loop, which a send needs for its answer, while it polls for
  // the end of wish.
  ASSERT_TRUE(uitest::wait_until(*w.tk, [&] { return !sender.running(); }));
  // Read only after the process has ended, since the script closes the file just before it exits.
  std::ifstream in(result);
  const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // 42 is the answer to the script's send to itself, 1 means that the send to dds_converter raised
  // an error, and -1 that no interpreter of that name is listed.
  EXPECT_EQ(out, "42\n1\n-1\n");
  // Checked from the receiving side too: the variable must not exist here.
  EXPECT_FALSE(w.tk->try_call({"set", "::ddstool::sent"}));
}

TEST(UiWindow, APositionKeepsTheHeaderOnScreen) {
  struct Case {
    ui::Position in, out;
  };
  // asked for | kept, for a 560 wide window on a 1280x1024 screen keeping 40 pixels
  const Case cases[] = {
      {{400, 200}, {400, 200}}, {{-520, 0}, {-520, 0}},  {{-600, 10}, {-520, 10}},    {{1300, 10}, {1240, 10}},
      {{10, -30}, {10, 0}},     {{10, 2000}, {10, 984}}, {{-9000, -9000}, {-520, 0}}, {{9000, 9000}, {1240, 984}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.x) + "," + std::to_string(c.in.y));
    // The limits follow from the arguments: x runs from 40 - 560 = -520 to 1280 - 40 = 1240, and y
    // from 0 to 1024 - 40 = 984. The top limit is 0 because the header is at the top edge of the
    // window.
    EXPECT_EQ(ui::keep_on_screen(c.in, 560, 1280, 1024, 40), c.out);
  }
}

// Drags with the real pointer from (x, y) inside widget by (dx, dy) in small steps.
void drag(Window& w, const std::string& widget, int x, int y, int dx, int dy) {
  // Fixed before the press: if the window follows the pointer, the widget's root coordinates
  // change during the drag, but the path must not.
  const int sx = w.winfo("rootx", widget) + x, sy = w.winfo("rooty", widget) + y;
  ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(sx), std::to_string(sy)}), 0);
  ASSERT_EQ(uitest::run({"xdotool", "mousedown", "1"}), 0);
  // Lets Tk handle the press before any motion arrives.
  w.update();
  for (int step = 1; step <= 4; ++step) {
    // Multiplying before dividing makes the last step land exactly on the target: for dx = 60 the
    // offsets are 15, 30, 45 and 60.
    ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(sx + dx * step / 4),
                           std::to_string(sy + dy * step / 4)}),
              0);
    // A condition that never holds turns the wait into running the event loop for the full 30
    // milliseconds.
    uitest::wait_until(
        *w.tk, [] { return false; }, std::chrono::milliseconds(30));
  }
  ASSERT_EQ(uitest::run({"xdotool", "mouseup", "1"}), 0);
  uitest::wait_until(
      *w.tk, [] { return false; }, std::chrono::milliseconds(100));
}

TEST(UiWindow, HeaderMovesTheWindowOnlyFromItsEmptyBackground) {
  Window w;
  ui::App& a = *w.app;
  // The absolute positions below all start from x = 400, so the test stops here if the window is
  // elsewhere.
  ASSERT_EQ(w.winfo("rootx", "."), 400);
  // On the title and on a button nothing moves.
  drag(w, a.title_lbl, 5, 5, 60, 40);
  // The pointer ends 40 pixels lower, below the 40 pixel header, so the release is off the button
  // and does not switch the language.
  drag(w, a.lang_btn, 3, 3, 60, 40);
  EXPECT_EQ(w.winfo("rootx", "."), 400);
  EXPECT_EQ(w.winfo("rooty", "."), 200);
  // A one-pixel first motion moves by one pixel: no jump.
  const int hx = 150, hy = 20;
  const int sx = 400 + hx, sy = 200 + hy;
  ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(sx), std::to_string(sy)}), 0);
  ASSERT_EQ(uitest::run({"xdotool", "mousedown", "1"}), 0);
  w.update();
  ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(sx + 1), std::to_string(sy)}), 0);
  // Waits for any change instead of for 401, so a jump is reported with the position it led to.
  EXPECT_TRUE(uitest::wait_until(
      *w.tk, [&] { return w.winfo("rootx", ".") != 400; }, std::chrono::seconds(3)));
  EXPECT_EQ(w.winfo("rootx", "."), 401);
  EXPECT_EQ(w.winfo("rooty", "."), 200);
  ASSERT_EQ(uitest::run({"xdotool", "mouseup", "1"}), 0);
  // The window is at 401, 200 by now, so a drag by 80 and 50 must end at 481, 250.
  drag(w, a.header, hx + 1, hy, 80, 50);
  uitest::wait_until(
      *w.tk, [&] { return w.winfo("rooty", ".") == 250; }, std::chrono::seconds(3));
  EXPECT_EQ(w.winfo("rootx", "."), 481);
  EXPECT_EQ(w.winfo("rooty", "."), 250);
  EXPECT_EQ(w.eval({"wm", "geometry", "."}), "560x620+481+250");
}

TEST(UiWindow, IconComesFromTheResourceDirectory) {
  Window w;
  ASSERT_FALSE(w.app->_icon.empty());
  EXPECT_EQ(w.eval({"image", "width", w.app->_icon}), "64");
  EXPECT_EQ(w.eval({"image", "type", w.app->_icon}), "photo");
  // The window carries it as its 64x64 icon property.
  // Tk keeps it on the wrapper, the parent of the root window's own X window.
  std::string info, prop;
  ASSERT_EQ(uitest::run({"xwininfo", "-children", "-id", w.eval({"winfo", "id", "."})}, &info), 0);
  const std::size_t at = info.find("Parent window id: ");
  ASSERT_NE(at, std::string::npos) << info;
  // 18 is the length of the text searched for above. The id runs from there to the next space or
  // line break, so "Parent window id: 0x40000a (has no name)" gives "0x40000a".
  const std::string wrapper = info.substr(at + 18, info.find_first_of(" \n", at + 18) - at - 18);
  ASSERT_EQ(uitest::run({"xprop", "-id", wrapper, "_NET_WM_ICON"}, &prop), 0);
  // The failure message is cut to 80 characters because xprop prints the whole picture after the
  // heading.
  EXPECT_NE(prop.find("Icon (64 x 64)"), std::string::npos) << prop.substr(0, 80);
}

TEST(UiWindow, ResourceDirectoryInBuildTreeInstalledLayoutOrWorkingDirectory) {
  uitest::TempDir tmp;
  namespace fs = std::filesystem;
  const fs::path build = tmp.path() / "build", installed = tmp.path() / "prefix";
  // Only directories are created, no executables and no icon: the lookup must work from the path
  // of the program alone.
  fs::create_directories(build / "resources");
  fs::create_directories(installed / "bin");
  fs::create_directories(installed / "share" / "ddstool" / "resources");
  EXPECT_EQ(ui::resource_dir_for(build / "dds_converter"), build / "resources");
  EXPECT_EQ(ui::resource_dir_for(installed / "bin" / "dds_converter"), installed / "share" / "ddstool" / "resources");
  EXPECT_EQ(ui::resource_dir_for(tmp.path() / "nothing" / "dds_converter"), std::nullopt);
  // No icon.png exists in that directory, so the result is a joined path and not a promise that
  // the file is there.
  EXPECT_EQ(ui::resource_path_for(installed / "bin" / "x", "icon.png"),
            (installed / "share" / "ddstool" / "resources" / "icon.png").string());
  // Without a resource directory the name joins the working directory.
  EXPECT_EQ(ui::resource_path_for(tmp.path() / "nothing" / "x", "icon.png"),
            (fs::current_path() / "icon.png").string());
  // An unknown program path is handled like one without a resource directory.
  EXPECT_EQ(ui::resource_path_for(std::nullopt, "icon.png"), (fs::current_path() / "icon.png").string());
  // The built program has one beside it, with the icon the window loads.
  const auto dir = ui::resource_dir_for(fs::path(DDS_CONVERTER_EXE));
  // Stops the test here, as the next line dereferences dir.
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_regular_file(*dir / "icon.png"));
}

TEST(UiWindow, CloseButtonDestroysTheWindow) {
  Window w;
  w.tk->invoke(w.app->close_btn);
  // The interpreter outlives its main window. Tk then returns null for it, which tells a destroyed
  // window from a merely hidden one.
  EXPECT_EQ(Tk_MainWindow(w.tk->raw()), nullptr);
  EXPECT_FALSE(w.app->poster->attached());
}

TEST(UiWindow, ProgramWithoutDisplaySaysSoAndFails) {
  const char* display = std::getenv("DISPLAY");
  // Copied, because the pointer from getenv need not stay valid once the variable is removed.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  std::string out;
  const int status = uitest::run({DDS_CONVERTER_EXE}, &out);
  // Restored before the checks, so that a failure does not leave later tests in this process
  // without a display.
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("needs a graphical display"), std::string::npos) << out;
}

TEST(UiWindow, ProgramOpensItsWindowAndEndsWhenClosed) {
  uitest::Child prog({DDS_CONVERTER_EXE});
  // The frameless window appears at its place; a click on its close button ends the program.
  std::string tree;
  // Polls at most 100 times, 100 milliseconds apart, so a program that never shows its window
  // fails after about ten seconds instead of hanging.
  for (int i = 0; i < 100 && tree.find("560x620+400+200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uitest::run({"xwininfo", "-root", "-tree"}, &tree);
  }
  ASSERT_NE(tree.find("560x620+400+200"), std::string::npos) << tree;
  // The toplevel is mapped before its children are laid out: until the close button is
  // there, a click lands on the header and does nothing, so click until the program ends.
  std::optional<int> status;
  for (int i = 0; i < 20 && !status; ++i) {
    // The window is in another process, so only a real click reaches it. From the origin 400, 200
    // the point 934, 220 is 26 pixels inside the right edge and halfway down the 40 pixel header.
    ASSERT_EQ(uitest::run({"xdotool", "mousemove", "934", "220", "click", "1"}), 0);
    status = prog.wait_exit(std::chrono::milliseconds(500));
  }
  // Takes a fresh window list for the failure message, as the one from the start no longer shows
  // what is on the screen.
  if (!status) uitest::run({"xwininfo", "-root", "-tree"}, &tree);
  // An empty status is not equal to 0, so a program that is still running fails here just like one
  // with an error status.
  EXPECT_EQ(status, 0) << tree;
}

}  // namespace
