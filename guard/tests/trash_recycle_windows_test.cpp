// The Windows back-end bound to the real shell32 (run under Wine, whose Recycle Bin is the
// freedesktop trash under XDG_DATA_HOME). Each case checks the trash itself, not the answer:
// with a usable trash the entry's contents must be in it and gone from their place; without
// one the deletion must fail and leave the entry whole, since the shell itself would destroy
// it and answer success.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("recycle_test_" + std::to_string(rd()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Names the back-end left beside the entry while keeping it aside.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (utf8(e.path().filename()).find(".safe-delete-") != std::string::npos) out.push_back(utf8(e.path()));
    return out;
  }
};

// One case: an entry made under a name, handed to the back-end as spelled.
struct Case {
  const char* name;     // made in the scratch folder
  bool dir;             // a folder holding one file, else a file
  const char* spelled;  // how the path is written after the scratch folder ("" = as made)
};

const Case CASES[] = {
    {"café 纹理.txt", false, ""},
    {"a name longer than eight dot three.data", false, ""},
    {"目录 with files", true, ""},
    {"plain.txt", false, "/sub/../plain.txt"},  // forward slashes and ".." in the path
};

// Makes the entry; returns the text its file holds.
std::string make(const Scratch& s, const Case& c, int i) {
  const std::string text = "contents of case " + std::to_string(i) + " " + std::to_string(std::random_device{}());
  const fs::path p = s.dir / u8(c.name);
  if (c.dir) {
    fs::create_directories(p / "inner");
    write(p / "inner" / u8("文件.txt"), text);
  } else {
    write(p, text);
  }
  fs::create_directories(s.dir / "sub");
  return text;
}

std::string spelled(const Scratch& s, const Case& c) {
  return *c.spelled ? utf8(s.dir) + c.spelled : utf8(s.dir / u8(c.name));
}

// Whether some file under the trash's files/ folder holds text.
bool trash_holds(const fs::path& trash_files, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(trash_files, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && slurp(it->path()) == text) return true;
  return false;
}

fs::path xdg_trash_files() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (!xdg) return {};
  // The Unix path as Wine shows it on drive Z:.
  return u8(std::string("Z:") + xdg) / "Trash" / "files";
}

TEST(RecycleUsable, EntriesLandInTheTrashAndLeaveTheirPlace) {
  const fs::path trash_files = xdg_trash_files();
  ASSERT_FALSE(trash_files.empty()) << "XDG_DATA_HOME is not set";
  // Wine makes the trash inside XDG_DATA_HOME but not XDG_DATA_HOME itself; an old trash
  // from an earlier run is cleared.
  std::error_code ec;
  fs::remove_all(trash_files.parent_path(), ec);
  fs::create_directories(trash_files.parent_path().parent_path());
  ASSERT_FALSE(guard::_platform_init(guard::Platform::windows));
  Scratch s;
  int i = 0;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string text = make(s, c, i++);
    const auto err = guard::_platform_trash(spelled(s, c));
    ASSERT_FALSE(err) << err->message;
    EXPECT_FALSE(fs::exists(s.dir / u8(c.name)));
    EXPECT_TRUE(trash_holds(trash_files, text)) << "not in " << utf8(trash_files);
    EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
  }
}

TEST(RecycleUnusable, DeletionFailsAndTheEntryStaysWhole) {
  ASSERT_FALSE(guard::_platform_init(guard::Platform::windows));
  Scratch s;
  int i = 0;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string text = make(s, c, i++);
    const auto err = guard::_platform_trash(spelled(s, c));
    ASSERT_TRUE(err) << "reported as trashed";
    EXPECT_NE(err->message.find("Recycle Bin"), std::string::npos) << err->message;
    const fs::path p = s.dir / u8(c.name);
    EXPECT_EQ(slurp(c.dir ? p / "inner" / u8("文件.txt") : p), text);
    EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
