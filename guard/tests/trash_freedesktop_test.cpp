// The freedesktop back-end on real directories: the home trash under XDG_DATA_HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guard/tests/trash_test_util.h"
#include "guard/trash.h"

namespace {

using namespace trash_test;

class TrashHome : public HomeFixture {};

TEST_F(TrashHome, FileGoesToHomeTrashWithInfoFile) {
  const std::string entry = home_ / "report.txt";
  write_file(entry, "quarterly");
  const std::time_t before = std::time(nullptr);
  ASSERT_FALSE(guard::_platform_trash(entry));
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(guard::_home_trash, home_ / "data/Trash");
  EXPECT_FALSE(lexists(entry));
  EXPECT_EQ(read_file(trash_files() + "/report.txt"), "quarterly");
  const std::string info = read_file(trash_info() + "/report.txt.trashinfo");
  // The entry lies outside the data home: its absolute path.
  const std::string head = "[Trash Info]\nPath=" + entry + "\nDeletionDate=";
  ASSERT_EQ(info.substr(0, head.size()), head) << info;
  ASSERT_EQ(info.back(), '\n');
  const std::string date = info.substr(head.size(), info.size() - head.size() - 1);
  EXPECT_TRUE(is_date_time(date, 'T')) << date;
  EXPECT_TRUE(date == guard::_deletion_date(before) || date == guard::_deletion_date(after)) << date;

  // The trash directory itself gets the default bits (umask 022), files/ and info/ 0700,
  // the info file 0600.
  EXPECT_EQ(mode_bits(guard::_home_trash), 0755u);
  EXPECT_EQ(mode_bits(trash_files()), 0700u);
  EXPECT_EQ(mode_bits(trash_info()), 0700u);
  EXPECT_EQ(mode_bits(trash_info() + "/report.txt.trashinfo"), 0600u);
}

TEST_F(TrashHome, FreeNamesSkipTakenEntriesAndOrphanInfoFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> in_files;  // entries already in files/ (".link" suffix: a dangling link)
    std::vector<std::string> in_info;   // names whose .trashinfo already exists
    const char* expected;
  };
  // name        | already in files/            | info files only | stored as
  const Case cases[] = {
      {"report.txt", {"report.txt"}, {"report.txt"}, "report.1.txt"},
      {"report.txt", {"report.txt", "report.1.txt"}, {"report.txt", "report.1.txt"}, "report.2.txt"},
      {"Makefile", {"Makefile"}, {}, "Makefile.1"},
      {".bashrc", {".bashrc"}, {}, ".bashrc.1"},
      {"a.tar.gz", {"a.tar.gz"}, {}, "a.tar.1.gz"},
      {"orphan.txt", {}, {"orphan.txt"}, "orphan.1.txt"},
      {"dangling.txt", {"dangling.txt.link"}, {}, "dangling.1.txt"},
      {"fresh.txt", {"other.txt"}, {"fresh.1.txt"}, "fresh.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t("trash_case");
    EnvVar xdg("XDG_DATA_HOME", t.path());
    ASSERT_FALSE(guard::_platform_init(guard::Platform::freedesktop));
    fs::create_directories(trash_files());
    fs::create_directories(trash_info());
    for (const auto& f : c.in_files) {
      if (f.size() > 5 && f.compare(f.size() - 5, 5, ".link") == 0)
        fs::create_symlink("/nonexistent/target", trash_files() + "/" + f.substr(0, f.size() - 5));
      else
        write_file(trash_files() + "/" + f, "old");
    }
    for (const auto& i : c.in_info) write_file(trash_info() + "/" + i + ".trashinfo", "old");

    const std::string entry = home_ / c.name;
    write_file(entry, "new");
    ASSERT_FALSE(guard::_platform_trash(entry));
    EXPECT_EQ(read_file(trash_files() + "/" + c.expected), "new");
    EXPECT_EQ(path_value(trash_info() + "/" + c.expected + ".trashinfo"), entry);
    // What was there before is untouched, and a name passed over for its entry in files/
    // keeps no info file of ours.
    for (const auto& f : c.in_files) {
      const std::string taken = f.find(".link") == std::string::npos ? f : f.substr(0, f.size() - 5);
      if (taken == f) {
        EXPECT_EQ(read_file(trash_files() + "/" + f), "old");
      }
      if (std::find(c.in_info.begin(), c.in_info.end(), taken) == c.in_info.end()) {
        EXPECT_FALSE(fs::exists(trash_info() + "/" + taken + ".trashinfo")) << taken;
      }
    }
  }
}

TEST_F(TrashHome, RepeatedNamesKeepTheCountingRuleWhenOthersChangeTheTrash) {
  const std::string entry = home_ / "index.js";
  const auto trash_one = [&](const std::string& content) {
    write_file(entry, content);
    ASSERT_FALSE(guard::_platform_trash(entry));
  };
  for (const char* c : {"0", "1", "2"}) trash_one(c);
  EXPECT_EQ(read_file(trash_files() + "/index.2.js"), "2");
  // Someone else restores index.1.js: the next one takes that free name again, as counting
  // from 0 would. (A change within the clock tick of our own last move would go unseen and
  // give a higher free name; a restore by a person comes later than that.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::remove(trash_files() + "/index.1.js");
  fs::remove(trash_info() + "/index.1.js.trashinfo");
  trash_one("again 1");
  EXPECT_EQ(read_file(trash_files() + "/index.1.js"), "again 1");
  trash_one("3");
  EXPECT_EQ(read_file(trash_files() + "/index.3.js"), "3");
  // Someone else fills the next name: it is skipped, not replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(trash_files() + "/index.4.js", "theirs");
  trash_one("5");
  EXPECT_EQ(read_file(trash_files() + "/index.4.js"), "theirs");
  EXPECT_EQ(read_file(trash_files() + "/index.5.js"), "5");
  // The trash directory replaced under the same path: the new one is used.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::rename(guard::_home_trash, home_ / "old-trash");
  trash_one("new trash");
  EXPECT_EQ(read_file(trash_files() + "/index.js"), "new trash");
}

TEST_F(TrashHome, PathValuesRelativeInsideTopDirAbsoluteOutside) {
  const std::string share = home_ / ".local/share";
  fs::create_directories(share + "/sub");
  fs::create_directories(home_ / ".local/shared");
  fs::create_directory_symlink(home_ / ".local/shared", home_ / "link_out");
  struct Case {
    std::string path;
    std::string topdir;
    std::string value;
  };
  // entry                                  | top directory | Path value
  const Case cases[] = {
      {share + "/notes.txt", share, "notes.txt"},
      {share + "/sub/a b.txt", share, "sub/a b.txt"},
      {share, share, "."},
      {home_ / ".local/shared/x.txt", share, home_ / ".local/shared/x.txt"},
      {home_ / "doc.txt", share, home_ / "doc.txt"},
      {share + "/caf\xC3\xA9\t100%.txt", share, "caf%C3%A9%09100%25.txt"},
      {share + "/del\x7F", share, "del%7F"},
      // The root directory contains every path.
      {home_ / "doc.txt", "/", (home_ / "doc.txt").substr(1)},
      // Resolved outside: the value stays the unresolved absolute path.
      {home_ / "link_out/y.txt", share, home_ / "link_out/y.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string value;
    ASSERT_FALSE(guard::_trash_path_value(c.path, c.topdir, value));
    EXPECT_EQ(value, c.value);
  }
  // Resolution decides "inside": an entry reached through a link into the top directory
  // counts as inside and is recorded relative to it, lexically.
  fs::create_directory_symlink(share, home_ / "link_in");
  std::string value;
  ASSERT_FALSE(guard::_trash_path_value(home_ / "link_in/n.txt", share, value));
  EXPECT_EQ(value, "../../link_in/n.txt");
}

TEST_F(TrashHome, EntryInsideDataHomeIsRecordedRelative) {
  const std::string entry = home_ / "data/docs/notes.txt";
  fs::create_directories(home_ / "data/docs");
  write_file(entry, "n");
  ASSERT_FALSE(guard::_platform_trash(entry));
  EXPECT_EQ(path_value(trash_info() + "/notes.txt.trashinfo"), "docs/notes.txt");
}

TEST_F(TrashHome, NameThatIsNotUtf8FailsBeforeTheInfoFileExists) {
  const std::string entry = home_ / "bad\xFF.txt";
  write_file(entry, "x");
  const guard::Status s = guard::_platform_trash(entry);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EILSEQ);
  EXPECT_NE(s->message.find("[safe-delete]"), std::string::npos) << s->message;
  EXPECT_TRUE(lexists(entry));
  EXPECT_TRUE(fs::is_empty(trash_info()));
  EXPECT_TRUE(fs::is_empty(trash_files()));
}

TEST_F(TrashHome, MissingEntryFailsBeforeAnythingIsCreated) {
  const guard::Status s = guard::_platform_trash(home_ / "nothing.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, ENOENT);
  EXPECT_FALSE(lexists(guard::_home_trash));
}

TEST_F(TrashHome, DirectoryIsTrashedWholeAndLinkAsItself) {
  const std::string dir = home_ / "project";
  fs::create_directories(dir + "/src/deep");
  write_file(dir + "/src/deep/main.cpp", "int main(){}");
  fs::create_symlink("deep/main.cpp", dir + "/src/link");
  ASSERT_FALSE(guard::_platform_trash(dir));
  EXPECT_FALSE(lexists(dir));
  EXPECT_EQ(read_file(trash_files() + "/project/src/deep/main.cpp"), "int main(){}");
  EXPECT_EQ(fs::read_symlink(trash_files() + "/project/src/link"), "deep/main.cpp");

  const std::string target = home_ / "target.txt";
  write_file(target, "kept");
  fs::create_symlink(target, home_ / "shortcut");
  ASSERT_FALSE(guard::_platform_trash(home_ / "shortcut"));
  EXPECT_FALSE(lexists(home_ / "shortcut"));
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_TRUE(fs::is_symlink(trash_files() + "/shortcut"));
  EXPECT_EQ(fs::read_symlink(trash_files() + "/shortcut"), target);
  EXPECT_EQ(path_value(trash_info() + "/shortcut.trashinfo"), home_ / "shortcut");
}

TEST_F(TrashHome, FailedRenameRemovesTheInfoFile) {
  // The data home contains the trash itself: moving it into its own subdirectory fails.
  const guard::Status s = guard::_platform_trash(home_ / "data");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EINVAL) << s->message;
  EXPECT_TRUE(fs::is_directory(home_ / "data"));
  EXPECT_TRUE(fs::is_empty(trash_info()));
}

TEST_F(TrashHome, DataHomeIsFixedAtInitAndRelativeValuesAreIgnored) {
  {
    EnvVar xdg("XDG_DATA_HOME", home_ / "elsewhere");
    // No new _platform_init: the old data home stays in force.
    write_file(home_ / "a.txt", "a");
    ASSERT_FALSE(guard::_platform_trash(home_ / "a.txt"));
    EXPECT_TRUE(lexists(home_ / "data/Trash/files/a.txt"));
    EXPECT_FALSE(lexists(home_ / "elsewhere"));
  }
  for (const std::optional<std::string>& v :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"relative/data"}}) {
    EnvVar xdg("XDG_DATA_HOME", v);
    ASSERT_FALSE(guard::_platform_init(guard::Platform::freedesktop));
    EXPECT_EQ(guard::_home_trash, home_ / ".local/share/Trash");
    EXPECT_EQ(guard::_xdg_data, home_ / ".local/share");
  }
  write_file(home_ / "b.txt", "b");
  ASSERT_FALSE(guard::_platform_trash(home_ / "b.txt"));
  EXPECT_EQ(read_file(home_ / ".local/share/Trash/files/b.txt"), "b");
  // The missing data home and its parents get the default bits.
  EXPECT_EQ(mode_bits(home_ / ".local"), 0755u);
}

TEST_F(TrashHome, ConcurrentSameNamesEndUniqueOrFailAndStay) {
  // Many threads trash files of one name from different directories at once. Each entry
  // either ends in the trash under its own name with its own info file, or its deletion
  // fails with EEXIST and it stays where it was.
  constexpr int N = 24;
  std::vector<std::string> entries;
  for (int i = 0; i < N; ++i) {
    const std::string dir = home_ / (std::string("d") + std::to_string(i));
    fs::create_directory(dir);
    entries.push_back(dir + "/same.txt");
    write_file(entries.back(), std::to_string(i));
  }
  std::vector<guard::Status> results(N);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < N) std::this_thread::yield();
      results[i] = guard::_platform_trash(entries[i]);
    });
  for (auto& t : threads) t.join();

  std::set<std::string> contents;
  int moved = 0;
  for (int i = 0; i < N; ++i) {
    SCOPED_TRACE(entries[i]);
    if (results[i]) {
      EXPECT_EQ(results[i]->errnum, EEXIST) << results[i]->message;
      EXPECT_EQ(read_file(entries[i]), std::to_string(i));
    } else {
      ++moved;
      EXPECT_FALSE(lexists(entries[i]));
    }
  }
  // Every file in the trash has its info file naming its own origin.
  for (const auto& f : fs::directory_iterator(trash_files())) {
    const std::string name = f.path().filename().string();
    const std::string content = read_file(f.path().string());
    EXPECT_EQ(path_value(trash_info() + "/" + name + ".trashinfo"), home_ / (std::string("d") + content + "/same.txt"));
    EXPECT_TRUE(contents.insert(content).second);
  }
  EXPECT_EQ(static_cast<int>(contents.size()), moved);
  EXPECT_EQ(static_cast<int>(std::distance(fs::directory_iterator(trash_info()), {})), moved);
  EXPECT_GT(moved, 0);
}

TEST_F(TrashHome, PathWithNulIsRefused) {
  write_file(home_ / "a", "a");
  const guard::Status s = guard::_platform_trash(std::string(home_ / "a") + std::string("\0b", 2));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EINVAL);
  EXPECT_TRUE(lexists(home_ / "a"));
}

}  // namespace
