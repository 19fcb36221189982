/*
 * Runs real drags with the pointer against the window under the test's own X display. A second Tk
 * process offers the files, xdotool moves the pointer from it onto the drop area, and the names
 * must come out in the list, the hint and the status line. The other test queues two background
 * errors and checks which of them reaches Tk's error handler.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ui/tests/support.h"

namespace {

using uitest::Window;

TEST(UiDrop, FilesDraggedFromAnotherProgramAreListed) {
  Window w(true);
  ASSERT_TRUE(ui::HAS_DND) << "tkdnd is not installed";
  ui::App& a = *w.app;
  uitest::TempDir tmp;
  const std::vector<std::string> names = {tmp / "my file.png", tmp / "b{r}ace}.jpg", tmp / "中文 图片.png",
                                          tmp / "a[exec touch pwned]{b} c.png", tmp / "notes.txt"};
  const auto source = uitest::start_drag_source(tmp, names);
  ASSERT_TRUE(uitest::wait_for_window("160x80+20+20", w.tk.get())) << "the drag source did not appear";

  for (const std::string& target : {a.drop_text, a.drop_frame}) {
    SCOPED_TRACE(target);
    // Emptied before each drag, since the wait below ends as soon as the list holds anything.
    a._clear_files();
    w.update();
    const int tx = w.winfo("rootx", target) + w.winfo("width", target) / 2;
    // The frame is hit six pixels below its top edge rather than in its middle, so the drop lands
    // near its own border.
    const int ty = w.winfo("rooty", target) + (target == a.drop_frame ? 6 : w.winfo("height", target) / 2);
    uitest::drag_from_source(tx, ty, w.tk.get());
    ASSERT_TRUE(uitest::wait_until(
        *w.tk, [&] { return !a.files.empty(); }, std::chrono::seconds(10)))
        << "nothing was dropped";
    std::vector<std::string> listed;
    for (const auto& f : a.files) listed.push_back(f.path);
    // The last name, notes.txt, is offered too but refused for its extension; the others keep the
    // order they were offered in.
    EXPECT_EQ(listed, std::vector<std::string>(names.begin(), names.end() - 1));
    EXPECT_EQ(w.cget(a.drop_hint, "-text"), "my file.png\nb{r}ace}.jpg\n中文 图片.png\na[exec touch pwned]{b} c.png");
    EXPECT_EQ(w.cget(a.status_lbl, "-text"), "已加载 4 个文件");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "pwned"));
  }
  EXPECT_TRUE(source->running());
}

TEST(UiDrop, AFailedDropRaisesNoErrorDialog) {
  Window w(true);
  ASSERT_TRUE(ui::HAS_DND) << "tkdnd is not installed";
  // Stand-ins for Tk's error dialog, recording what reaches it.
  w.eval({"proc", "::bgerror", "message", "lappend ::reported $message"});
  w.eval({"set", "::reported", ""});
  // A failure inside tkdnd's drop handling, as when the source has gone before the data was
  // fetched, and an unrelated background error.
  w.eval({"namespace", "eval", "::xdnd", ""});
  w.eval({"proc", "::xdnd::_drop_failure_for_test", "", "error {no owner for selection}"});
  // Both scripts are queued before events run, with the tkdnd one first, so it has had its turn
  // when the other is reported.
  w.eval({"after", "0", "::xdnd::_drop_failure_for_test"});
  w.eval({"after", "0", "error {something else}"});
  ASSERT_TRUE(uitest::wait_until(
      *w.tk,
      [&] {
        return w.eval({"set", "::reported"}) != "";
      },
      std::chrono::seconds(5)));
  w.update();
  // The braces come from lappend, which quotes an element that holds a space. One element means
  // one report.
  EXPECT_EQ(w.eval({"set", "::reported"}), "{something else}");
}

}  // namespace
