#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ui/tests/support.h"

namespace {

using uitest::Window;

// A drag source in its own Tk process, offering the files named on its command line as a
// file manager does: file URIs with every byte outside [A-Za-z0-9/._~-] percent-encoded.
const char* DRAG_SOURCE = R"(
package require tkdnd
wm overrideredirect . 1
wm geometry . 160x80+20+20
label .src -text drag -bg yellow
pack .src -fill both -expand 1
proc uri {path} {
  set out file://
  foreach b [split [encoding convertto utf-8 $path] ""] {
    if {[regexp {^[A-Za-z0-9/._~-]$} $b]} {append out $b} else {append out [format %%%02X [scan $b %c]]}
  }
  return $out
}
set ::uris {}
foreach f $argv {lappend ::uris [uri $f]}
tkdnd::drag_source register .src DND_Files
bind .src <<DragInitCmd>> {list copy DND_Files $::uris}
)";

void move(int x, int y) { ASSERT_EQ(uitest::run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}), 0); }

TEST(UiDrop, FilesDraggedFromAnotherProgramAreListed) {
  Window w(true);
  ASSERT_TRUE(ui::HAS_DND) << "tkdnd is not installed";
  ui::App& a = *w.app;
  uitest::TempDir tmp;
  const std::string script = tmp / "source.tcl";
  std::ofstream(script) << DRAG_SOURCE;
  const std::vector<std::string> names = {tmp / "my file.png", tmp / "b{r}ace}.jpg", tmp / "中文 图片.png",
                                          tmp / "a[exec touch pwned]{b} c.png", tmp / "notes.txt"};
  std::vector<std::string> argv{"wish", script};
  argv.insert(argv.end(), names.begin(), names.end());
  uitest::Child source(argv);
  std::string tree;
  for (int i = 0; i < 100 && tree.find("160x80+20+20") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uitest::run({"xwininfo", "-root", "-tree"}, &tree);
    w.update();
  }
  ASSERT_NE(tree.find("160x80+20+20"), std::string::npos) << "the drag source did not appear";


  for (const std::string& target : {a.drop_text, a.drop_frame}) {
    SCOPED_TRACE(target);
    a._clear_files();
    w.update();
    const int tx = w.winfo("rootx", target) + w.winfo("width", target) / 2;
    const int ty = w.winfo("rooty", target) + (target == a.drop_frame ? 6 : w.winfo("height", target) / 2);
    move(100, 60);
    ASSERT_EQ(uitest::run({"xdotool", "mousedown", "1"}), 0);
    for (int step = 1; step <= 12; ++step) {
      move(100 + (tx - 100) * step / 12, 60 + (ty - 60) * step / 12);
      uitest::wait_until(*w.tk, [] { return false; }, std::chrono::milliseconds(40));
    }
    ASSERT_EQ(uitest::run({"xdotool", "mouseup", "1"}), 0);
    ASSERT_TRUE(uitest::wait_until(*w.tk, [&] { return !a.files.empty(); }, std::chrono::seconds(10)))
        << "nothing was dropped";
    std::vector<std::string> listed;
    for (const auto& f : a.files) listed.push_back(f.path);
    EXPECT_EQ(listed, std::vector<std::string>(names.begin(), names.end() - 1));
    EXPECT_EQ(w.cget(a.drop_hint, "-text"), "my file.png\nb{r}ace}.jpg\n中文 图片.png\na[exec touch pwned]{b} c.png");
    EXPECT_EQ(w.cget(a.status_lbl, "-text"), "已加载 4 个文件");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "pwned"));
  }
  EXPECT_TRUE(source.running());
}

}  // namespace
