/*
 * Runs the real Tk dialogs and the real file manager launch. A modal dialog does not return until
 * it is answered, so a test first schedules a callback with after(); it fires inside the dialog's
 * own event loop, reads Tk's internal widgets and variables, and presses a button. The widget
 * names belong to Tk's script dialogs as used on X11. The last test needs no window: it puts its
 * own opener script first on PATH and reads back the arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ui/tests/support.h"

namespace {

namespace fs = std::filesystem;
using uitest::Window;

// Runs fn once the loop is idle for ms milliseconds: the modal dialog is up by then.
void after(ui::Interp& tk, ui::CommandSet& commands, int ms, std::function<void()> fn) {
  // The timer fires after this function has returned, so the lambda holds its own copy of fn. The
  // CommandSet and whatever fn captures by reference must live until then.
  tk.call({"after", ms, commands.add([fn](const ui::Words&) {
             fn();
             return ui::Obj();
           })});
}

TEST(UiDialogs, FileDialogReturnsEveryChosenPath) {
  Window w;
  ui::TkDialogs dialogs(*w.tk);
  ui::CommandSet commands(*w.tk);
  uitest::TempDir tmp;
  // A space, braces and Chinese characters: names that would come apart if the selection were
  // split as plain text.
  const std::vector<std::string> names = {tmp / "a b.png", tmp / "c{d}.PNG", tmp / "中 文.jpg"};
  for (const auto& n : names) std::ofstream{n};
  std::string title, typed_filter;
  after(*w.tk, commands, 300, [&] {
    // Title and filter are read while the dialog is up and checked only after it has returned.
    title = w.eval({"wm", "title", ".__tk_filedialog"});
    typed_filter = w.eval({"set", "::tk::dialog::file::__tk_filedialog(filter)"});
    const std::string ent = w.eval({"set", "::tk::dialog::file::__tk_filedialog(ent)"});
    w.eval({ent, "delete", 0, "end"});
    // The entry takes several names as one Tcl list, and Obj::list does the quoting.
    w.eval({ent, "insert", 0, ui::Obj::list({names[0], names[1], names[2]})});
    w.eval({w.eval({"set", "::tk::dialog::file::__tk_filedialog(okBtn)"}), "invoke"});
  });
  const auto chosen = dialogs.open_files("选择图片", {{"图片", {"*.png", "*.jpg"}}, {"全部", {"*.*"}}});
  EXPECT_EQ(chosen, names);
  EXPECT_EQ(title, "选择图片");
  // The first filter is in force, matching either case as the accepted extensions do.
  EXPECT_EQ(typed_filter, ui::Obj::list({"*.[pP][nN][gG]", "*.[jJ][pP][gG]"}).str());
  after(*w.tk, commands, 300, [&] {
    w.eval({w.eval({"set", "::tk::dialog::file::__tk_filedialog(cancelBtn)"}), "invoke"});
  });
  // Cancelling gives an empty vector, not an error.
  EXPECT_TRUE(dialogs.open_files("t", {{"All", {"*.*"}}}).empty());
}

TEST(UiDialogs, FileDialogListsImagesWhateverTheCaseOfTheirExtension) {
  struct Case {
    const char* pattern;
    const char* any_case;
  };
  // filter pattern | as the dialog gets it on X11
  const Case cases[] = {{"*.png", "*.[pP][nN][gG]"}, {"*.TIF", "*.[tT][iI][fF]"}, {"*.*", "*.*"}, {"*", "*"}};
  // Each letter becomes a pair in brackets, lower case first whatever the input, and other
  // characters stay: *.TIF gives *.[tT][iI][fF].
  for (const Case& c : cases) EXPECT_EQ(ui::any_case_pattern(c.pattern), c.any_case) << c.pattern;

  Window w;
  ui::TkDialogs dialogs(*w.tk);
  ui::CommandSet commands(*w.tk);
  uitest::TempDir tmp;
  for (const char* name : {"UPPER.PNG", "lower.png", "Mixed.JpEg", "notes.txt", "NOTES.TXT"}) std::ofstream{tmp / name};
  // The dialog opens in the working directory.
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  std::vector<std::string> listed;
  after(*w.tk, commands, 300, [&] {
    const std::string icons = w.eval({"set", "::tk::dialog::file::__tk_filedialog(icons)"});
    // Counts up until get fails past the last entry, which try_call reports as false instead of
    // throwing.
    for (int i = 0; w.tk->try_call({icons, "get", i}); ++i) listed.push_back(w.eval({icons, "get", i}));
    w.eval({w.eval({"set", "::tk::dialog::file::__tk_filedialog(cancelBtn)"}), "invoke"});
  });
  dialogs.open_files("选择图片", {{"图片", {"*.png", "*.jpg", "*.jpeg"}}, {"全部", {"*.*"}}});
  fs::current_path(cwd);
  // The two text files are filtered out, and the order ignores case: by byte value UPPER.PNG would
  // come first.
  EXPECT_EQ(listed, (std::vector<std::string>{"lower.png", "Mixed.JpEg", "UPPER.PNG"}));
}

TEST(UiDialogs, MessageBoxesSpeakTheLanguageInForce) {
  Window w;
  ui::TkDialogs dialogs(*w.tk);
  ui::CommandSet commands(*w.tk);
  struct Seen {
    std::string title, message, yes_text, no_text;
  } seen;
  // Must be called before the dialog opens. The button name is captured by value, because the
  // parameter is gone when the timer fires; seen is filled by reference.
  const auto answer = [&](const std::string& button) {
    after(*w.tk, commands, 300, [&, button] {
      const std::string box = ".__tk__messagebox";
      seen.title = w.eval({"wm", "title", box});
      seen.message = w.eval({box + ".msg", "cget", "-text"});
      // An error box has no yes or no button, and cget on a missing widget would throw, so
      // existence is tested first.
      seen.yes_text = w.eval({"winfo", "exists", box + ".yes"}) == "1" ? w.eval({box + ".yes", "cget", "-text"}) : "";
      seen.no_text = w.eval({"winfo", "exists", box + ".no"}) == "1" ? w.eval({box + ".no", "cget", "-text"}) : "";
      w.eval({box + "." + button, "invoke"});
    });
  };
  answer("yes");
  EXPECT_TRUE(dialogs.ask_yes_no("完成", "全部 1 个文件转换成功！\n\n是否打开输出目录？"));
  EXPECT_EQ(seen.title, "完成");
  EXPECT_EQ(seen.message, "全部 1 个文件转换成功！\n\n是否打开输出目录？");
  // A yes/no question answers yes or no, not OK and Cancel (Tk's own Chinese table).
  const std::string zh_yes = seen.yes_text;
  EXPECT_EQ(zh_yes, "是");
  EXPECT_EQ(seen.no_text, "否");

  w.tk->invoke(w.app->lang_btn);
  answer("no");
  EXPECT_FALSE(dialogs.ask_yes_no("Done", "All 1 files converted successfully!\n\nOpen output directory?"));
  EXPECT_EQ(seen.yes_text, "Yes");
  EXPECT_EQ(seen.no_text, "No");
  answer("ok");
  dialogs.error("Error", "Please specify output directory");
  EXPECT_EQ(seen.title, "Error");
  EXPECT_EQ(seen.message, "Please specify output directory");
  // Switching back shows that the button texts follow each change of language and are not fixed at
  // the first one.
  w.tk->invoke(w.app->lang_btn);
  answer("yes");
  EXPECT_TRUE(dialogs.ask_yes_no("t", "m"));
  EXPECT_EQ(seen.yes_text, zh_yes);
}

TEST(UiDialogs, FileManagerGetsTheDirectoryAsOneArgumentWithoutAShell) {
  uitest::TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  // The script sleeps, writes the argument count and then each argument on its own line, and
  // renames the finished file into place, so the loop below never reads half of it.
  std::ofstream(opener) << "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                           "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  const std::string path_before = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
  const auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  const auto start = std::chrono::steady_clock::now();
  // A shell would split this name at the semicolon and create pwned. The relative path must arrive
  // as one absolute argument.
  const bool started = ui::open_in_file_manager("out dir; touch pwned $(id)");
  const auto took = std::chrono::steady_clock::now() - start;
  setenv("PATH", path_before.c_str(), 1);
  ASSERT_TRUE(started);
  EXPECT_LT(took, std::chrono::milliseconds(900));  // the opener sleeps a second: not waited for
  // Polls for up to 100 x 50 ms = 5 seconds, well beyond the one second the script sleeps.
  for (int i = 0; i < 100 && !fs::exists(bin / "args"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::current_path(cwd);
  std::ifstream in(bin / "args");
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, (tmp.path() / "out dir; touch pwned $(id)").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

}  // namespace
