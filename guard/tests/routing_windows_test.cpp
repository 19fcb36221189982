// The routing, activation and replacements on Windows, run under Wine with their real parts:
// the Recycle Bin through Wine's shell32 (its bin is the freedesktop trash under
// XDG_DATA_HOME), the trash program as a real child process, the report as a real file. Each
// case checks the file system and the report, not only what the call answered.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "guard/activate.h"
#include "guard/paths.h"
#include "guard/replace.h"
#include "guard/routing.h"
#include "guard/trash.h"

namespace {

namespace fs = std::filesystem;
using guard::TrashBin;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::wstring wide(const std::string& s) { return u8(s).wstring(); }

void set_env(const char* name, const std::optional<std::string>& value) {
  // An empty value takes the variable out.
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
std::string unique_text(const std::string& what) { return what + " " + std::to_string(std::random_device{}()); }

// The scratch tree lies in the build tree, outside the temporary roots, on Wine's drive Z:.
fs::path scratch_root() { return u8(std::string("Z:") + GUARD_SCRATCH).make_preferred(); }
fs::path report_path() { return scratch_root() / u8("报告 é") / "report.jsonl"; }
fs::path trash_files() {
  return u8(std::string("Z:") + std::getenv("XDG_DATA_HOME")).make_preferred() / "Trash" / "files";
}

// Whether some file under the trash holds text.
bool trash_holds(const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(trash_files(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && slurp(it->path()) == text) return true;
  return false;
}

// The report line expected for path, up to its timestamp; the timestamp, when it is one.
std::string line_head(const std::string& path) {
  std::string json;
  for (const char c : path) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return R"({"operation":"trash","runtime":"python","path":")" + json + R"(","timestamp":)";
}
void expect_report_line(const std::string& line, const std::string& path) {
  const std::string head = line_head(path);
  ASSERT_EQ(line.substr(0, head.size()), head) << line;
  ASSERT_EQ(line.back(), '}') << line;
  const std::string digits = line.substr(head.size(), line.size() - head.size() - 1);
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const long long ms = std::stoll(digits);
  EXPECT_LE(ms, now);
  EXPECT_GT(ms, now - 60000);
}

// The guard activates once per process, as the programs activate it: from main, with the
// program's own file, inside a session, with the report path set (a non-ASCII one).
class Guard : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death test's child runs this program again: it must not wipe what its parent made.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
      activated = guard::_activate(guard::_own_module_path().c_str());
      return;
    }
    fs::remove_all(scratch_root());
    fs::create_directories(report_path().parent_path());
    // Wine makes the trash inside XDG_DATA_HOME but not XDG_DATA_HOME itself.
    fs::remove_all(trash_files().parent_path());
    fs::create_directories(trash_files().parent_path().parent_path());
    set_env("VORNIKA_SESSION_ID", "session-1");
    set_env("VORNIKA_SAFE_DELETE_REPORT_PATH", utf8(report_path()));
    set_env("VORNIKA_SAFE_DELETE_SANDBOX", std::nullopt);
    activated = guard::_activate(guard::_own_module_path().c_str());
  }
  static inline bool activated = false;
};
const auto* const guard_env = ::testing::AddGlobalTestEnvironment(new Guard);

TEST(WindowsActivation, FixesTheMachineTheProgramDirectoryAndTheTemporaryRoot) {
  ASSERT_TRUE(Guard::activated);
  EXPECT_TRUE(guard::_guard_active.load());
  EXPECT_EQ(guard::_fixed->_host.system, "win32");
  // Wine's 64-bit prefix runs on this x86-64 machine.
  EXPECT_EQ(guard::_trash_bin_name(guard::_fixed->_host.system, guard::_fixed->_host.machine), "win32-x64.exe");
  EXPECT_EQ(u8(guard::_fixed->_SHIM_DIR), u8(guard::_own_module_path()).parent_path());
  EXPECT_EQ(guard::_fixed->_report_path, utf8(report_path()));
  EXPECT_EQ(guard::_get_trash_bin(), guard::_fixed->_SHIM_DIR + "\\..\\briskel-trash\\win32-x64.exe");

  // One root, GetTempPathW's, in compare form: lower case, backslashes, no trailing one.
  ASSERT_EQ(guard::_fixed->_os_tmp_dirs.size(), 1u);
  const std::string& root = guard::_fixed->_os_tmp_dirs[0];
  EXPECT_EQ(root.find_first_of("/ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << root;
  EXPECT_NE(root.back(), '\\') << root;
  EXPECT_TRUE(fs::is_directory(u8(root))) << root;
}

TEST(WindowsActivation, OnlyOneMeansSandbox) {
  struct Case {
    std::optional<std::string> value;
    bool sandbox;
  };
  const Case cases[] = {{"1", true}, {"true", false}, {"yes", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    set_env("VORNIKA_SAFE_DELETE_SANDBOX", c.value);
    guard::_read_session();
    EXPECT_EQ(guard::_fixed->_IN_SANDBOX, c.sandbox);
  }
  guard::_fixed->_IN_SANDBOX = false;
}

TEST(WindowsPaths, AbsoluteAndCompareForms) {
  struct Case {
    const char* path;
    const char* absolute;
    const char* compare;
  };
  // path as a caller writes it -> absolute form, compare form (C:\NoSuch does not exist, so
  // nothing is resolved and only case and separators change)
  const Case cases[] = {
      {"C:/NoSuch//Dir/./a/../File.TXT", "C:\\NoSuch\\Dir\\File.TXT", "c:\\nosuch\\dir\\file.txt"},
      {"C:\\NoSuch\\Dir\\", "C:\\NoSuch\\Dir", "c:\\nosuch\\dir"},
      {"C:\\NoSuch\\..\\..\\Über", "C:\\Über", "c:\\über"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guard::_abspath(c.path), c.absolute);
    EXPECT_EQ(guard::_path_for_compare(c.path), c.compare);
  }
  EXPECT_EQ(guard::_abspath(""), std::nullopt);

  // Relative to the current directory, whose existing part the system spells.
  const fs::path dir = scratch_root() / "MixedCase";
  fs::create_directories(dir);
  const fs::path saved = fs::current_path();
  fs::current_path(dir);
  const std::optional<std::string> abs = guard::_abspath("sub\\..\\New.txt");
  const std::optional<std::string> cf = guard::_path_for_compare("new.TXT");
  fs::current_path(saved);
  EXPECT_EQ(abs, utf8(dir) + "\\New.txt");
  ASSERT_TRUE(cf.has_value());
  EXPECT_TRUE(cf->ends_with("\\routing-scratch\\mixedcase\\new.txt")) << *cf;
  EXPECT_EQ(cf->find_first_of("/ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << *cf;
}

TEST(WindowsPaths, EntryMetadata) {
  const fs::path dir = scratch_root() / "meta";
  fs::create_directories(dir / "full");
  write(dir / "full" / "f.txt", "x");
  fs::create_directories(dir / "empty");
  struct stat st {};
  EXPECT_EQ(guard::_safe_lstat(utf8(dir / "full" / "f.txt"), st), guard::Lstat::ok);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(guard::_safe_lstat(utf8(dir / "full"), st), guard::Lstat::ok);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(guard::_safe_lstat(utf8(dir / "missing.txt"), st), guard::Lstat::missing);
  EXPECT_EQ(guard::_safe_lstat(utf8(dir / "no" / "such.txt"), st), guard::Lstat::missing);
  EXPECT_TRUE(guard::_is_dir_empty(utf8(dir / "empty")));
  EXPECT_FALSE(guard::_is_dir_empty(utf8(dir / "full")));
  EXPECT_FALSE(guard::_is_dir_empty(utf8(dir / "full" / "f.txt")));
  EXPECT_FALSE(guard::_is_dir_empty(utf8(dir / "missing")));
}

TEST(WindowsExemptions, TemporaryRootAndInstallerScratch) {
  // The temporary root as a caller may spell it: upper case, forward slashes.
  std::string temp = utf8(fs::temp_directory_path());
  while (temp.back() == '\\' || temp.back() == '/') temp.pop_back();
  std::string spelled = temp;
  for (char& c : spelled) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    bool exempt;
  };
  const Case cases[] = {
      {temp + "\\build\\x.o", true},
      {spelled + "/Build/X.o", true},
      {temp + "\\..cache", true},
      {temp, false},
      {temp + "data\\x", false},
      {"C:\\App\\Lib\\Site-Packages\\~kgname\\mod.txt", true},
      {"C:\\App\\Lib\\site-packages\\accesstest_deleteme_x7", true},
      {"C:\\App\\Lib\\dist-packages\\~old", true},
      {"C:\\App\\Lib\\site-packages\\pkgname\\mod.txt", false},
      {"C:\\App\\Lib\\site-packages", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guard::_is_exempt(c.path), c.exempt);
  }
}

// No trash program (an empty program folder), the bulk guard off, the sandbox off, an empty
// report.
class WindowsRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Guard::activated);
    dir_ = scratch_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "store");
    fs::create_directories(dir_ / u8("工作"));
    fs::remove(report_path());
    set_env("BRISKEL_TRASH_DIR", utf8(dir_ / "bin"));
    set_env("FAKE_TRASH_STORE", utf8(dir_ / "store"));
    set_env("FAKE_TRASH_LOG", utf8(dir_ / "bin.log"));
    for (const char* v : {"VORNIKA_SAFE_DELETE_BULK_STATE_DIR", "VORNIKA_TOOL_CALL_ID",
                          "VORNIKA_SAFE_DELETE_BULK_GUARD", "VORNIKA_NODE_BIN"})
      set_env(v, std::nullopt);
    guard::_fixed->_IN_SANDBOX = false;
    guard::_trash_bin_available = TrashBin::undecided;
  }
  void TearDown() override { guard::_fixed->_IN_SANDBOX = false; }

  // A file with its own text, outside the temporary roots.
  std::string entry(const std::string& name, std::string& text) {
    text = unique_text(name);
    const fs::path p = dir_ / u8("工作") / u8(name);
    write(p, text);
    return utf8(p);
  }
  void install_trash_program(const std::string& mode) {
    fs::copy_file(u8(std::string("Z:") + GUARD_FAKE_TRASH), dir_ / "bin" / "win32-x64.exe",
                  fs::copy_options::overwrite_existing);
    set_env("FAKE_TRASH_MODE", mode);
  }
  std::vector<std::string> program_log() const { return lines_of(dir_ / "bin.log"); }
  std::vector<std::string> report() const { return lines_of(report_path()); }

  fs::path dir_;
};

TEST_F(WindowsRouting, MissingTrashProgramFallsBackToTheRecycleBinOnce) {
  std::string text;
  const std::string p = entry("old 纹理.txt", text);
  const guard::Status err = guard::_try_trash(p);
  ASSERT_FALSE(err) << err->message;
  EXPECT_FALSE(fs::exists(u8(p)));
  EXPECT_TRUE(trash_holds(text));
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::unavailable);
  std::vector<std::string> lines = report();
  ASSERT_EQ(lines.size(), 1u);
  expect_report_line(lines[0], p);

  // The program appears now, but the memo keeps it from being tried again.
  install_trash_program("move");
  std::string text2;
  const std::string q = entry("second.txt", text2);
  const guard::Status err2 = guard::_try_trash(q);
  ASSERT_FALSE(err2) << err2->message;
  EXPECT_FALSE(fs::exists(u8(q)));
  EXPECT_TRUE(trash_holds(text2));
  EXPECT_EQ(program_log(), std::vector<std::string>{});
  lines = report();
  ASSERT_EQ(lines.size(), 2u);
  expect_report_line(lines[1], q);
}

TEST_F(WindowsRouting, TrashProgramTakesTheEntry) {
  install_trash_program("move");
  std::string text;
  const std::string p = entry("taken é.txt", text);
  const guard::Status err = guard::_try_trash(p);
  ASSERT_FALSE(err) << err->message;
  EXPECT_FALSE(fs::exists(u8(p)));
  EXPECT_EQ(slurp(dir_ / "store" / u8("taken é.txt")), text);
  EXPECT_FALSE(trash_holds(text));
  EXPECT_EQ(program_log(), std::vector<std::string>{p});
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::available);
  const std::vector<std::string> lines = report();
  ASSERT_EQ(lines.size(), 1u);
  expect_report_line(lines[0], p);
}

TEST_F(WindowsRouting, TrashProgramFailureEndsTheDeletion) {
  install_trash_program("fail_silent");
  std::string text;
  const std::string p = entry("kept.txt", text);
  const guard::Status err = guard::_try_trash(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "[safe-delete] 操作失败: exit 3");
  // Not handed on to the Recycle Bin either.
  EXPECT_EQ(slurp(u8(p)), text);
  EXPECT_FALSE(trash_holds(text));
  EXPECT_EQ(program_log(), std::vector<std::string>{p});
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::undecided);
  EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(WindowsRouting, SandboxRefusesAndNothingElseHappens) {
  // Either would act if consulted: the bulk guard would stop the process, the program move.
  set_env("VORNIKA_SAFE_DELETE_BULK_STATE_DIR", utf8(dir_ / "state"));
  set_env("VORNIKA_TOOL_CALL_ID", "call-1");
  install_trash_program("move");
  guard::_fixed->_IN_SANDBOX = true;
  std::string text;
  // Windows names hold no quotation mark; the backslashes are escaped.
  const std::string p = entry("say 'hi' 用户.txt", text);
  std::string json;
  for (const char c : p) json += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string message = R"([safe-delete][SAFE_DELETE_FAIL_CLOSED] {"target": ")" + json +
                              R"(", "reason": "windows-sandbox-recycle-bin-unavailable"})";
  testing::internal::CaptureStderr();
  const guard::Status err = guard::_try_trash(p);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, message);
  EXPECT_EQ(printed, message + "\n");
  EXPECT_EQ(slurp(u8(p)), text);
  EXPECT_EQ(program_log(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(WindowsRouting, BulkGuardStopEndsTheProcessWithStatusOne) {
  // The child of the death test runs this body again, so the text must be the same there.
  const std::string text = "vetoed";
  const std::string p = utf8(dir_ / u8("工作") / "vetoed.txt");
  write(u8(p), text);
  set_env("VORNIKA_SAFE_DELETE_BULK_STATE_DIR", utf8(dir_ / "state"));
  set_env("VORNIKA_TOOL_CALL_ID", "call-1");
  EXPECT_EXIT(guard::_try_trash(p), ::testing::ExitedWithCode(1),
              R"(\[safe-delete\]\[SAFE_DELETE_BULK_GUARD_ERROR\] msg=helper-unavailable guard=unset)");
  EXPECT_EQ(slurp(u8(p)), text);
  EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(WindowsRouting, ReplacementsTrashOrHandOnAsTheSystemWould) {
  std::string text;
  const std::string file = entry("file.txt", text);
  EXPECT_EQ(guard::_safe_remove(file.c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(u8(file)));
  EXPECT_TRUE(trash_holds(text));

  // An empty directory goes to the directory removal, a tree to the tree removal.
  const fs::path empty = dir_ / "empty dir";
  fs::create_directories(empty);
  EXPECT_EQ(guard::_safe_rmdir(utf8(empty).c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(empty));
  const fs::path tree = dir_ / "tree";
  const std::string tree_text = unique_text("tree");
  fs::create_directories(tree / "inner");
  write(tree / "inner" / "leaf.txt", tree_text);
  std::error_code ec;
  EXPECT_EQ(guard::_safe_rmtree(utf8(tree).c_str(), ec), 1u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(trash_holds(tree_text));

  const std::vector<std::string> lines = report();
  ASSERT_EQ(lines.size(), 3u);
  expect_report_line(lines[0], file);
  expect_report_line(lines[1], utf8(empty));
  expect_report_line(lines[2], utf8(tree));

  // What the system refuses stays refused, and nothing is trashed.
  fs::create_directories(dir_ / "full");
  write(dir_ / "full" / "f.txt", "x");
  errno = 0;
  EXPECT_EQ(guard::_safe_rmdir(utf8(dir_ / "full").c_str()), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(guard::_safe_remove(utf8(dir_ / "full").c_str()), -1);
  EXPECT_EQ(guard::_safe_remove(utf8(dir_ / "missing.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(fs::exists(dir_ / "full" / "f.txt"));

  // Below the temporary root: deleted for good, never in the trash or the report.
  const fs::path temp_file = fs::temp_directory_path() / u8("guard scratch 临时.txt");
  const std::string temp_text = unique_text("temporary");
  write(temp_file, temp_text);
  EXPECT_EQ(guard::_safe_remove(utf8(temp_file).c_str()), 0);
  EXPECT_FALSE(fs::exists(temp_file));
  EXPECT_FALSE(trash_holds(temp_text));
  EXPECT_EQ(report().size(), 3u);
}

}  // namespace
