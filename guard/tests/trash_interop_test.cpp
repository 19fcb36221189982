// Interoperability: entries trashed by the guard are listed and restored by an independent
// trash client (trash-cli's trash-list and trash-restore).
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "guard/tests/trash_test_util.h"
#include "guard/trash.h"

namespace {

using namespace trash_test;

bool have_trash_cli() {
  return ::access("/usr/bin/trash-list", X_OK) == 0 && ::access("/usr/bin/trash-restore", X_OK) == 0;
}

class TrashInterop : public HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    if (!have_trash_cli()) GTEST_SKIP() << "trash-cli (trash-list, trash-restore) is not installed";
  }
  // trash-list's line for path ("DATE TIME PATH"), empty when it is not listed.
  static std::string listed(const std::string& path) {
    const ChildResult r = run_child({"trash-list"});
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
      if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
          line[line.size() - path.size() - 1] == ' ')
        return line;
    return "";
  }
  // Restores the only trashed entry below dir, answering trash-restore's question with 0.
  static ChildResult restore(const std::string& dir) { return run_child({"trash-restore", dir}, "0\n"); }
};

// Only entries outside the data home: trash-cli reads a relative Path in the home trash as
// relative to the root of the data home's volume, not to the data home.
TEST_F(TrashInterop, HomeTrashEntryIsListedAndRestored) {
  const std::string dir = home_ / "docs";
  fs::create_directory(dir);
  const std::string entry = dir + "/caf\xC3\xA9 100% \xE6\x96\x87.txt";
  write_file(entry, "restore me");
  ASSERT_FALSE(guard::_platform_trash(entry));
  ASSERT_FALSE(lexists(entry));

  const std::string line = listed(entry);
  ASSERT_FALSE(line.empty()) << run_child({"trash-list"}).output;
  // The client read our DeletionDate back.
  EXPECT_TRUE(is_date_time(line.substr(0, 19), ' ')) << line;

  const ChildResult r = restore(dir);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(entry), "restore me");
  EXPECT_TRUE(fs::is_empty(trash_info()));
  EXPECT_TRUE(listed(entry).empty());
}

TEST_F(TrashInterop, VolumeTrashEntryIsListedAndRestored) {
  Tmpfs vol;
  TRASH_REQUIRE_TMPFS(vol);
  fs::create_directory(vol / "dir");
  const std::string entry = vol / "dir/a b.txt";
  write_file(entry, "on the volume");
  ASSERT_FALSE(guard::_platform_trash(entry));
  EXPECT_EQ(path_value(vol / (".Trash-" + std::to_string(guard::_uid) + "/info/a b.txt.trashinfo")), "dir/a b.txt");

  ASSERT_FALSE(listed(entry).empty()) << run_child({"trash-list"}).output;
  const ChildResult r = restore(vol / "dir");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(entry), "on the volume");
}

}  // namespace
