// The trash routing with real child processes: the bulk-delete guard run by the real Node.js
// on small scripts, the trash program as a small executable, the freedesktop trash of a
// private data home, and the report file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guard/activate.h"
#include "guard/process.h"
#include "guard/routing.h"
#include "guard/tests/guard_fixture.h"
#include "guard/trash.h"

namespace {

using guard::Status;

using namespace guard_test;
using guard::TrashBin;

// ---- Pure pieces ---------------------------------------------------------------------------

TEST(RoutingNames, TrashProgramNamePerPlatform) {
  // Known machine spellings fold together: AMD64 and x86_64 give x64, ARM64, arm64 and aarch64
  // give arm64. An unlisted machine keeps its own name, as riscv64 and i686 do, and "Linux" comes
  // out in lower case. Only win32 adds ".exe".
  struct Case {
    const char* system;
    const char* machine;
    const char* name;
  };
  // system | machine as reported -> program file name
  const Case cases[] = {
      {"win32", "AMD64", "win32-x64.exe"},   {"win32", "ARM64", "win32-arm64.exe"}, {"linux", "x86_64", "linux-x64"},
      {"linux", "aarch64", "linux-arm64"},   {"darwin", "arm64", "darwin-arm64"},   {"darwin", "x86_64", "darwin-x64"},
      {"linux", "riscv64", "linux-riscv64"}, {"Linux", "i686", "linux-i686"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.machine);
    EXPECT_EQ(guard::_trash_bin_name(c.system, c.machine), c.name);
  }
}

// guard::_fixed is shared by the whole process and this test has no fixture, so the host and the
// shim directory are saved first and put back at the end by hand.
TEST(RoutingNames, TrashProgramDirectory) {
  const guard::Host saved = guard::_fixed->_host;
  const std::string saved_shim = guard::_fixed->_SHIM_DIR;
  guard::_fixed->_host = {"linux", "x86_64"};
  guard::_fixed->_SHIM_DIR = "/opt/guard/hook";
  {
    // Without the variable the directory is found relative to the shim directory; the ".." stays
    // in the result unresolved.
    Env dir("BRISKEL_TRASH_DIR", std::nullopt);
    EXPECT_EQ(guard::_get_trash_bin(), "/opt/guard/hook/../briskel-trash/linux-x64");
  }
  {
    // An empty value counts as unset; taken literally it would give "/linux-x64".
    Env dir("BRISKEL_TRASH_DIR", "");
    EXPECT_EQ(guard::_get_trash_bin(), "/opt/guard/hook/../briskel-trash/linux-x64");
  }
  {
    // The trailing slash is not doubled, and the file name follows the host set at the moment of
    // the call: "/srv/bin/" with win32 and AMD64 gives "/srv/bin/win32-x64.exe".
    Env dir("BRISKEL_TRASH_DIR", "/srv/bin/");
    guard::_fixed->_host = {"win32", "AMD64"};
    EXPECT_EQ(guard::_get_trash_bin(), "/srv/bin/win32-x64.exe");
  }
  guard::_fixed->_host = saved;
  guard::_fixed->_SHIM_DIR = saved_shim;
}

TEST(RoutingJson, ReportLineEscapes) {
  struct Case {
    std::string path;
    std::string json;
  };
  // path as handed to the routing -> its JSON string in the report line
  const Case cases[] = {
      {"/home/u/proj/old.txt", R"("/home/u/proj/old.txt")"},
      {"/a/say \"hi\".txt", R"("/a/say \"hi\".txt")"},
      {"/a/back\\slash", R"("/a/back\\slash")"},
      {"/a/\b\t\n\f\r", R"("/a/\b\t\n\f\r")"},
      {std::string("/a/\x01\x1f\x7f", 6), "\"/a/\\u0001\\u001f\x7f\""},
      {"/home/u/文档/报告.txt", "\"/home/u/文档/报告.txt\""},
      {"/a/emoji \xF0\x9F\x98\x80 / é", "\"/a/emoji \xF0\x9F\x98\x80 / é\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guard::_json_string(c.path), c.json);
    // The whole line is compared, which fixes the key order, the absence of blanks, the time stamp
    // as a bare number and the closing newline that separates one report line from the next.
    EXPECT_EQ(guard::_report_line(c.path, 1709647629123),
              R"({"operation":"trash","runtime":"python","path":)" + c.json + R"(,"timestamp":1709647629123})" + "\n");
  }
  // Not UTF-8: no line can be formed.
  EXPECT_EQ(guard::_report_line("/a/\xff\xfe", 1), std::nullopt);
  // 0xC3 opens a two-byte sequence that the end of the string cuts short; a truncated character is
  // refused just like bytes that can never occur in UTF-8.
  EXPECT_EQ(guard::_report_line("/a/\xc3", 1), std::nullopt);
}

// Unlike the report line, this object has a blank after each colon and comma. The expected texts
// are raw strings, so the doubled backslashes in them are the JSON escapes themselves: C:\work
// appears as C:\\work.
TEST(RoutingJson, SandboxMessage) {
  EXPECT_EQ(
      guard::_sandbox_message("C:\\work\\a.txt"),
      R"([safe-delete][SAFE_DELETE_FAIL_CLOSED] {"target": "C:\\work\\a.txt", "reason": "windows-sandbox-recycle-bin-unavailable"})");
  EXPECT_EQ(
      guard::_sandbox_message("C:\\用户\\\"x\""),
      R"([safe-delete][SAFE_DELETE_FAIL_CLOSED] {"target": "C:\\用户\\\"x\"", "reason": "windows-sandbox-recycle-bin-unavailable"})");
  // SandboxRefusesOnWindowsOnly relies on this empty result: the deletion is still refused, but
  // nothing is printed.
  EXPECT_EQ(guard::_sandbox_message("C:\\\xff"), std::nullopt);
}

// Colons and blanks both separate entries on input, the result is joined with colons, and empty
// entries vanish. A bare file name equal to the hook's counts as the hook, but the same file name
// in another directory stays. An empty hook path removes nothing.
TEST(RoutingEnvironment, HookTakenOutOfPreloadLists) {
  struct Case {
    std::string list;
    std::string hook;
    std::string kept;
  };
  // preload list | hook file -> what the guard's own children get
  const Case cases[] = {
      {"/g/libsafe_delete.so", "/g/libsafe_delete.so", ""},
      {"/a/liba.so:/g/libsafe_delete.so /b/libb.so", "/g/libsafe_delete.so", "/a/liba.so:/b/libb.so"},
      {"libsafe_delete.so:/a/liba.so", "/g/libsafe_delete.so", "/a/liba.so"},
      {"/other/libsafe_delete.so", "/g/libsafe_delete.so", "/other/libsafe_delete.so"},
      {"::/a/liba.so::", "/g/libsafe_delete.so", "/a/liba.so"},
      {"/a/liba.so", "", "/a/liba.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(guard::_strip_hook_entries(c.list, c.hook), c.kept);
  }
  // The same file under another spelling of its path is the hook too.
  Scratch s;
  // These files must really exist: the two spellings differ as strings and meet only when the
  // symlink "alias" is followed to "lib".
  write_file(s / "lib/libsafe_delete.so", "x");
  fs::create_directory_symlink(s / "lib", s / "alias");
  EXPECT_EQ(guard::_strip_hook_entries((s / "alias/libsafe_delete.so").string() + ":/a/x.so",
                                       (s / "lib/libsafe_delete.so").string()),
            "/a/x.so");
}

// Blanks inside the text stay. That an all-blank text becomes empty matters to the bulk guard,
// which then reports the script's exit status instead of a message (the "blank" case of
// SilentScriptGivesItsStatus).
TEST(RoutingEnvironment, TrimTakesBlanksOffBothEnds) {
  EXPECT_EQ(guard::_trim("  too many deletions \t\n"), "too many deletions");
  EXPECT_EQ(guard::_trim(" \n\t "), "");
  EXPECT_EQ(guard::_trim("a b"), "a b");
}

// ---- The routing with its real parts ---------------------------------------------------------

// A private home and data home, the freedesktop trash set up for them, the report in the
// scratch tree, the bulk guard off and no trash program (an empty program directory).
class Routing : public ::testing::Test {
 protected:
  // The Env members are built before SetUp runs, so HOME and XDG_DATA_HOME already point into the
  // scratch tree when _platform_init looks for the trash.
  void SetUp() override {
    saved_host_ = guard::_fixed->_host;
    saved_shim_ = guard::_fixed->_SHIM_DIR;
    saved_hook_ = guard::_fixed->_HOOK_PATH;
    // The real host is needed here because install_trash_program names its copy after it, and the
    // routing must look for that same name.
    guard::_fixed->_host = guard::_this_host();
    guard::_fixed->_SHIM_DIR = (s_ / "shim").string();
    guard::_fixed->_HOOK_PATH = "";
    guard::_fixed->_report_path = report().string();
    guard::_fixed->_IN_SANDBOX = false;
    // This memo outlives a test, and TearDown does not touch it. Resetting it here keeps one
    // test's verdict on the trash program from deciding the next test's route.
    guard::_trash_bin_available = TrashBin::undecided;
    guard::_bulk_guard_timeout = guard::BULK_GUARD_TIMEOUT;
    guard::_trash_bin_timeout = guard::TRASH_BIN_TIMEOUT;
    fs::create_directories(s_ / "bin");
    fs::create_directories(s_ / "store");
    fs::create_directories(s_ / "work");
    // This comes last, after the state and the directories are in place; an error here ends the
    // test before its body runs.
    ASSERT_FALSE(guard::_platform_init(guard::Platform::freedesktop).has_value());
  }
  // An empty report path switches the report off, so later tests in this process do not write to a
  // file of this scratch tree.
  void TearDown() override {
    guard::_fixed->_host = saved_host_;
    guard::_fixed->_SHIM_DIR = saved_shim_;
    guard::_fixed->_HOOK_PATH = saved_hook_;
    guard::_fixed->_report_path = "";
    guard::_bulk_guard_timeout = guard::BULK_GUARD_TIMEOUT;
    guard::_trash_bin_timeout = guard::TRASH_BIN_TIMEOUT;
  }

  fs::path report() const { return s_ / "report.jsonl"; }
  fs::path entry(const std::string& name, const std::string& text = "data") {
    const fs::path p = s_ / "work" / name;
    write_file(p, text);
    return p;
  }
  // The trash program: the fake, copied under this machine's program name.
  fs::path install_trash_program(const std::string& mode, fs::perms perms = fs::perms(0755)) {
    // The name is taken from the host set at this moment, so a test that changes the host must do
    // so before it installs the program.
    const fs::path p = s_ / "bin" / guard::_trash_bin_name(guard::_fixed->_host.system, guard::_fixed->_host.machine);
    // Overwriting lets a test install the program again for each of its cases.
    fs::copy_file(GUARD_FAKE_TRASH, p, fs::copy_options::overwrite_existing);
    // copy_file carries over the source's mode, so the wanted one is set explicitly; 0644 gives a
    // program that is present but cannot be started.
    fs::permissions(p, perms);
    // optional::emplace destroys the Env it holds before building the new one, so two of them
    // never overlap on this variable.
    mode_.emplace("FAKE_TRASH_MODE", mode);
    return p;
  }
  std::vector<std::string> program_log() const { return lines_of(read_file(s_ / "bin.log")); }
  std::vector<std::string> report_lines() const { return lines_of(read_file(report())); }
  // State directory and call id together switch the bulk guard on; the other two variables name
  // what it runs. Clear bulk_ before a second call in the same test, as SilentScriptGivesItsStatus
  // does, so that no two Envs for one variable overlap.
  void use_bulk_guard(const std::string& script) {
    bulk_.emplace_back(std::make_unique<Env>("VORNIKA_SAFE_DELETE_BULK_STATE_DIR", (s_ / "state").string()));
    bulk_.emplace_back(std::make_unique<Env>("VORNIKA_TOOL_CALL_ID", "call-1"));
    bulk_.emplace_back(std::make_unique<Env>("VORNIKA_SAFE_DELETE_BULK_GUARD", script));
    bulk_.emplace_back(std::make_unique<Env>("VORNIKA_NODE_BIN", node_bin()));
  }

  // Declared first because the initialisers below read its paths. Members are destroyed in reverse
  // order, so the scratch tree also outlasts the variables that point into it.
  Scratch s_;
  Env home_{"HOME", s_.home().string()};
  Env xdg_{"XDG_DATA_HOME", s_.data_home().string()};
  Env bin_dir_{"BRISKEL_TRASH_DIR", (s_ / "bin").string()};
  Env store_{"FAKE_TRASH_STORE", (s_ / "store").string()};
  Env log_{"FAKE_TRASH_LOG", (s_ / "bin.log").string()};
  // Both variables are taken away so that a bulk guard configured in the developer's own
  // environment cannot stop the test process.
  Env state_{"VORNIKA_SAFE_DELETE_BULK_STATE_DIR", std::nullopt};
  Env call_{"VORNIKA_TOOL_CALL_ID", std::nullopt};
  std::optional<Env> mode_;
  // Held by pointer, so each Env stays where it was built when the vector grows.
  std::vector<std::unique_ptr<Env>> bulk_;
  guard::Host saved_host_;
  std::string saved_shim_, saved_hook_;
};

TEST_F(Routing, PlatformTrashWhenNoProgramAndOneReportLine) {
  const fs::path p = entry("old.txt");
  // The system clock, not the steady one, because the report's time stamp counts from the epoch.
  const auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_FALSE(lexists(p));
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{"old.txt"});
  // The empty program directory has been noticed and remembered, so later deletions skip the
  // lookup.
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::unavailable);

  const auto lines = report_lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = parse_report_line(lines[0]);
  ASSERT_TRUE(line.has_value()) << lines[0];
  EXPECT_EQ(line->path_json, p.string());
  const long long ms = line->ms;
  // Cast down to whole milliseconds, so a line written within the same millisecond still satisfies
  // the lower bound. The minute above it leaves room for a slow machine and still exposes a wrong
  // unit: seconds would fall far below, microseconds far above.
  const long long lo = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(ms, lo);
  EXPECT_LT(ms, lo + 60000);
}

TEST_F(Routing, FailuresLeaveNoReportLine) {
  // The platform trash's own error passes through unchanged.
  const Status err = guard::_try_trash((s_ / "work/missing.txt").string());
  // The report must not even exist afterwards: it is opened only once the entry has been moved.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->errnum, ENOENT);
  EXPECT_FALSE(fs::exists(report()));

  // An unwritable report costs the line, not the deletion.
  guard::_fixed->_report_path = (s_ / "no/such/dir/report.jsonl").string();
  const fs::path p = entry("kept.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_FALSE(lexists(p));
  // The missing directories of the report path are not created on the way.
  EXPECT_FALSE(fs::exists(s_ / "no"));

  // A FIFO that nobody reads does not hold the deletion: it goes on without the line.
  const fs::path fifo = s_ / "report.fifo";
  // A plain open for writing would block on this FIFO until a reader came, so the test would hang
  // at the deletion instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  guard::_fixed->_report_path = fifo.string();
  const fs::path q = entry("through_fifo.txt");
  EXPECT_FALSE(guard::_try_trash(q.string()).has_value());
  EXPECT_FALSE(lexists(q));

  // No report configured: nothing is written anywhere.
  guard::_fixed->_report_path = "";
  EXPECT_FALSE(guard::_try_trash(entry("quiet.txt").string()).has_value());
}

TEST_F(Routing, SandboxRefusesOnWindowsOnly) {
  // An empty script path makes the bulk guard end the process with "helper-unavailable", so
  // getting past this test shows that the sandbox check comes first.
  use_bulk_guard("");  // would stop the process if it were consulted
  guard::_fixed->_IN_SANDBOX = true;
  guard::_fixed->_host = {"win32", "AMD64"};
  // The quotes in the name make the escaping visible in the message.
  const fs::path p = entry("say \"hi\".txt");
  testing::internal::CaptureStderr();
  const Status err = guard::_try_trash(p.string());
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::string message = *guard::_sandbox_message(p.string());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, message);
  // The routing prints the message itself, with a newline added, and also returns it as the
  // error's text.
  EXPECT_EQ(printed, message + "\n");
  EXPECT_TRUE(lexists(p));
  EXPECT_FALSE(fs::exists(report()));

  // A path that cannot be written as JSON: refused without a message.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(guard::_try_trash((s_ / "work/\xff").string()).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Elsewhere the flag means nothing.
  bulk_.clear();
  // _IN_SANDBOX is still true here. The bulk guard had to be switched off first, because on this
  // host the routing goes on past the sandbox check and would reach it.
  guard::_fixed->_host = {"linux", "x86_64"};
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_FALSE(lexists(p));
}

TEST(RoutingSandbox, OnlyOneCountsAsSet) {
  // The value is compared as it stands: it is not trimmed and no other word for "yes" is accepted.
  // The last case leaves the flag false for the tests that follow.
  struct Case {
    std::optional<std::string> value;
    bool in_sandbox;
  };
  const Case cases[] = {{"1", true}, {"true", false},       {"yes", false},
                        {"", false}, {std::nullopt, false}, {" 1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    Env v("VORNIKA_SAFE_DELETE_SANDBOX", c.value);
    // The flag is read from the environment here and kept in _fixed, so changing the variable
    // alone would have no effect.
    guard::_read_session();
    EXPECT_EQ(guard::_fixed->_IN_SANDBOX, c.in_sandbox);
  }
}

// ---- Bulk-delete guard -----------------------------------------------------------------------

TEST_F(Routing, BulkGuardAllowsWithItsArgumentsAndEnvironment) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  const fs::path seen = s_ / "seen.json";
  // slice(2) drops the runtime and the script path. JSON.stringify leaves out undefined members,
  // so the "node_options":"" expected below shows that the variable reaches the script set but
  // empty; had it been removed, the key would be absent.
  const fs::path script = node_script(s_, "allow", R"(
    require('fs').writeFileSync(process.env.SEEN, JSON.stringify({
      argv: process.argv.slice(2), node_options: process.env.NODE_OPTIONS,
      preload: process.env.LD_PRELOAD, call: process.env.VORNIKA_TOOL_CALL_ID}));
  )");
  use_bulk_guard(script.string());
  Env seen_env("SEEN", seen.string());
  // Options that would stop the runtime at once if they reached it.
  Env options("NODE_OPTIONS", "--require /nonexistent/preload.js");
  // Nothing is loaded from these paths in this process, since the loader reads LD_PRELOAD when a
  // program starts. They matter only to the child, which must get the list without the hook:
  // "/a/libother.so".
  guard::_fixed->_HOOK_PATH = "/g/libsafe_delete.so";
  Env preload("LD_PRELOAD", "/g/libsafe_delete.so:/a/libother.so");

  const fs::path p = entry("allowed.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_FALSE(lexists(p));
  EXPECT_EQ(report_lines().size(), 1u);
  // The path goes in unescaped, which works because it holds nothing that JSON escapes.
  EXPECT_EQ(read_file(seen), R"({"argv":["check","--target",")" + p.string() +
                                 R"("],"node_options":"","preload":"/a/libother.so","call":"call-1"})");
}

TEST_F(Routing, BulkGuardOffUnlessStateDirAndCallIdAreSet) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  // Were the guard consulted, this script would veto and the whole test process would end with
  // status 1.
  const fs::path veto = node_script(s_, "veto", "process.exit(9);");
  struct Case {
    std::optional<std::string> state, call;
  };
  // For both variables an empty value counts the same as an unset one, and one of the two alone is
  // not enough.
  const Case cases[] = {{std::nullopt, "c"}, {"", "c"}, {"/s", std::nullopt}, {"/s", ""}, {"", ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("(unset)") + " / " + c.call.value_or("(unset)"));
    // Script and runtime are valid in every case, so only the two variables below can be what
    // keeps the guard off.
    Env script("VORNIKA_SAFE_DELETE_BULK_GUARD", veto.string());
    Env node("VORNIKA_NODE_BIN", node_bin());
    Env state("VORNIKA_SAFE_DELETE_BULK_STATE_DIR", c.state);
    Env call("VORNIKA_TOOL_CALL_ID", c.call);
    const fs::path p = entry("off" + std::to_string(n++) + ".txt");
    guard::_check_bulk_delete_guard(p.string());  // returns: the process is still here
    EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
    EXPECT_FALSE(lexists(p));
  }
}

// A veto ends the process with status 1; run in a forked child, the entry is checked here.
class RoutingVeto : public Routing {
 protected:
  // The "fast" style forks without starting the test binary anew, so the child inherits the
  // guard's state, the environment and the scratch tree prepared here, including time-outs changed
  // in a test body.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    Routing::SetUp();
  }
  void expect_stop(const std::string& stderr_text) {
    const fs::path p = entry("precious.txt");
    // StrEq compares everything the child wrote to stderr, so any additional output fails too. The
    // child's changes in memory, such as the trash program memo, are lost with it; only the file
    // system carries its effects back, and that is what is checked next.
    EXPECT_EXIT(guard::_try_trash(p.string()), testing::ExitedWithCode(1), testing::StrEq(stderr_text));
    EXPECT_TRUE(lexists(p)) << "moved although the bulk guard stopped the process";
    EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(report()));
  }
};

TEST_F(RoutingVeto, ScriptMessageIsPassedOnTrimmed) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  // Leading blanks, the tab and the trailing newline are trimmed and one newline is added, giving
  // "too many deletions\n". The status 2 does not show, because the script gave a message.
  const fs::path script = node_script(s_, "veto", R"(
    process.stderr.write('  \t too many deletions  \n'); process.exit(2);)");
  use_bulk_guard(script.string());
  expect_stop("too many deletions\n");
}

TEST_F(RoutingVeto, SilentScriptGivesItsStatus) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  // Standard output is never taken as the message, and blank stderr counts as none. A script ended
  // by a signal shows the negated signal number, as in ChildResult: SIGKILL is 9, hence "exit -9".
  struct Case {
    const char* name;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"exit3", "process.stdout.write('ignored'); process.exit(3);",
       "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] exit 3\n"},
      {"blank", "process.stderr.write(' \\n\\n'); process.exit(4);",
       "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] exit 4\n"},
      {"killed", "process.kill(process.pid, 'SIGKILL');", "[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] exit -9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_bulk_guard(node_script(s_, c.name, c.body).string());
    expect_stop(c.text);
    // Removes this case's variables before the next one sets them again.
    bulk_.clear();
  }
}

TEST_F(RoutingVeto, ScriptOutputThatIsNotTextStops) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  // The script ends normally with status 0, so the undecodable output alone causes the stop; it is
  // not read as permission.
  use_bulk_guard(node_script(s_, "bytes", "process.stderr.write(Buffer.from([0xff, 0xfe, 0x0a]));").string());
  expect_stop("[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] the bulk guard's output is not valid UTF-8 text\n");
}

TEST_F(RoutingVeto, HelperUnavailable) {
  const fs::path script = node_script(s_, "present", "process.exit(0);");
  // A directory under the script's name: the path exists but is not a file that could be run.
  fs::create_directories(s_ / "scripts/dir.js");
  // The message names the script even when the runtime variable is the one missing. No runtime is
  // started in any row, so this test needs no node on the machine.
  struct Case {
    std::optional<std::string> script, node;
    std::string shown;
  };
  // script variable | runtime variable -> guard=... in the message
  const Case cases[] = {
      {std::nullopt, "/usr/bin/node", "unset"},
      {"", "/usr/bin/node", "unset"},
      {script.string(), std::nullopt, script.string()},
      {script.string(), "", script.string()},
      {(s_ / "scripts/missing.js").string(), "/usr/bin/node", (s_ / "scripts/missing.js").string()},
      {(s_ / "scripts/dir.js").string(), "/usr/bin/node", (s_ / "scripts/dir.js").string()},
  };
  // Set directly rather than through use_bulk_guard, which cannot leave the script or the runtime
  // variable unset.
  Env state("VORNIKA_SAFE_DELETE_BULK_STATE_DIR", (s_ / "state").string());
  Env call("VORNIKA_TOOL_CALL_ID", "call-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Env sv("VORNIKA_SAFE_DELETE_BULK_GUARD", c.script);
    Env nv("VORNIKA_NODE_BIN", c.node);
    expect_stop("[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] msg=helper-unavailable guard=" + c.shown + "\n");
  }
}

TEST_F(RoutingVeto, RuntimeThatCannotRun) {
  const fs::path script = node_script(s_, "present", "process.exit(0);");
  use_bulk_guard(script.string());
  // Replaces the value from use_bulk_guard for the rest of this test. The path is not empty, so it
  // passes the check for a configured helper and fails only when the process is started.
  Env nv("VORNIKA_NODE_BIN", (s_ / "no-such-node").string());
  expect_stop("[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] cannot run " + (s_ / "no-such-node").string() +
              ": No such file or directory\n");
}

TEST_F(RoutingVeto, SymlinkToScriptCountsAsPresent) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  const fs::path script = node_script(s_, "allow", "process.exit(0);");
  // The check for the script follows symlinks; one that looked at the link itself would find no
  // regular file and stop the process.
  fs::create_symlink(script, s_ / "scripts/link.js");
  use_bulk_guard((s_ / "scripts/link.js").string());
  const fs::path p = entry("via-link.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_FALSE(lexists(p));
}

TEST_F(RoutingVeto, HangingScriptIsKilledAtTheTimeOut) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  // The script writes its process id before it hangs, which is how the test can find the runtime
  // after the process that started it has ended.
  const fs::path pidfile = s_ / "node.pid";
  const fs::path script = node_script(s_, "hang", R"(
    require('fs').writeFileSync(process.env.PIDFILE, String(process.pid)); setInterval(() => {}, 1000);)");
  use_bulk_guard(script.string());
  Env pf("PIDFILE", pidfile.string());
  // The message is built from this value: 1500 ms reads "1.5 seconds", the default reads "10
  // seconds".
  guard::_bulk_guard_timeout = std::chrono::milliseconds(1500);
  expect_stop("[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] bulk guard timed out after 1.5 seconds\n");
  const pid_t pid = std::stoi(read_file(pidfile));
  // Signal 0 only asks whether the process exists. A zombie still counts as existing, so -1 means
  // the runtime was killed and reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1) << "the hanging runtime still runs";
}

TEST_F(RoutingVeto, HangingScriptGetsTenSecondsByDefault) {
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  const fs::path script = node_script(s_, "hang", "setInterval(() => {}, 1000);");
  use_bulk_guard(script.string());
  const auto start = std::chrono::steady_clock::now();
  expect_stop("[safe-delete][SAFE_DELETE_BULK_GUARD_ERROR] bulk guard timed out after 10 seconds\n");
  // Only a lower bound on the time: an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- The trash program -----------------------------------------------------------------------

TEST_F(Routing, TrashProgramTakesTheEntry) {
  install_trash_program("move");
  const fs::path p = entry("by-program.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_FALSE(lexists(p));
  // The fake moves entries to its own store, so the place where an entry turns up tells which
  // route it took.
  EXPECT_TRUE(lexists(s_ / "store/by-program.txt"));
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{});
  EXPECT_EQ(program_log(), std::vector<std::string>{"run " + p.string()});
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::available);
  EXPECT_EQ(report_lines().size(), 1u);
}

// A program that ran and reported failure has decided the matter: its error is returned, the entry
// stays, and the program remains in use for later deletions. Only a program that could not do its
// job at all leads to the platform trash, as the tests further down show.
TEST_F(Routing, TrashProgramFailureEndsTheDeletion) {
  struct Case {
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"fail_msg", "[safe-delete] 操作失败: cannot reach the trash"},
      {"fail_silent", "[safe-delete] 操作失败: exit 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    install_trash_program(c.mode);
    // Set in advance to check that a failure does not change the memo.
    guard::_trash_bin_available = TrashBin::available;
    const fs::path p = entry("stays.txt");
    testing::internal::CaptureStderr();
    const Status err = guard::_try_trash(p.string());
    // Unlike the sandbox refusal, this error is only returned; the routing prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, c.message);
    EXPECT_TRUE(lexists(p));
    EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{}) << "fell back to the platform trash";
    EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::available);
    EXPECT_FALSE(fs::exists(report()));
    mode_.reset();
  }
}

TEST_F(Routing, MissingTrashProgramIsTriedOnce) {
  const fs::path a = entry("a.txt");
  EXPECT_FALSE(guard::_try_trash(a.string()).has_value());
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::unavailable);
  // A program that appears later is not started any more in this process.
  install_trash_program("fail_silent");
  // Had the program been started, its failure would have come back as an error, as in the test
  // above. Success and the empty log together show that the remembered verdict was used.
  const fs::path b = entry("b.txt");
  EXPECT_FALSE(guard::_try_trash(b.string()).has_value());
  EXPECT_EQ(names_in(s_.trash_files()), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(program_log(), std::vector<std::string>{});
  EXPECT_EQ(report_lines().size(), 2u);
}

TEST_F(Routing, UnusableTrashProgramFallsBackToThePlatformTrash) {
  struct Case {
    const char* name;
    fs::perms perms;
    TrashBin memo;
  };
  // not executable: tried again next time; output that is not text: not tried again
  const Case cases[] = {
      {"not-executable", fs::perms(0644), TrashBin::undecided},
      {"bad-text", fs::perms(0755), TrashBin::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file without execute permission is the mode that would succeed if run, so finding the
    // entry in the platform trash shows that it never started.
    install_trash_program(std::string(c.name) == "bad-text" ? "bad_text" : "move", c.perms);
    guard::_trash_bin_available = TrashBin::undecided;
    const fs::path p = entry(std::string(c.name) + ".txt");
    EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
    EXPECT_FALSE(lexists(p));
    EXPECT_TRUE(lexists(s_.trash_files() / (std::string(c.name) + ".txt")));
    // The memo is the difference between the cases: a missing permission may be mended, so the
    // question stays open, while unreadable output rules the program out for this process.
    EXPECT_EQ(guard::_trash_bin_available.load(), c.memo);
    mode_.reset();
  }
}

TEST_F(Routing, TrashProgramThatIsNoExecutableIsAnError) {
  const fs::path program = install_trash_program("move");
  // Executable by its mode, but with neither a binary header nor a "#!" line, so the kernel
  // answers ENOEXEC. execvp would hand such a file to the shell; here the error comes back, with
  // the program's path in its message, and there is no fallback.
  write_file(program, "this is not a program\n", fs::perms(0755));
  const fs::path p = entry("stays.txt");
  const Status err = guard::_try_trash(p.string());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->errnum, ENOEXEC);
  EXPECT_THAT(err->message, testing::HasSubstr(program.string()));
  EXPECT_TRUE(lexists(p));
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{});
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::undecided);
}

TEST_F(Routing, HangingTrashProgramIsKilledAndThePlatformTrashTakesOver) {
  install_trash_program("hang");
  guard::_trash_bin_timeout = std::chrono::milliseconds(700);
  const fs::path p = entry("slow.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{"slow.txt"});
  // A time-out is not held against the program: the memo stays undecided, so the next deletion
  // tries it again.
  EXPECT_EQ(guard::_trash_bin_available.load(), TrashBin::undecided);
  const auto log = program_log();
  ASSERT_EQ(log.size(), 2u);
  // The second log line carries the program's process id after a four-character prefix, which
  // substr(4) drops.
  EXPECT_EQ(::kill(std::stoi(log[1].substr(4)), 0), -1) << "the hanging program still runs";
}

TEST_F(Routing, HangingTrashProgramGetsFiveSecondsByDefault) {
  install_trash_program("hang");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(guard::_try_trash(entry("slow.txt").string()).has_value());
  // The measured time includes the whole wait for the program, so it cannot be shorter than the
  // default limit; the fallback comes only after that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{"slow.txt"});
}

TEST_F(Routing, TrashProgramOutputIsDrainedWhileWaiting) {
  // A megabyte on each pipe: a guard that read neither until the end would time out, and
  // the entry would reach the platform trash instead.
  install_trash_program("flood");
  const fs::path p = entry("chatty.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  // The fake's store holds the entry only if the program got through its output and finished
  // within the time limit.
  EXPECT_TRUE(lexists(s_ / "store/chatty.txt"));
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{});
}

TEST_F(Routing, TrashProgramInheritsNoDescriptorAndNoHook) {
  install_trash_program("fds");
  // Without O_CLOEXEC this descriptor would survive exec, so the child's list can be "0 1 2" only
  // if the guard keeps it out itself.
  const int leaky = ::open(report().c_str(), O_WRONLY | O_CREAT, 0644);  // no close-on-exec
  // A number below 3 would hide the leak among the standard streams.
  ASSERT_GE(leaky, 3);
  guard::_fixed->_HOOK_PATH = "/g/libsafe_delete.so";
  Env preload("LD_PRELOAD", "/g/libsafe_delete.so");
  Env marker("FAKE_TRASH_MARKER", "passed on");
  EXPECT_FALSE(guard::_try_trash(entry("fds.txt").string()).has_value());
  ::close(leaky);
  const auto log = program_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1], "fds 0 1 2");
  // The hook was the only entry, so the list that reaches the program is empty.
  EXPECT_EQ(log[2], "LD_PRELOAD=");
  // The rest of the environment is passed on unchanged; only the preload list is edited.
  EXPECT_EQ(log[3], "MARKER=passed on");
}

TEST_F(Routing, PathThatIsNotTextGetsNoReportLine) {
  install_trash_program("move");
  // A lone 0xE9 is é in Latin-1 but not valid UTF-8. File names on Linux are plain bytes, so such
  // an entry can exist and has to be deletable.
  const fs::path p = entry("caf\xe9.txt");
  EXPECT_FALSE(guard::_try_trash(p.string()).has_value());
  EXPECT_TRUE(lexists(s_ / "store/caf\xe9.txt"));
  // The report file is opened, and so created, before the line fails.
  EXPECT_TRUE(fs::exists(report()));
  EXPECT_EQ(read_file(report()), "");
}

// ---- The process object ----------------------------------------------------------------------

TEST(RoutingProcess, ExitStatusSignalsAndSearchPath) {
  // A normal end gives the exit status, a signal its negated number: SIGTERM is 15, hence -15.
  // "sh" and "true" have no slash and are looked up on the search path.
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf out; printf err >&2; exit 7"}, 7, "out", "err"},
      {{"/bin/sh", "-c", "kill -9 $$"}, -9, "", ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, -15, "", ""},
      {{"true"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    guard::Child child;
    guard::ChildResult r;
    ASSERT_FALSE(child.start(c.argv, {"PATH=/usr/bin:/bin"}));
    ASSERT_FALSE(child.wait(std::chrono::seconds(30), r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Once wait has returned the status the object no longer owns a process, so its destructor has
    // nothing left to stop.
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(RoutingProcess, StartFailuresAreTheSystemsErrors) {
  Scratch s;
  // The content would run; the missing execute permission alone makes this EACCES. The "garbage"
  // file is the reverse: permitted, but in no format the kernel knows.
  write_file(s / "plain", "#!/bin/sh\nexit 0\n", fs::perms(0644));
  write_file(s / "garbage", "not a program", fs::perms(0755));
  struct Case {
    std::string program;
    int errnum;
  };
  const Case cases[] = {
      {(s / "missing").string(), ENOENT},
      {"no-such-program-anywhere", ENOENT},
      {(s / "plain").string(), EACCES},
      {(s / "garbage").string(), ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    guard::Child child;
    // The failure of exec comes back from start itself, not later as an exit status such as the
    // shell's 127.
    EXPECT_EQ(child.start({c.program}, {"PATH=/usr/bin:/bin"}).value(), c.errnum);
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(RoutingProcess, EnvironmentIsExactlyTheOneGiven) {
  guard::Child child;
  guard::ChildResult r;
  // The program is named by its full path because the environment given holds no PATH.
  ASSERT_FALSE(child.start({"/usr/bin/env"}, {"ONLY=this"}));
  ASSERT_FALSE(child.wait(std::chrono::seconds(30), r));
  EXPECT_EQ(r.out, "ONLY=this\n");
}

TEST(RoutingProcess, DestructorAndTimeOutStopTheChild) {
  pid_t pid = -1;
  {
    guard::Child child;
    ASSERT_FALSE(child.start({"/bin/sleep", "60"}, {}));
    pid = child.pid();
    ASSERT_GT(pid, 0);
    // Shows that the process was alive, so that its absence after the block can be put down to the
    // destructor.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // The destructor has to reap the child as well as kill it, since a zombie would still answer
  // signal 0.
  EXPECT_EQ(::kill(pid, 0), -1) << "the destroyed child still runs";

  guard::Child child;
  guard::ChildResult r;
  // exec replaces the shell by sleep under the same process id, so no grandchild is left behind
  // when that process is killed.
  ASSERT_FALSE(child.start({"/bin/sh", "-c", "echo started; exec sleep 60"}, {}));
  pid = child.pid();
  EXPECT_EQ(child.wait(std::chrono::milliseconds(500), r), std::errc::timed_out);
  // What was captured before the time-out is handed back along with the error.
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(::kill(pid, 0), -1) << "the timed-out child still runs";
}

TEST(RoutingProcess, GrandchildHoldingThePipesDoesNotHoldTheWait) {
  guard::Child child;
  guard::ChildResult r;
  // The background sleep keeps both pipes open after its parent has ended.
  ASSERT_FALSE(child.start({"/bin/sh", "-c", "sleep 5 & echo done; exit 0"}, {}));
  // The background sleep lasts 5 seconds and the limit is 3, so a wait that insisted on the end of
  // both pipes would time out here.
  EXPECT_FALSE(child.wait(std::chrono::seconds(3), r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RoutingProcess, MovedChildIsOwnedOnce) {
  guard::Child a;
  ASSERT_FALSE(a.start({"/bin/sleep", "60"}, {}));
  const pid_t pid = a.pid();
  guard::Child b(std::move(a));
  // The source gives up the process id, so its destruction cannot kill the child that b now owns.
  EXPECT_EQ(a.pid(), -1);
  EXPECT_EQ(b.pid(), pid);
  guard::Child c;
  c = std::move(b);
  EXPECT_EQ(c.pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  // Assigning an empty object ends the process held until then, just as the destructor would.
  c = guard::Child();
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Ignoring SIGCHLD (or SA_NOCLDWAIT) has the kernel reap every child at once, its status
// with it; a program may also inherit the setting across exec. The child's status must still
// come back, and afterwards the program's setting is back and its own children that ended
// meanwhile are gone, as they would have been. A handler of the program's own keeps running.
volatile sig_atomic_t handled = 0;
// Only a volatile sig_atomic_t may be written portably from a signal handler. The sum is written
// out because C++20 deprecates ++ on volatile objects.
void counting_handler(int) { handled = handled + 1; }

TEST(RoutingProcess, StatusSurvivesAProgramThatReapsItsChildren) {
  // Both settings make the kernel discard the status of ended children; the second also has a
  // handler, which must go on being called.
  struct Case {
    const char* what;
    void (*handler)(int);
    int flags;
  };
  const Case cases[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", counting_handler, SA_NOCLDWAIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction set {}, old{}, after{};
    set.sa_handler = c.handler;
    set.sa_flags = c.flags;
    sigemptyset(&set.sa_mask);
    ASSERT_EQ(::sigaction(SIGCHLD, &set, &old), 0);
    // Cleared before any child starts, so that only signals from this case are counted.
    handled = 0;

    guard::Child child;
    guard::ChildResult r;
    ASSERT_FALSE(child.start({"/bin/sh", "-c", "sleep 0.2; exit 7"}, {}));
    // It ends almost at once while the guard's child sleeps 0.2 seconds, so its end falls in the
    // time when the guard needs statuses to be kept.
    const pid_t own = ::fork();  // one of the program's own, ending while the guard's runs
    // _exit skips the exit handlers and stream buffers copied by fork, which would otherwise run
    // and be written twice.
    if (own == 0) ::_exit(0);
    ASSERT_GT(own, 0);
    EXPECT_FALSE(child.wait(std::chrono::seconds(30), r));
    // Had the kernel reaped the child by itself, there would be no status left to collect.
    EXPECT_EQ(r.status, 7);

    // With no new action given, sigaction only reports the current one.
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, c.handler);
    // Just this flag is compared, since the system may add bits of its own to the flags it
    // returns.
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT);
    errno = 0;
    // A zombie would make waitpid return its process id, and a child still running would give 0;
    // -1 with ECHILD means there is nothing left to collect.
    EXPECT_EQ(::waitpid(own, nullptr, WNOHANG), -1) << "the program's own child was left a zombie";
    EXPECT_EQ(errno, ECHILD);
    if (c.handler == counting_handler) {
      EXPECT_GT(handled, 0) << "the program's handler missed its children";
    }
    ::sigaction(SIGCHLD, &old, nullptr);
  }
}

}  // namespace
