/*
 * Photographs the whole virtual screen and compares single pixels with the palette, so it sees
 * what was really drawn rather than what the widgets report. One window serves every round: its
 * buttons switch palette and language, files are added or cleared, and then the picture is taken
 * and probed. A last picture shows the format popup. The pictures stay in the shots folder under
 * names that tell the round.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ui/tests/support.h"

namespace {

using uitest::Window;

// Takes a picture of the whole screen for each palette and language and checks the colours of
// the parts of the layout at points where no text is drawn.
TEST(UiScreenshot, EachPaletteAndLanguage) {
  Window w;
  ui::App& a = *w.app;
  struct Shot {
    const char* theme;
    const char* lang;
    bool loaded;
  };
  const Shot shots[] = {
      {"light", "zh", false}, {"dark", "zh", false}, {"light", "en", false},
      {"dark", "en", false},  {"light", "zh", true}, {"dark", "en", true},
  };
  for (const Shot& s : shots) {
    const std::string name = std::string("window-") + s.theme + "-" + s.lang + (s.loaded ? "-loaded" : "") + ".png";
    SCOPED_TRACE(name);
    // The window keeps its state between rounds, so a button is pressed only when the current
    // value differs; a needless press would switch away from the wanted one.
    if (a.theme != s.theme) w.tk->invoke(a.theme_btn);
    if (a.lang != s.lang) w.tk->invoke(a.lang_btn);
    if (s.loaded) {
      a._add_files({"/p/森林 地面.png", "/p/stone_wall.tga", "/p/{sky}.jpg", "/p/grass.webp", "/p/water.exr"});
    } else {
      a._clear_files();
    }
    w.update();
    // The X server draws in its own process. The pause gives it time, and the second update
    // handles events that came in meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.update();
    const std::string png = (uitest::shots_dir() / name).string();
    uitest::screenshot(png);
    const ui::Palette& P = ui::THEMES.at(s.theme);
    // Positions are relative to the screen, as the picture is, so they can be used as pixel
    // coordinates directly.
    const int x0 = w.winfo("rootx", "."), y0 = w.winfo("rooty", ".");
    const int drop_x = w.winfo("rootx", a.drop_frame), drop_y = w.winfo("rooty", a.drop_frame);
    const int conv_x = w.winfo("rootx", a.convert_btn), conv_y = w.winfo("rooty", a.convert_btn);
    struct Probe {
      const char* what;
      int x, y;
      std::string colour;
    };
    const Probe probes[] = {
        {"header", x0 + 200, y0 + 3, P.at("panel")},
        {"separator", x0 + 200, y0 + 41, "#6366f1"},
        {"window background", x0 + 8, y0 + 300, P.at("bg")},
        {"drop border", drop_x, drop_y + 40, P.at("drop_border")},
        {"drop area", drop_x + 8, drop_y + 8, P.at("drop_bg")},
        {"convert button", conv_x + 6, conv_y + 4, P.at("success")},
        {"output entry", w.winfo("rootx", a.out_entry) + 3, w.winfo("rooty", a.out_entry) + 2, P.at("input_bg")},
        {"status bar", x0 + 250, y0 + 607, P.at("status_bar")},
        {"progress trough", w.winfo("rootx", a.progress) + 70,
         w.winfo("rooty", a.progress) + w.winfo("height", a.progress) / 2, P.at("input_bg")},
        {"screen outside", x0 - 5, y0 - 5, "#000000"},
    };
    for (const Probe& p : probes) EXPECT_EQ(uitest::pixel(*w.tk, png, p.x, p.y), p.colour) << p.what;
    // The status bar is the window's bottom strip, the convert button above it.
    EXPECT_EQ(w.winfo("rooty", a.status_bar), y0 + 620 - 26);
    // The window is 620 high and the bar 26, so the bar starts at y0 + 594. The button must end
    // above that, and the probe at y0 + 607 falls halfway down the bar.
    EXPECT_LT(conv_y + w.winfo("height", a.convert_btn), y0 + 620 - 26);
  }
  // The format popup, open under its face in the dark palette.
  a.fmt_dd->_on_click();
  w.update();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.update();
  // The name fits because the last round left the window dark and in English.
  const std::string png = (uitest::shots_dir() / "window-dark-en-popup.png").string();
  uitest::screenshot(png);
  const int mx = w.winfo("rootx", a.fmt_dd->menu), my = w.winfo("rooty", a.fmt_dd->menu);
  EXPECT_EQ(my, w.winfo("rooty", a.fmt_dd->btn) + w.winfo("height", a.fmt_dd->btn));
  // Three pixels in from the top right corner, away from the entry's text.
  EXPECT_EQ(uitest::pixel(*w.tk, png, mx + w.winfo("width", a.fmt_dd->menu) - 3, my + 3),
            ui::THEMES.at("dark").at("menu_bg"));
  w.eval({"::tk::MenuUnpost", a.fmt_dd->menu});
}

}  // namespace
