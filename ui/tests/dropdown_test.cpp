/*
 * Exercises the dropdown in a bare Tk interpreter, without the rest of the window. Each test calls
 * make first, which builds the control and lays it out, then opens the popup through the click
 * handler or the pointer and reads the menu back through Tk. The shown text, the list of values
 * and the colours are checked separately, since each can change without the others. Tests that
 * leave the popup open close it themselves at the end, which also gives back the pointer grab.
 */
#include <gtest/gtest.h>

#include "ui/dropdown.h"
#include "ui/tests/support.h"

namespace {

using uitest::make_interp;

class UiDropdown : public ::testing::Test {
 protected:
  void SetUp() override {
    tk = make_interp();
    tk->call({"wm", "geometry", ".", "300x120+50+60"});
  }
  // The dropdown was built on this interpreter, so it must go first.
  void TearDown() override {
    dd.reset();
    tk.reset();
  }
  // Leaving out the callback passes an empty function, a case with a test of its own. The update
  // at the end makes Tk map and size the widgets; before it, winfo would not give their final
  // positions.
  void make(ui::Dropdown::OnSelect cb = {}) {
    dd = std::make_unique<ui::Dropdown>(*tk, ".dd", std::vector<std::string>{"a", "b c", "d[x]"}, "b c", std::move(cb));
    tk->pack(".dd", {"-fill", "x", "-padx", 20, "-pady", 30});
    tk->call({"update"});
  }
  // Sends a subcommand to the popup's widget and returns the answer as text.
  std::string menu(const ui::Words& words) {
    ui::Words w{dd->menu};
    w.insert(w.end(), words.begin(), words.end());
    return tk->call(w).str();
  }
  // What Tk's own bindings do on Escape or a click elsewhere: unpost and release the grab.
  void close_menu() { tk->call({"::tk::MenuUnpost", dd->menu}); }
  int winfo(const char* what, const std::string& w) { return std::stoi(tk->call({"winfo", what, w}).str()); }
  // Tk answers "none" for the last index of an empty menu, which stoi could not read. Otherwise
  // the index counts from 0 and is included: three entries give "2" and the loop reads 0, 1 and 2.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    const std::string last = menu({"index", "end"});
    if (last == "none") return out;
    for (int i = 0; i <= std::stoi(last); ++i) out.push_back(menu({"entrycget", i, "-label"}));
    return out;
  }
  std::unique_ptr<ui::Interp> tk;
  std::unique_ptr<ui::Dropdown> dd;
};

TEST_F(UiDropdown, FaceAndArrowOpenTheSamePopupUnderTheFace) {
  make();
  EXPECT_EQ(tk->cget(dd->btn, "-text"), "b c");
  // The popup's expected top left corner: the face's left edge and the line just below its bottom.
  const int x = winfo("rootx", dd->btn), y = winfo("rooty", dd->btn) + winfo("height", dd->btn);
  // The arrow's right edge sits 8 pixels inside the control.
  EXPECT_EQ(winfo("rootx", dd->arrow) + winfo("width", dd->arrow), winfo("rootx", ".dd") + winfo("width", ".dd") - 8);
  for (const std::string& clicked : {dd->btn, dd->arrow}) {
    SCOPED_TRACE(clicked);
    if (clicked == dd->btn) {
      tk->invoke(dd->btn);
    } else {
      // The arrow is opened by a button press event, while the face is invoked as a button.
      tk->call({"event", "generate", dd->arrow, "<Button-1>", "-x", 2, "-y", 2});
    }
    tk->call({"update"});
    EXPECT_EQ(winfo("ismapped", dd->menu), 1);
    EXPECT_EQ(winfo("rootx", dd->menu), x);
    EXPECT_EQ(winfo("rooty", dd->menu), y);
    EXPECT_EQ(labels(), (std::vector<std::string>{"a", "b c", "d[x]"}));  // once each, also the second time
    close_menu();
  }
}

TEST_F(UiDropdown, ClickElsewhereClosesThePopupAndAChoiceToo) {
  make();
  const auto click = [&](int x, int y) {
    ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}), 0);
    // The condition is never true, so this just serves Tk events for 300 ms. A plain sleep would
    // leave the click waiting in the queue.
    uitest::wait_until(
        *tk, [] { return false; }, std::chrono::milliseconds(300));
  };
  const int fx = winfo("rootx", dd->btn) + 10, fy = winfo("rooty", dd->btn) + 5;
  click(fx, fy);
  ASSERT_EQ(winfo("ismapped", dd->menu), 1);
  click(fx + 150, fy + 60);  // on the window, away from the popup
  EXPECT_EQ(winfo("ismapped", dd->menu), 0);
  EXPECT_EQ(dd->get(), "b c");
  // The arrow opens on the press; the release that follows leaves the popup open.
  click(winfo("rootx", dd->arrow) + 3, winfo("rooty", dd->arrow) + 3);
  ASSERT_EQ(winfo("ismapped", dd->menu), 1);
  // The third entry, by the real pointer.
  click(winfo("rootx", dd->menu) + 10, winfo("rooty", dd->menu) + winfo("height", dd->menu) * 5 / 6);
  EXPECT_EQ(winfo("ismapped", dd->menu), 0);
  EXPECT_EQ(dd->get(), "d[x]");
  // A grab left behind would keep sending pointer input to the closed menu.
  EXPECT_EQ(tk->call({"grab", "current"}).str(), "");
}

TEST_F(UiDropdown, NeverThemedPopupUsesTheFallbackColours) {
  make();
  // No theme has been applied at this point. The colours are read from the menu and again from
  // single entries, because Tk entries can carry options of their own that win over the menu's.
  dd->_on_click();
  EXPECT_EQ(tk->cget(dd->menu, "-bg"), "#fff");
  EXPECT_EQ(tk->cget(dd->menu, "-fg"), "#000");
  EXPECT_EQ(tk->cget(dd->menu, "-activebackground"), "#eef");
  EXPECT_EQ(menu({"entrycget", 0, "-background"}), "#fff");
  EXPECT_EQ(menu({"entrycget", 2, "-activebackground"}), "#eef");
  EXPECT_EQ(menu({"entrycget", 1, "-foreground"}), "#000");
  close_menu();
}

TEST_F(UiDropdown, ThemeColoursFaceArrowAndTheNextPopup) {
  make();
  const ui::Palette& dark = ui::THEMES.at("dark");
  dd->apply_theme(dark);
  struct Case {
    std::string widget, option, key;
  };
  // widget | option | palette key
  const Case cases[] = {
      {".dd", "-bg", "input_bg"},
      {dd->btn, "-bg", "input_bg"},
      {dd->btn, "-fg", "input_fg"},
      {dd->btn, "-activebackground", "input_bg"},
      {dd->btn, "-activeforeground", "input_fg"},
      {dd->btn, "-highlightbackground", "input_bg"},
      {dd->arrow, "-bg", "input_bg"},
      {dd->arrow, "-fg", "text_dim"},
      {dd->arrow, "-activebackground", "input_bg"},
      {dd->menu, "-bg", "menu_bg"},
      {dd->menu, "-activebackground", "menu_active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget + " " + c.option);
    EXPECT_EQ(tk->cget(c.widget, c.option), dark.at(c.key));
  }
  EXPECT_EQ(tk->cget(dd->btn, "-highlightthickness"), "0");
  // The menu's own colours were checked above with the popup still closed; the entries' colours
  // are read after opening it.
  dd->_on_click();
  EXPECT_EQ(menu({"entrycget", 0, "-background"}), dark.at("menu_bg"));
  EXPECT_EQ(menu({"entrycget", 0, "-foreground"}), dark.at("input_fg"));
  EXPECT_EQ(menu({"entrycget", 0, "-activebackground"}), dark.at("menu_active"));
  close_menu();
}

TEST_F(UiDropdown, ValuesAndShownEntryChangeApart) {
  make();
  dd->update_values({"x", "y"});
  EXPECT_EQ(dd->get(), "b c");  // not changed until set or a choice
  dd->set("not listed");
  EXPECT_EQ(tk->cget(dd->btn, "-text"), "not listed");
  // The new values are read after the next opening, and the shown text need not be among them.
  dd->_on_click();
  EXPECT_EQ(labels(), (std::vector<std::string>{"x", "y"}));
  close_menu();
}

TEST_F(UiDropdown, ChoosingAnEntryShowsItAndCallsBack) {
  std::vector<std::string> chosen;
  make([&](const std::string& t) { chosen.push_back(t); });
  dd->_on_click();
  // Index 2 is "d[x]". If the text were evaluated as a script, Tcl would take [x] for a command to
  // run.
  menu({"invoke", 2});  // the entry's own command, with a text that holds brackets
  EXPECT_EQ(dd->get(), "d[x]");
  EXPECT_EQ(chosen, (std::vector<std::string>{"d[x]"}));
  dd->set("a");
  EXPECT_EQ(chosen.size(), 1u);  // set does not call back
  close_menu();
}

TEST_F(UiDropdown, WithoutCallbackChoosingOnlyChangesTheText) {
  make();
  dd->_on_click();
  menu({"invoke", 0});
  EXPECT_EQ(dd->get(), "a");
  EXPECT_EQ(tk->cget(dd->btn, "-text"), "a");
  close_menu();
}

}  // namespace
