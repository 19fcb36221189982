/*
 * Drives the converter window through batches and checks its status line, progress, dialogs and
 * written files. Most tests use BatchWindow, which points the output variable into a temporary
 * directory; they add images, press the convert button and let finish() turn the event loop until
 * the converting flag clears. Dialogs are recorded and answered with preset replies, so nothing
 * blocks. Two tests also check the plain parsing functions, and the last one runs the real
 * executable on an X display with xdotool.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ui/tests/support.h"

namespace {

namespace fs = std::filesystem;
using uitest::Window;

// The separator may be a plain x or the multiplication sign, and format labels are recognised in
// both languages. The 512 by 256 case is the one that would show width and height swapped.
TEST(UiBatch, SizeAndFormatOfTheDropdowns) {
  struct Case {
    const char* size;
    const char* label;
    std::uint32_t w, h;
    const char* tag;
  };
  // size text | format entry | width | height | tag
  const Case cases[] = {
      {"1024x1024", "BC3 (DXT5)", 1024, 1024, "DXT5"},
      {"32x32", "BC1 (DXT1)", 32, 32, "DXT1"},
      {"4096x4096", "Uncompressed RGBA", 4096, 4096, "RGBA8"},
      {"512\u00d7256", "未压缩 RGBA", 512, 256, "RGBA8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(ui::parse_size(c.size, w, h));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(ui::fmt_tag(c.label), c.tag);
  }
  std::uint32_t w = 0, h = 0;
  // A missing side, a zero side, letters and a lone number must all be refused.
  for (const char* bad : {"", "x", "10x", "0x4", "axb", "12"}) EXPECT_FALSE(ui::parse_size(bad, w, h)) << bad;
}

// The window with an output directory inside a fresh temporary directory.
struct BatchWindow : Window {
  // Declared before out, because out is initialised from it and members are built in declaration
  // order.
  uitest::TempDir tmp;
  fs::path out;
  // The directory is two levels deep and is not created here, so a batch has to make the parents
  // itself, and a test can see whether one did.
  BatchWindow() : out(tmp.path() / "out" / "nested") { tk->set_var(app->out_var, out.string()); }
  std::string image(const std::string& name, int w = 16, int h = 16) {
    const std::string p = tmp / name;
    uitest::write_png(*tk, p, w, h);
    return p;
  }
  // The content cannot be decoded although the name may end in .png, so the file can be listed and
  // then fail in conversion.
  std::string broken(const std::string& name) {
    const std::string p = tmp / name;
    std::ofstream(p) << "this is not an image";
    return p;
  }
  // Runs the loop until the batch ends, recording every status text and progress value seen
  // after each event (each post is one event, so none is missed).
  std::vector<std::string> statuses;
  std::vector<double> values;
  // Equal neighbours are stored once, so the lists hold changes, not samples: a batch of one file
  // gives the progress values 0 and 100. The result tells whether the batch ended within the time
  // wait_until allows.
  bool finish() {
    const auto sample = [&] {
      const std::string s = cget(app->status_lbl, "-text");
      if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
      const double v = std::stod(cget(app->progress, "-value"));
      if (values.empty() || values.back() != v) values.push_back(v);
    };
    // Taken before the loop turns, so that the state left by the press itself comes first.
    sample();
    return uitest::wait_until(*tk, [&] {
      sample();
      return !app->converting;
    });
  }
};

// The file list is checked before the output directory: the first press has both faults, the
// second only the empty list, and both give the same kind of dialog.
TEST(UiBatch, EmptyListAsksForFilesAndCreatesNothing) {
  BatchWindow w;
  w.tk->set_var(w.app->out_var, "   ");  // both faults: only the first is reported
  w.tk->invoke(w.app->convert_btn);
  w.tk->set_var(w.app->out_var, w.out.string());
  w.tk->invoke(w.app->convert_btn);
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"info", "info"}));
  EXPECT_EQ(w.dialogs.calls[0].title, "提示");
  EXPECT_EQ(w.dialogs.calls[0].text, "请先添加图片文件");
  // out is out/nested, so a missing parent shows that no level of it was made.
  EXPECT_FALSE(fs::exists(w.out.parent_path()));
  EXPECT_FALSE(w.app->converting);
  EXPECT_EQ(w.cget(w.app->status_lbl, "-text"), "就绪");
}

// Spaces and a tab count as blank. The language is switched before the press, so the dialog has to
// use the language in force at that moment. The worker count and the button state show that no
// batch began.
TEST(UiBatch, BlankOutputDirectoryIsAnErrorAndStartsNothing) {
  BatchWindow w;
  w.app->_add_files({w.image("a.png")});
  w.tk->set_var(w.app->out_var, " \t ");
  w.tk->invoke(w.app->lang_btn);
  w.tk->invoke(w.app->convert_btn);
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(w.dialogs.calls[0].title, "Error");
  EXPECT_EQ(w.dialogs.calls[0].text, "Please specify output directory");
  EXPECT_FALSE(w.app->converting);
  EXPECT_EQ(w.cget(w.app->convert_btn, "-state"), "normal");
  EXPECT_EQ(w.app->poster->workers.load(), 0);
  EXPECT_EQ(w.cget(w.app->status_lbl, "-text"), "1 file(s) loaded");
}

TEST(UiBatch, OutputDirectoryThatCannotBeMadeLeavesTheWindowIdle) {
  BatchWindow w;
  w.app->_add_files({w.image("a.png")});
  // A regular file where a parent directory is needed makes creating blocker/sub fail whatever the
  // permissions are. The window must then stay idle, with no worker and no dialog.
  const std::string blocker = w.broken("plainfile");
  w.tk->set_var(w.app->out_var, blocker + "/sub");
  w.tk->invoke(w.app->convert_btn);
  EXPECT_TRUE(w.dialogs.calls.empty());
  EXPECT_FALSE(w.app->converting);
  EXPECT_EQ(w.app->poster->workers.load(), 0);
}

TEST(UiBatch, OneFileConvertsWithStatusProgressAndTheAllDoneQuestion) {
  BatchWindow w;
  w.dialogs.yes_reply = true;
  // Accented letters, a space and an upper-case extension test the whole path from the list to the
  // output name.
  const std::string src = w.image("Ünï cödé.PNG", 20, 12);
  w.app->_add_files({src});
  w.app->res_dd->set("64x64");
  w.app->fmt_dd->set(w.app->fmt_dd->values[2]);  // uncompressed
  w.tk->invoke(w.app->convert_btn);
  // The press only starts the batch: the flag stays set until the loop handles the completion
  // post, so the busy look can be checked here without a race.
  ASSERT_TRUE(w.app->converting);
  EXPECT_EQ(w.cget(w.app->convert_btn, "-state"), "disabled");
  EXPECT_EQ(w.cget(w.app->convert_btn, "-cursor"), "");
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.statuses, (std::vector<std::string>{"转换中...", "转换中... (1/1)", "完成: 1/1 成功"}));
  EXPECT_EQ(w.values, (std::vector<double>{0, 100}));
  EXPECT_EQ(w.cget(w.app->convert_btn, "-state"), "normal");
  EXPECT_EQ(w.cget(w.app->convert_btn, "-cursor"), "hand2");
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"ask_yes_no", "open_directory"}));
  EXPECT_EQ(w.dialogs.calls[0].title, "完成");
  EXPECT_EQ(w.dialogs.calls[0].text, "全部 1 个文件转换成功！\n\n是否打开输出目录？");
  EXPECT_EQ(w.dialogs.calls[1].text, w.out.string());
  // The real routine wrote a 64x64 uncompressed texture under the stem's name.
  const fs::path dds = w.out / "Ünï cödé.dds";
  ASSERT_TRUE(fs::exists(dds));
  // A header of 128 bytes, then 64 x 64 pixels of 4 bytes: 128 + 16384 = 16512. The 20x12 source
  // was therefore scaled to the chosen size.
  EXPECT_EQ(fs::file_size(dds), 128u + 64u * 64u * 4u);
  std::ifstream in(dds, std::ios::binary);
  char head[20] = {};
  in.read(head, sizeof head);
  EXPECT_EQ(std::string(head, 4), "DDS ");
  // Joins the low two bytes of a little-endian field, enough for sizes below 65536: bytes 40 00
  // give 0x40 | 0 << 8 = 64. The cast to an unsigned byte prevents sign extension.
  const auto word = [&](int off) {
    return std::uint32_t(std::uint8_t(head[off])) | std::uint32_t(std::uint8_t(head[off + 1])) << 8;
  };
  EXPECT_EQ(word(12), 64u);  // height
  EXPECT_EQ(word(16), 64u);  // width
}

// A failed file still advances the progress but not the success count: three steps end in 2/3.
// Only the last extension is replaced, so c.bmp.png becomes c.bmp.dds.
TEST(UiBatch, AFailingFileMakesThePartialQuestion) {
  BatchWindow w;
  w.app->_add_files({w.image("a.png"), w.broken("b.png"), w.image("c.bmp.png")});
  w.app->res_dd->set("32x32");
  w.tk->invoke(w.app->convert_btn);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.statuses, (std::vector<std::string>{"转换中...", "转换中... (1/3)", "转换中... (2/3)", "转换中... (3/3)",
                                                  "完成: 2/3 成功"}));
  ASSERT_EQ(w.values.size(), 4u);
  EXPECT_EQ(w.values[0], 0);
  // A third of 100 has no exact binary form and passes through text on its way here, hence the
  // tolerance.
  EXPECT_NEAR(w.values[1], 100.0 / 3, 1e-9);
  EXPECT_NEAR(w.values[2], 200.0 / 3, 1e-9);
  EXPECT_EQ(w.values[3], 100);
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"ask_yes_no"}));  // answered no: nothing opened
  EXPECT_EQ(w.dialogs.calls[0].title, "部分完成");
  EXPECT_EQ(w.dialogs.calls[0].text, "成功 2/3 个\n\n是否打开输出目录查看？");
  EXPECT_TRUE(fs::exists(w.out / "a.dds"));
  EXPECT_FALSE(fs::exists(w.out / "b.dds"));
  EXPECT_TRUE(fs::exists(w.out / "c.bmp.dds"));
}

// The batch works on the files and settings taken at the press. A second press, a direct call of
// _start_convert, a new file and a new size must leave it alone, while language and theme change
// at once.
TEST(UiBatch, WhileBusyAPressDoesNothingAndChangesWaitForTheNextBatch) {
  BatchWindow w;
  std::vector<std::string> inputs;
  for (int i = 0; i < 3; ++i) inputs.push_back(w.image("in" + std::to_string(i) + ".png", 64, 64));
  w.app->_add_files(inputs);
  w.tk->invoke(w.app->convert_btn);
  ASSERT_TRUE(w.app->converting);
  // Nothing the worker posted has run yet: the loop has not turned since the start.
  w.tk->invoke(w.app->convert_btn);
  w.app->_start_convert();
  const std::string late = w.image("late.png");
  w.app->_add_files({late});
  w.tk->invoke(w.app->lang_btn);
  w.tk->invoke(w.app->theme_btn);
  w.app->res_dd->set("32x32");
  ASSERT_TRUE(w.finish());
  // Adding the fourth file replaced the converting text, and the language switch turned it into
  // English, all before the first sample. The counts still run to three.
  EXPECT_EQ(w.statuses, (std::vector<std::string>{"4 file(s) loaded", "Converting... (1/3)", "Converting... (2/3)",
                                                  "Converting... (3/3)", "Done: 3/3 succeeded"}));
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"ask_yes_no"}));
  EXPECT_EQ(w.dialogs.calls[0].title, "Done");
  EXPECT_EQ(w.dialogs.calls[0].text, "All 3 files converted successfully!\n\nOpen output directory?");
  EXPECT_FALSE(fs::exists(w.out / "late.dds"));
  EXPECT_EQ(w.app->files.size(), 4u);
  // The size was read at the start: 1024x1024 BC3.
  EXPECT_EQ(fs::file_size(w.out / "in0.dds"), 128u + 256u * 256u * 16u);
}

// Two sources map to same.dds and one to same.gif.dds. All three count as successes, yet the
// directory ends up with two files.
TEST(UiBatch, EntriesWithOneOutputNameAllCount) {
  BatchWindow w;
  fs::create_directories(w.tmp.path() / "other");
  w.app->_add_files({w.image("same.png", 8, 8), w.image("other/same.png", 32, 32), w.image("same.gif.png")});
  w.app->res_dd->set("32x32");
  w.tk->invoke(w.app->convert_btn);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.dialogs.calls.at(0).text, "全部 3 个文件转换成功！\n\n是否打开输出目录？");
  EXPECT_EQ(std::distance(fs::directory_iterator(w.out), fs::directory_iterator()), 2);
}

TEST(UiBatch, ClosingTheWindowDuringABatchDropsLaterPosts) {
  auto w = std::make_unique<BatchWindow>();
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) inputs.push_back(w->image("in" + std::to_string(i) + ".png", 256, 256));
  w->app->_add_files(inputs);
  w->tk->invoke(w->app->convert_btn);
  ASSERT_TRUE(w->app->converting);
  // This shared reference keeps the counters readable whatever the window releases when it closes.
  const std::shared_ptr<ui::Poster> poster = w->app->poster;
  w->tk->invoke(w->app->close_btn);
  EXPECT_FALSE(poster->attached());
  ASSERT_TRUE(uitest::wait_until(
      *w->tk, [&] { return poster->workers.load() == 0; }, std::chrono::seconds(60)));
  // The result is ignored on purpose: on a timeout the next check fails and prints the count
  // reached. The expected number is two posts for each of four files plus one at the end, 9 in
  // all.
  uitest::wait_until(
      *w->tk, [&] { return poster->dropped == 4 * 2 + 1; }, std::chrono::seconds(5));
  EXPECT_EQ(poster->dropped, 4 * 2 + 1);  // every status, progress and completion post
  EXPECT_TRUE(w->dialogs.calls.empty());
}

// Only a tilde that stands alone or is followed by a slash is expanded, and only at the start:
// ~other/x, ~~/x and /a/~/b stay as typed. The second half runs a real batch to show that the
// window applies this to its output field.
TEST(UiBatch, ALeadingTildeIsTheHomeDirectory) {
  struct Case {
    const char* typed;
    const char* dir;
  };
  // typed | the directory it names, with home /h/me
  const Case cases[] = {
      {"~", "/h/me"},       {"~/out1", "/h/me/out1"}, {"~/", "/h/me/"}, {"~other/x", "~other/x"},
      {"/a/~/b", "/a/~/b"}, {"out~", "out~"},         {"~~/x", "~~/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::expand_home(c.typed, "/h/me"), c.dir) << c.typed;
  EXPECT_EQ(ui::expand_home("~/x", ""), "~/x");

  BatchWindow w;
  const fs::path home = w.tmp.path() / "home", work = w.tmp.path() / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  const char* home_env = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::optional<std::string> home_before = home_env ? std::optional<std::string>(home_env) : std::nullopt;
  const auto cwd = fs::current_path();
  setenv("HOME", home.c_str(), 1);
  // A tilde taken literally would create a directory named ~ in the working directory, so the test
  // moves to an empty one and looks there afterwards.
  fs::current_path(work);
  w.app->_add_files({w.image("a.png")});
  // The blanks around the path must be trimmed before the expansion, or the tilde would not be the
  // first character.
  w.tk->set_var(w.app->out_var, "  ~/out1 ");
  w.tk->invoke(w.app->convert_btn);
  // Kept in a variable instead of asserted at once, so that HOME and the working directory are
  // restored before a failure can leave the test.
  const bool finished = w.finish();
  fs::current_path(cwd);
  if (home_before) {
    setenv("HOME", home_before->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(finished);
  EXPECT_TRUE(fs::exists(home / "out1" / "a.dds"));
  EXPECT_FALSE(fs::exists(work / "~"));
  ASSERT_EQ(w.dialogs.kinds(), (std::vector<std::string>{"ask_yes_no"}));
  EXPECT_EQ(w.dialogs.calls[0].title, "完成");
}

TEST(UiBatch, BrowseSetsTheOutputDirectoryUnlessCancelled) {
  Window w;
  w.dialogs.directory_reply = "/chosen/dir with space";
  w.tk->invoke(w.app->browse_btn);
  EXPECT_EQ(w.tk->get_var(w.app->out_var), "/chosen/dir with space");
  EXPECT_EQ(w.cget(w.app->out_entry, "-textvariable"), w.app->out_var);
  // No reply means the user cancelled: the variable must keep the path chosen before. The second
  // dialog also shows its title in the new language.
  w.dialogs.directory_reply.reset();
  w.tk->invoke(w.app->lang_btn);
  w.tk->invoke(w.app->browse_btn);
  EXPECT_EQ(w.tk->get_var(w.app->out_var), "/chosen/dir with space");
  ASSERT_EQ(w.dialogs.calls.size(), 2u);
  EXPECT_EQ(w.dialogs.calls[0].title, "选择输出目录");
  EXPECT_EQ(w.dialogs.calls[1].title, "Select Output Directory");
}

}  // namespace

namespace {

// The whole program: files dropped from another program, a batch started with the convert
// button, the window closed while it runs. The program ends at once and cleanly. All inputs
// share one output name, so they are converted one after another and the batch lasts; had it
// finished, its modal question would keep the close button from working.
TEST(UiBatch, ClosingTheProgramDuringABatchEndsItAtOnce) {
  uitest::TempDir tmp;
  const int count = 60;
  std::vector<std::string> inputs;
  {
    // This interpreter serves only to write the first image. It is gone before the program starts,
    // and its root window is withdrawn meanwhile.
    auto tk = uitest::make_interp();
    tk->call({"wm", "withdraw", "."});
    for (int i = 0; i < count; ++i) {
      fs::create_directories(tmp.path() / std::to_string(i));
      inputs.push_back(tmp / (std::to_string(i) + "/same.png"));
      if (i == 0) {
        uitest::write_png(*tk, inputs[0], 2048, 2048);
      } else {
        // Only one large image is encoded; the rest are copies in directories 1 to 59, which give
        // distinct paths with the same file name.
        fs::copy_file(inputs[0], inputs.back());
      }
    }
  }
  // The output goes to the default directory under HOME.
  const char* home = std::getenv("HOME");
  const std::optional<std::string> home_before = home ? std::optional<std::string>(home) : std::nullopt;
  // HOME is changed only around the start of the child, which takes its environment from this
  // process.
  setenv("HOME", tmp.path().c_str(), 1);
  uitest::Child prog({DDS_CONVERTER_EXE});
  if (home_before) {
    setenv("HOME", home_before->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  // Size and position are fixed, and the pointer positions below follow from them: 934,220 is
  // 534,20 inside the window, near its top right corner, and 680,320 is 280,120.
  ASSERT_TRUE(uitest::wait_for_window("560x620+400+200", nullptr));
  const auto source = uitest::start_drag_source(tmp, inputs);
  ASSERT_TRUE(uitest::wait_for_window("160x80+20+20", nullptr));
  const fs::path out = tmp.path() / "dds_output";
  // Counts the .dds files. The directory check comes first, because iterating over a missing
  // directory would throw.
  const auto written = [&] {
    int n = 0;
    if (fs::is_directory(out)) {
      for (const auto& e : fs::directory_iterator(out)) n += e.path().extension() == ".dds";
    }
    return n;
  };
  // In the loaded look the convert button sits lower. A drag that the X server did not
  // deliver is tried again; repeated drops add nothing, as the paths are listed already.
  for (int attempt = 0; attempt < 3 && written() == 0; ++attempt) {
    uitest::drag_from_source(680, 320, nullptr);
    for (int i = 0; i < 12 && written() == 0; ++i) {
      uitest::run({"xdotool", "mousemove", "680", "665", "click", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  ASSERT_GT(written(), 0) << "the batch did not start";
  ASSERT_TRUE(prog.running());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(uitest::run({"xdotool", "mousemove", "934", "220", "click", "1"}), 0);
  // The wait allows more than the 3 seconds accepted below, so a slow exit still reports its exit
  // code and then fails on time alone.
  EXPECT_EQ(prog.wait_exit(std::chrono::seconds(5)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
