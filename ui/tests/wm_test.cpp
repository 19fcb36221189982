// The window under a real window manager (openbox, an EWMH manager; twm, which knows nothing
// of the EWMH) and without one, driven with the real pointer and keyboard and Tk's own dialogs.
#include <gtest/gtest.h>
#include <tk.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "ui/frameless.h"
#include "ui/tests/support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The window with Tk's real dialogs on a display where manager runs ("none": nothing does).
struct Desk {
  std::unique_ptr<uitest::Child> wm;
  std::unique_ptr<ui::Interp> tk;
  std::unique_ptr<ui::TkDialogs> dialogs;
  std::unique_ptr<ui::App> app;
  std::unique_ptr<ui::CommandSet> commands;

  explicit Desk(const std::string& manager) {
    if (manager != "none") wm = uitest::start_wm(manager);
    tk = uitest::make_interp();
    ui::HAS_DND = false;
    dialogs = std::make_unique<ui::TkDialogs>(*tk);
    app = std::make_unique<ui::App>(*tk, *dialogs);
    commands = std::make_unique<ui::CommandSet>(*tk);
  }
  std::string eval(const ui::Words& words) { return tk->call(words).str(); }
  int winfo(const char* what, const std::string& w) { return std::stoi(eval({"winfo", what, w})); }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return uitest::wait_until(*tk, pred, timeout);
  }
  // Mapped at its place, as the manager (if any) has put it, with its widgets laid out.
  bool shown() {
    return wait([this] {
      return eval({"winfo", "ismapped", "."}) == "1" && winfo("rootx", ".") == 400 && winfo("rooty", ".") == 200 &&
             eval({"winfo", "ismapped", app->header}) == "1" && eval({"winfo", "ismapped", app->ver_lbl}) == "1";
    });
  }
  unsigned long wrapper() { return ui::wrapper_window(*tk); }
  std::string wrapper_hex() {
    std::ostringstream s;
    s << "0x" << std::hex << wrapper();
    return s.str();
  }
  // Moves the real pointer to (x, y) and waits until the display has it there. (xdotool's own
  // --sync waits for a motion, and waits long when the pointer is there already.)
  void point_at(int x, int y) {
    ASSERT_EQ(uitest::run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
    const std::string want = std::to_string(x) + " " + std::to_string(y);
    EXPECT_TRUE(wait([&] { return eval({"winfo", "pointerxy", "."}) == want; }, 5s));
  }
  // A real click of the first button at the centre of widget w.
  void click(const std::string& w) {
    point_at(winfo("rootx", w) + winfo("width", w) / 2, winfo("rooty", w) + winfo("height", w) / 2);
    ASSERT_EQ(uitest::run({"xdotool", "click", "1"}), 0);
  }
};

// Where the top-level window holding w stands in the root window's stacking order, counted
// from the bottom; -1 when it is not there.
int stack_index(ui::Interp& tk, Window w) {
  Display* d = Tk_Display(Tk_MainWindow(tk.raw()));
  Window root = None, parent = None, *kids = nullptr;
  unsigned int n = 0;
  for (;;) {
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return -1;
    if (kids) XFree(kids);
    if (parent == root || parent == None) break;
    w = parent;
  }
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return -1;
  int at = -1;
  for (unsigned int i = 0; i < n; ++i) {
    if (kids[i] == w) at = static_cast<int>(i);
  }
  if (kids) XFree(kids);
  return at;
}

Window window_id(Desk& d, const std::string& w) { return std::stoul(d.eval({"winfo", "id", w}), nullptr, 16); }

// What happened to one modal dialog.
struct Answer {
  bool mapped = false;    // it appeared on screen
  bool above = false;     // above the main window when it was clicked
  bool forced = false;    // the click did not close it: the test invoked the button itself
  std::string transient;  // the window it is transient for
};

// Arranges, inside the modal loop of the dialog that the next call opens, for the dialog `top`
// to be checked once it is mapped (above the main window; the manager may take a moment to
// stack it), pictured into shot when given, and answered by a real click on the widget that
// button() names then. A dialog that does not close from the click within a bound is
// answered by invoking that widget, so that the test fails instead of hanging.
void answer_by_click(Desk& d, const std::string& top, std::function<std::string()> button, Answer& a,
                     const std::string& shot = "") {
  const auto start = Clock::now();
  auto step = std::make_shared<std::function<void()>>();
  auto last = std::make_shared<std::string>();
  const std::string cmd = d.commands->add([step](const ui::Words&) {
    (*step)();
    return ui::Obj();
  });
  *step = [&d, top, button, &a, shot, start, cmd, last] {
    const bool exists = d.eval({"winfo", "exists", top}) == "1";
    if (!exists || d.eval({"winfo", "ismapped", top}) != "1") {
      if (exists && Clock::now() - start > 15s) {
        a.forced = true;
        d.eval({button(), "invoke"});
      } else {
        d.eval({"after", 50, cmd});
      }
      return;
    }
    a.mapped = true;
    // Placed and laid out: the button is mapped and the dialog has not moved since the last look.
    const std::string b = button();
    const std::string place =
        d.eval({"winfo", "geometry", top}) + " " + d.eval({"winfo", "rootx", b}) + " " + d.eval({"winfo", "rooty", b});
    const bool settled = d.eval({"winfo", "ismapped", b}) == "1" && place == *last;
    *last = place;
    a.above = stack_index(*d.tk, window_id(d, top)) > stack_index(*d.tk, window_id(d, "."));
    if ((!settled || !a.above) && Clock::now() - start < 5s) {
      d.eval({"after", 50, cmd});
      return;
    }
    a.transient = d.eval({"wm", "transient", top});
    if (!shot.empty()) {
      d.eval({"update", "idletasks"});
      std::this_thread::sleep_for(200ms);
      uitest::screenshot((uitest::shots_dir() / shot).string());
    }
    const Window id = window_id(d, top);
    d.click(b);
    // The same dialog still open after the bound: the click did not reach it.
    auto watch = std::make_shared<std::function<void()>>();
    const auto clicked_at = Clock::now();
    const std::string watch_cmd = d.commands->add([watch](const ui::Words&) {
      (*watch)();
      return ui::Obj();
    });
    *watch = [&d, &a, top, b, id, clicked_at, watch_cmd] {
      if (d.eval({"winfo", "exists", top}) != "1" || window_id(d, top) != id) return;
      if (Clock::now() - clicked_at > 5s) {
        a.forced = true;
        d.eval({b, "invoke"});
      } else {
        d.eval({"after", 50, watch_cmd});
      }
    };
    d.eval({"after", 50, watch_cmd});
  };
  d.eval({"after", 50, cmd});
}

class UiUnderManager : public ::testing::TestWithParam<std::string> {};

TEST_P(UiUnderManager, EveryDialogOpensAboveTheWindowAndTakesARealClick) {
  Desk d(GetParam());
  ASSERT_TRUE(d.shown());
  ui::App& a = *d.app;
  uitest::TempDir tmp;
  const std::string before = d.tk->get_var(a.out_var);
  const auto path = [&d](const std::string& dialog, const std::string& item) {
    return [&d, dialog, item] { return d.eval({"set", "::tk::dialog::file::" + dialog + "(" + item + ")"}); };
  };
  const auto fixed = [](const std::string& w) { return [w] { return w; }; };
  struct Case {
    std::string name, top;
    std::function<std::string()> button;
    std::function<void()> open;
  };
  // dialog | its top-level | the button clicked | what opens it
  const Case cases[] = {
      {"file-picker", ".__tk_filedialog", path("__tk_filedialog", "cancelBtn"), [&] { a._select_files(); }},
      {"directory-picker", ".__tk_choosedir", path("__tk_choosedir", "cancelBtn"), [&] { a._select_output(); }},
      {"info-box", ".__tk__messagebox", fixed(".__tk__messagebox.ok"), [&] { a._start_convert(); }},
      {"error-box", ".__tk__messagebox", fixed(".__tk__messagebox.ok"),
       [&] {
         a._add_files({tmp / "a.png"});
         d.tk->set_var(a.out_var, " ");
         a._start_convert();
       }},
      {"end-question", ".__tk__messagebox", fixed(".__tk__messagebox.no"), [&] { a._done(1, 1, tmp / "out"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer seen;
    answer_by_click(d, c.top, c.button, seen, GetParam() == "openbox" ? "openbox-" + c.name + ".png" : "");
    c.open();
    EXPECT_TRUE(seen.mapped);
    EXPECT_TRUE(seen.above);
    EXPECT_FALSE(seen.forced) << "the click did not reach the dialog";
    EXPECT_EQ(seen.transient, ".");
  }
  // Cancelled pickers and a "no" change nothing.
  EXPECT_EQ(a.files.size(), 1u);
  EXPECT_EQ(d.tk->get_var(a.out_var), " ");
  EXPECT_NE(before, " ");
  EXPECT_FALSE(a.converting);
}

TEST_P(UiUnderManager, TypedTextArrivesInTheOutputEntry) {
  Desk d(GetParam());
  ASSERT_TRUE(d.shown());
  ui::App& a = *d.app;
  // Another program's window opened last, which a manager gives the keyboard focus.
  uitest::TempDir tmp;
  const std::string script = tmp / "other.tcl";
  std::ofstream(script) << "wm title . other\nwm geometry . 200x80+20+20\nentry .e\npack .e\nfocus .e\n";
  uitest::Child other({"wish", script});
  EXPECT_TRUE(d.wait(
      [&] {
        std::string out;
        uitest::run({"xwininfo", "-name", "other"}, &out);
        return out.find("IsViewable") != std::string::npos;
      },
      10s));
  d.tk->set_var(a.out_var, "/tmp/out");
  d.eval({"update"});
  const int x = d.winfo("rootx", a.out_entry) + d.winfo("width", a.out_entry) - 5;
  const int y = d.winfo("rooty", a.out_entry) + d.winfo("height", a.out_entry) / 2;
  d.point_at(x, y);
  ASSERT_EQ(uitest::run({"xdotool", "click", "1"}), 0);
  EXPECT_TRUE(d.wait([&] { return d.eval({"focus"}) == a.out_entry; }, 5s)) << d.eval({"focus"});
  ASSERT_EQ(uitest::run({"xdotool", "type", "--delay", "20", "/abc"}), 0);
  EXPECT_TRUE(d.wait([&] { return d.tk->get_var(a.out_var) == "/tmp/out/abc"; }, 5s)) << d.tk->get_var(a.out_var);
}

TEST_P(UiUnderManager, OverrideRedirectOnlyWithoutAnEwmhManager) {
  Desk d(GetParam());
  ASSERT_TRUE(d.shown());
  const bool ewmh = GetParam() == "openbox";
  EXPECT_EQ(ui::wm_running(*d.tk), ewmh);
  EXPECT_EQ(d.app->managed, ewmh);
  EXPECT_EQ(d.eval({"wm", "overrideredirect", "."}), ewmh ? "0" : "1");
  // Either way the same frameless window at its place, its size fixed.
  EXPECT_EQ(d.eval({"wm", "geometry", "."}), "560x620+400+200");
  EXPECT_EQ(d.eval({"wm", "resizable", "."}), "0 0");
  EXPECT_EQ(d.eval({"wm", "minsize", "."}), "460 540");
  std::string props;
  ASSERT_EQ(uitest::run({"xprop", "-id", d.wrapper_hex(), "WM_CLASS", "_MOTIF_WM_HINTS"}, &props), 0);
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"dds_converter\", \"dds_converter\""), std::string::npos) << props;
  if (ewmh) {
    EXPECT_NE(props.find("= 0x2, 0x0, 0x0, 0x0, 0x0"), std::string::npos) << props;
  }
}

// Drags with the real pointer from (x, y) inside the header to the screen point (tx, ty).
void drag_header(Desk& d, int x, int y, int tx, int ty) {
  const int sx = d.winfo("rootx", d.app->header) + x, sy = d.winfo("rooty", d.app->header) + y;
  d.point_at(sx, sy);
  ASSERT_EQ(uitest::run({"xdotool", "mousedown", "1"}), 0);
  d.wait([] { return false; }, 50ms);
  for (int step = 1; step <= 6; ++step) {
    d.point_at(sx + (tx - sx) * step / 6, sy + (ty - sy) * step / 6);
    d.wait([] { return false; }, 30ms);
  }
  ASSERT_EQ(uitest::run({"xdotool", "mouseup", "1"}), 0);
}

TEST_P(UiUnderManager, HeaderMovesTheWindowAndKeepsItsHeightOnScreen) {
  Desk d(GetParam());
  ASSERT_TRUE(d.shown());
  const auto at = [&](int x, int y) {
    return d.wait([&] { return d.winfo("rootx", ".") == x && d.winfo("rooty", ".") == y; }, 5s);
  };
  // The empty header between the language button and the title.
  const int hx = 150, hy = 20;
  drag_header(d, hx, hy, 400 + hx + 80, 200 + hy + 50);
  EXPECT_TRUE(at(480, 250)) << d.eval({"wm", "geometry", "."});
  // Past the screen's bottom: the window asks for the place that leaves the header's 40 pixels
  // on the 1280x1024 screen; a manager may keep more of it there, never less.
  drag_header(d, hx, hy, 700, 1023);
  EXPECT_TRUE(d.wait(
      [&] {
        return d.eval({"wm", "geometry", "."}) == "560x620+550+984";
      },
      5s))
      << d.eval({"wm", "geometry", "."});
  EXPECT_TRUE(d.wait([&] { return d.winfo("rooty", ".") > 900; }, 5s)) << d.winfo("rooty", ".");
  EXPECT_LE(d.winfo("rooty", "."), 1024 - 40);
  EXPECT_EQ(d.winfo("rootx", "."), 550);
  // Up to the top left: partly off the left edge, the top edge stops at the screen's.
  drag_header(d, hx, hy, 0, 0);
  EXPECT_TRUE(at(-hx, 0)) << d.eval({"wm", "geometry", "."});
}

TEST_P(UiUnderManager, FourLongNamesKeepTheConvertButtonAndStatusBarInside) {
  Desk d(GetParam());
  ASSERT_TRUE(d.shown());
  ui::App& a = *d.app;
  std::vector<std::string> paths;
  for (char c : std::string("abcd")) paths.push_back("/in/" + std::string(216, c) + ".png");
  paths[3] = "/in/" + std::string(100, 'd') + "森林" + std::string(114, 'd') + ".png";
  a._add_files(paths);
  d.eval({"update"});
  if (GetParam() == "openbox") {
    std::this_thread::sleep_for(200ms);
    uitest::screenshot((uitest::shots_dir() / "openbox-long-names.png").string());
  }
  ASSERT_EQ(a.files.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(a.files[i].path, paths[i]);  // the list keeps them whole
  // One line per name, each shortened in its middle to fit the area.
  const std::string hint = d.eval({a.drop_hint, "cget", "-text"});
  std::vector<std::string> lines;
  std::istringstream in(hint);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << hint;
  const std::string font = d.eval({a.drop_hint, "cget", "-font"});
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find("\u2026"), std::string::npos);
    EXPECT_EQ(lines[i].substr(0, 10), std::string(conv::file_name(paths[i])).substr(0, 10));
    EXPECT_EQ(lines[i].substr(lines[i].size() - 4), ".png");
    EXPECT_LE(std::stoi(d.eval({"font", "measure", font, lines[i]})), 480);
  }
  const int line_h = std::stoi(d.eval({"font", "metrics", font, "-linespace"}));
  EXPECT_EQ(d.winfo("reqheight", a.drop_hint), 4 * line_h + 2 * std::stoi(d.eval({a.drop_hint, "cget", "-pady"})));
  const int top = d.winfo("rooty", "."), bottom = top + d.winfo("height", ".");
  for (const std::string& w : {a.convert_btn, a.status_bar, a.status_lbl, a.progress}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(d.eval({"winfo", "ismapped", w}), "1");
    EXPECT_GT(d.winfo("height", w), 1);
    EXPECT_GE(d.winfo("rooty", w), top);
    EXPECT_LE(d.winfo("rooty", w) + d.winfo("height", w), bottom);
  }
  EXPECT_EQ(d.winfo("rooty", a.status_bar) + 26, bottom);
  // Its full height: what it asks for and the packer's 10 pixels above and below.
  EXPECT_EQ(d.winfo("height", a.convert_btn), d.winfo("reqheight", a.convert_btn) + 20);
}

INSTANTIATE_TEST_SUITE_P(Managers, UiUnderManager, ::testing::Values("openbox", "twm", "none"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// What only a manager that follows the EWMH gives the window.
TEST(UiUnderOpenbox, ListedByTitleUndecoratedMinimisedAndRestored) {
  Desk d("openbox");
  ASSERT_TRUE(d.shown());
  const unsigned long id = d.wrapper();
  ASSERT_NE(id, 0u);
  // The manager's list, with the header's title in the language in force.
  const auto listed_as = [&](const std::string& title) {
    std::string out;
    uitest::run({"wmctrl", "-l"}, &out);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (std::stoul(line.substr(0, line.find(' ')), nullptr, 16) == id && line.size() >= title.size() &&
          line.compare(line.size() - title.size(), title.size(), title) == 0) {
        return true;
      }
    }
    ADD_FAILURE() << out;
    return false;
  };
  EXPECT_TRUE(listed_as("HalvexDDS工具"));
  d.tk->invoke(d.app->lang_btn);
  d.eval({"update"});
  EXPECT_TRUE(d.wait(
      [&] {
        std::string out;
        uitest::run({"wmctrl", "-l"}, &out);
        return out.find("Halvex-DDSTOOL") != std::string::npos;
      },
      5s));
  EXPECT_TRUE(listed_as("Halvex-DDSTOOL"));

  // No frame around the window: the manager's frame is the window itself.
  std::string extents, frame_info, wrapper_info;
  ASSERT_EQ(uitest::run({"xprop", "-id", d.wrapper_hex(), "_NET_FRAME_EXTENTS"}, &extents), 0);
  EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
  const std::string frame = d.eval({"wm", "frame", "."});
  EXPECT_NE(std::stoul(frame, nullptr, 16), id) << "the manager has reparented the window";
  const auto geometry = [](const std::string& window, std::string& out) {
    std::string xwininfo;
    uitest::run({"xwininfo", "-id", window}, &xwininfo);
    for (const char* key : {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"}) {
      const std::size_t at = xwininfo.find(key);
      out += at == std::string::npos ? "?" : xwininfo.substr(at, xwininfo.find('\n', at) - at);
      out += '\n';
    }
  };
  geometry(frame, frame_info);
  geometry(d.wrapper_hex(), wrapper_info);
  EXPECT_EQ(frame_info, wrapper_info);
  EXPECT_NE(wrapper_info.find("Width: 560"), std::string::npos) << wrapper_info;

  // Minimised by the manager and back.
  ASSERT_EQ(uitest::run({"xdotool", "windowminimize", d.wrapper_hex()}), 0);
  EXPECT_TRUE(d.wait([&] { return d.eval({"wm", "state", "."}) == "iconic"; }, 5s)) << d.eval({"wm", "state", "."});
  EXPECT_EQ(d.eval({"winfo", "ismapped", "."}), "0");
  ASSERT_EQ(uitest::run({"wmctrl", "-i", "-a", d.wrapper_hex()}), 0);
  EXPECT_TRUE(d.wait([&] { return d.eval({"wm", "state", "."}) == "normal"; }, 5s)) << d.eval({"wm", "state", "."});
  EXPECT_TRUE(d.shown());
  EXPECT_EQ(d.eval({"wm", "geometry", "."}), "560x620+400+200");
}

}  // namespace
