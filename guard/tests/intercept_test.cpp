// The whole hook at work: the probe program run with libsafe_delete.so preloaded (or linked)
// and the session variables set, its own HOME and data home, then the trash, the report and
// what is left in place checked afterwards.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "guard/tests/guard_fixture.h"

namespace {

using namespace guard_test;

// Ground shared by the tests below. Each test builds its entries under work() or tmp(), takes a
// copy of session_env() and changes what its case needs, then hands probe() a list of operations
// to run in a child process. The checks come after the child has ended, on its output, the trash
// folders, the report and what still lies in place. The hook reaches only the children, through
// their environment or their linking, so the test's own file calls stay unguarded.
class Intercept : public ::testing::Test {
 protected:
  // bin is created empty, so no outside trash program is found until a test copies one in under
  // the name for this machine.
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(s_ / "bin");
    fs::create_directories(work());
  }

  // Entries here are guarded, because Scratch picks a root outside the temporary roots. Those
  // under tmp() are exempt, because the child gets that directory as its TMPDIR.
  fs::path work() const { return s_ / "work"; }
  fs::path tmp() const { return s_ / "tmp"; }
  fs::path report() const { return s_ / "report.jsonl"; }

  // A session: the guard is on, the trash program missing, the bulk guard off.
  std::map<std::string, std::string> session_env() const {
    // run() passes exactly this map and nothing from the test's own environment, so a variable
    // left out here is unset in the child. The map is returned by value, and a test may change its
    // copy freely.
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", s_.home().string()},
            {"XDG_DATA_HOME", s_.data_home().string()},
            {"TMPDIR", tmp().string()},
            {"VORNIKA_SESSION_ID", "session-1"},
            {"VORNIKA_SAFE_DELETE_REPORT_PATH", report().string()},
            {"BRISKEL_TRASH_DIR", (s_ / "bin").string()},
            {"LD_PRELOAD", GUARD_HOOK_LIB}};
  }

  // ops is a flat list of operation and argument in turn, so an operation that needs no argument
  // still takes a placeholder such as "-" or "". A child that cannot be started or waited for
  // comes back with status -1000 and the reason in err.
  Outcome probe(const std::vector<std::string>& ops, const std::map<std::string, std::string>& env,
                const char* program = GUARD_PROBE) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), ops.begin(), ops.end());
    return run(argv, env);
  }

  // Parent directories are made on the way, so file("full/x") is also the short way to a directory
  // that is not empty.
  fs::path file(const std::string& rel, const std::string& text = "data") {
    write_file(work() / rel, text);
    return work() / rel;
  }
  fs::path dir(const std::string& rel) {
    fs::create_directories(work() / rel);
    return work() / rel;
  }

  // The paths come back as written in the report, still JSON-escaped, so they compare directly
  // only with paths that need no escaping. A line that does not parse fails the test and is left
  // out; a report that does not exist gives an empty list. EXPECT is used because ASSERT cannot
  // stand in a function that returns a value.
  std::vector<std::string> report_paths() const {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(read_file(report()))) {
      const auto line = parse_report_line(l);
      EXPECT_TRUE(line.has_value()) << l;
      if (line) out.push_back(line->path_json);
    }
    return out;
  }

  // Built anew for each test and removed with the fixture, so trash and report start empty in
  // every test but add up over the cases inside one.
  Scratch s_;
};

// Where an entry ended: moved into the trash, deleted for good, or left in place.
enum class Fate { trashed, gone, stays };

// All rows run in one child, in table order, and the order matters: "cd" sets the directory for
// the relative rows after it, and the temporary root goes only after the exempt entries inside it
// have been dealt with.
TEST_F(Intercept, EveryOperationTrashesOrPassesOn) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  file("f_unlink.txt");
  file("f_remove.txt");
  dir("d_remove");
  dir("d_rmdir");
  file("f_unlinkat.txt");
  dir("d_unlinkat");
  file("tree/a/b.txt");
  file("tree/c.txt");
  file("f_remove_all_ec.txt");
  file("target_dir/x.txt");
  fs::create_directory_symlink(work() / "target_dir", work() / "link_to_dir");
  file("f_fs_remove.txt");
  dir("d_fs_remove");
  file("f_fs_remove_ec.txt");
  file("target_file.txt");
  fs::create_symlink(work() / "target_file.txt", work() / "link_to_file");
  dir("dir_for_unlink");
  // A directory with something in it must not be trashed by rmdir or remove. The call has to fail
  // with ENOTEMPTY as it would without the guard.
  file("full/x");
  file("full_fs/x");
  file("full_ec/x");
  file("plain.txt");
  file("lib/site-packages/~kgname/old_mod.txt");
  file("lib/site-packages/accesstest_deleteme_x7");
  file("lib/site-packages/pkgname/mod.txt");
  file("fdwork/f.txt");
  dir("fdwork/sub");
  file("rel/r.txt");
  // This file is there for its directory: rel2/sub must exist for "../rel2/sub/../r2.txt" to be a
  // path that can be walked.
  file("rel2/sub/keep");
  file("rel2/r2.txt");
  file("deep/inner/keep");
  file("deep/d3.txt");
  // A second d3.txt, where the text of "deep_link/../d3.txt" would lead if the link were ignored.
  file("d3.txt");
  fs::create_directory_symlink(work() / "deep/inner", work() / "deep_link");
  file("at_exit.txt");
  write_file(tmp() / "x.o", "o");
  write_file(tmp() / "tmptree/y.o", "o");
  fs::create_directories(tmp() / "emptyd");
  const std::string w = work().string() + "/";
  const std::string t = tmp().string() + "/";

  // result is the text the probe prints after the arrow. entry is the real place of what is
  // checked afterwards, kept apart from arg because arg may be relative or lead through a link; an
  // empty entry means there is nothing to look for. Trashed entries are looked up by their last
  // name alone, so a new row needs a name that no other row uses.
  struct Case {
    std::string op;
    std::string arg;
    std::string result;
    fs::path entry;
    Fate fate;
  };
  // operation | argument -> what the caller saw | entry | where it ended
  const std::vector<Case> cases = {
      {"unlink", w + "f_unlink.txt", "0", w + "f_unlink.txt", Fate::trashed},
      {"remove", w + "f_remove.txt", "0", w + "f_remove.txt", Fate::trashed},
      {"remove", w + "d_remove", "0", w + "d_remove", Fate::trashed},
      {"rmdir", w + "d_rmdir", "0", w + "d_rmdir", Fate::trashed},
      {"unlinkat", w + "f_unlinkat.txt", "0", w + "f_unlinkat.txt", Fate::trashed},
      {"unlinkat_dir", w + "d_unlinkat", "0", w + "d_unlinkat", Fate::trashed},
      {"remove_all", w + "tree", "1", w + "tree", Fate::trashed},
      {"remove_all_ec", w + "f_remove_all_ec.txt", "1", w + "f_remove_all_ec.txt", Fate::trashed},
      {"remove_all", w + "link_to_dir", "1", w + "link_to_dir", Fate::trashed},
      {"fs_remove", w + "f_fs_remove.txt", "1", w + "f_fs_remove.txt", Fate::trashed},
      {"fs_remove", w + "d_fs_remove", "1", w + "d_fs_remove", Fate::trashed},
      {"fs_remove_ec", w + "f_fs_remove_ec.txt", "1", w + "f_fs_remove_ec.txt", Fate::trashed},
      {"unlink", w + "link_to_file", "0", w + "link_to_file", Fate::trashed},
      {"unlink", w + "lib/site-packages/pkgname/mod.txt", "0", w + "lib/site-packages/pkgname/mod.txt", Fate::trashed},
      // Direct routes: the system's own results.
      {"unlink", w + "dir_for_unlink", "-1 EISDIR", w + "dir_for_unlink", Fate::stays},
      {"rmdir", w + "full", "-1 ENOTEMPTY", w + "full", Fate::stays},
      {"remove", w + "full", "-1 ENOTEMPTY", w + "full", Fate::stays},
      {"rmdir", w + "plain.txt", "-1 ENOTDIR", w + "plain.txt", Fate::stays},
      {"unlinkat_dir", w + "plain.txt", "-1 ENOTDIR", w + "plain.txt", Fate::stays},
      {"fs_remove", w + "full_fs", "throw ENOTEMPTY", w + "full_fs", Fate::stays},
      {"fs_remove_ec", w + "full_ec", "0 ENOTEMPTY", w + "full_ec", Fate::stays},
      {"unlink", w + "missing", "-1 ENOENT", "", Fate::stays},
      {"remove", w + "missing", "-1 ENOENT", "", Fate::stays},
      {"rmdir", w + "missing", "-1 ENOENT", "", Fate::stays},
      {"unlinkat", w + "missing", "-1 ENOENT", "", Fate::stays},
      {"fs_remove", w + "missing", "0", "", Fate::stays},
      {"fs_remove_ec", w + "missing", "0", "", Fate::stays},
      {"remove_all", w + "missing", "0", "", Fate::stays},
      {"remove_all_ec", w + "missing", "0", "", Fate::stays},
      {"unlink", "", "-1 ENOENT", "", Fate::stays},
      // Exempt: deleted for good.
      {"unlink", t + "x.o", "0", t + "x.o", Fate::gone},
      {"remove_all", t + "tmptree", "2", t + "tmptree", Fate::gone},
      {"rmdir", t + "emptyd", "0", t + "emptyd", Fate::gone},
      {"unlink", w + "lib/site-packages/~kgname/old_mod.txt", "0", w + "lib/site-packages/~kgname/old_mod.txt",
       Fate::gone},
      {"remove", w + "lib/site-packages/accesstest_deleteme_x7", "0", w + "lib/site-packages/accesstest_deleteme_x7",
       Fate::gone},
      // Descriptor-relative calls, as tree removals make them, are deletions like the others.
      {"unlinkat_fd", w + "fdwork/f.txt", "0", w + "fdwork/f.txt", Fate::trashed},
      {"rmdirat_fd", w + "fdwork/sub", "0", w + "fdwork/sub", Fate::trashed},
      // A relative path reaches the routing in absolute form.
      {"cd", w + "rel", "0", "", Fate::stays},
      {"unlink", "r.txt", "0", w + "rel/r.txt", Fate::trashed},
      // ".." with no link on the way is the parent that the text names; after a link, it is
      // the parent of the link's target, as the kernel walks it (w + "d3.txt" stays).
      {"unlink", "../rel2/sub/../r2.txt", "0", w + "rel2/r2.txt", Fate::trashed},
      {"unlink", w + "deep_link/../d3.txt", "0", w + "deep/d3.txt", Fate::trashed},
      // The temporary root itself is not exempt.
      {"remove_all", tmp().string(), "1", tmp(), Fate::trashed},
      {"atexit_unlink", w + "at_exit.txt", "registered", "", Fate::stays},
  };
  // The expected output is built from the same rows as the operations, so a row added to the table
  // is run and checked without further changes.
  std::vector<std::string> ops;
  std::string expected_out;
  for (const Case& c : cases) {
    ops.push_back(c.op);
    ops.push_back(c.arg);
    expected_out += c.op + " " + c.arg + " -> " + c.result + "\n";
  }
  // The exit handler prints its result after the table is done, so this operation has two lines:
  // "registered" in its turn and this one at the very end.
  expected_out += "atexit_unlink " + w + "at_exit.txt -> 0\n";
  const Outcome r = probe(ops, session_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_out);

  std::set<std::string> trashed;
  // Two lookups tell the three fates apart: trashed is absent in place and present in the trash,
  // gone is absent from both, stays is present in place only.
  for (const Case& c : cases) {
    if (c.entry.empty()) continue;
    SCOPED_TRACE(c.op + " " + c.entry.string());
    EXPECT_EQ(lexists(c.entry), c.fate == Fate::stays);
    EXPECT_EQ(lexists(s_.trash_files() / c.entry.filename()), c.fate == Fate::trashed);
    if (c.fate == Fate::trashed) trashed.insert(c.entry.string());
  }
  // Its row has no entry, since at that point the deletion was only registered, so it is added by
  // hand. It shows that the guard still works while the process is exiting.
  trashed.insert(w + "at_exit.txt");
  EXPECT_TRUE(lexists(s_.trash_files() / "at_exit.txt"));
  // Links are trashed as themselves; what they point to stays.
  EXPECT_TRUE(fs::is_symlink(s_.trash_files() / "link_to_dir"));
  EXPECT_TRUE(lexists(work() / "target_dir/x.txt"));
  EXPECT_TRUE(lexists(work() / "target_file.txt"));
  // Both d3.txt files exist, so the call would return 0 whichever one it took. Only looking at
  // what is left shows that the right one went.
  EXPECT_TRUE(lexists(work() / "d3.txt"));
  // A tree moves as one entry, with its contents inside it. That is why remove_all returned 1
  // here, although tree holds a, b.txt and c.txt, while the exempt tmptree was really deleted and
  // counted 2: the directory and y.o.
  EXPECT_TRUE(lexists(s_.trash_files() / "tree/a/b.txt"));
  // The caller passed only "r.txt" after the "cd"; the info file must hold the full path, or the
  // entry could not be put back.
  EXPECT_THAT(read_file(s_.trash_info() / "r.txt.trashinfo"), testing::HasSubstr("\nPath=" + w + "rel/r.txt\n"));

  const std::vector<std::string> reported = report_paths();
  EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()), trashed);
  // The sets above would hide an entry reported twice; the count does not.
  EXPECT_EQ(reported.size(), trashed.size());
}

// The probe gets the raw names, and the report must hold their escaped form. A name with a tab,
// for example, is written with a backslash and a t, while UTF-8 text passes through as it is.
TEST_F(Intercept, ReportLinesEscapeWhatJsonNeeds) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  const std::string w = work().string();
  struct Case {
    std::string name;
    std::string json;
  };
  // file name -> how the report line writes it
  const Case cases[] = {
      {"say \"hi\".txt", R"(say \"hi\".txt)"},       {"back\\slash.txt", R"(back\\slash.txt)"},
      {"tab\there.txt", R"(tab\there.txt)"},         {"line\nbreak.txt", R"(line\nbreak.txt)"},
      {"ctl\x01\x1f.txt", R"(ctl\u0001\u001f.txt)"}, {"报告 2024.txt", "报告 2024.txt"},
  };
  std::vector<std::string> ops;
  for (const Case& c : cases) {
    file(c.name);
    ops.push_back("unlink");
    ops.push_back(w + "/" + c.name);
  }
  const Outcome r = probe(ops, session_env());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(read_file(report()));
  // A line break written raw would split its line and change this count. The loop below also
  // relies on it, as it uses the same index for lines and cases.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // One process deletes the files one after the other, so line i belongs to case i.
    const auto line = parse_report_line(lines[i]);
    ASSERT_TRUE(line.has_value()) << lines[i];
    EXPECT_EQ(line->path_json, w + "/" + cases[i].json);
    EXPECT_FALSE(lexists(work() / cases[i].name));
  }
}

TEST_F(Intercept, OnlyANonEmptySessionIdActivates) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  // With the hook's own directory first in LD_LIBRARY_PATH and the shadow directory second, the
  // library of the same name in the second is the one the hook hides and has to chain to.
  const fs::path shim = fs::path(GUARD_HOOK_LIB).parent_path();
  fs::create_directories(s_ / "shadow");
  fs::copy_file(GUARD_SHADOW_HOOK, s_ / "shadow/libsafe_delete.so");
  struct Case {
    std::optional<std::string> own, other;
    bool active;
  };
  // VORNIKA_SESSION_ID | PELLORA_SESSION_ID -> guard on
  const Case cases[] = {
      {"v-1", std::nullopt, true},         {"", "p-1", true}, {std::nullopt, "p-1", true}, {"v-1", "p-1", true},
      {std::nullopt, std::nullopt, false}, {"", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own.value_or("(unset)") + " / " + c.other.value_or("(unset)"));
    auto env = session_env();
    // Erased first and set only when the case has a value, because an unset variable and an empty
    // one are separate cases here.
    env.erase("VORNIKA_SESSION_ID");
    if (c.own) env["VORNIKA_SESSION_ID"] = *c.own;
    if (c.other) env["PELLORA_SESSION_ID"] = *c.other;
    env["LD_LIBRARY_PATH"] = shim.string() + ":" + (s_ / "shadow").string();
    // The cases share one trash, so each needs a file name of its own; otherwise an earlier case's
    // entry would answer for a later one.
    const fs::path p = file("f" + std::to_string(n++) + ".txt");
    const Outcome r = probe({"unlink", p.string()}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "unlink " + p.string() + " -> 0\n");
    // Without a session the shadowed hook is not loaded either.
    EXPECT_EQ(r.err, c.active ? "shadow hook loaded\n" : "");
    // The file is gone from its place either way and the call returns 0 either way. Only the trash
    // shows whether the guard was on.
    EXPECT_FALSE(lexists(p));
    EXPECT_EQ(lexists(s_.trash_files() / p.filename()), c.active);
  }
  // One line for each of the four active cases; the two without a session identifier add none.
  EXPECT_EQ(report_paths().size(), 4u);
}

// Two ways for the chained library to fail, with opposite outcomes: a missing dependency is
// reported and the guard goes on, while a file that is no library at all leaves the guard off.
TEST_F(Intercept, ShadowedHookFailures) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  const fs::path shim = fs::path(GUARD_HOOK_LIB).parent_path();
  fs::create_directories(s_ / "needy");
  fs::copy_file(GUARD_SHADOW_NEEDY, s_ / "needy/libsafe_delete.so");
  write_file(s_ / "broken/libsafe_delete.so", "not a library");

  // A shadowed hook that needs a missing library: the loader's message, and the guard is on.
  auto env = session_env();
  env["LD_LIBRARY_PATH"] = shim.string() + ":" + (s_ / "needy").string();
  const fs::path a = file("a.txt");
  Outcome r = probe({"unlink", a.string()}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "libguard_shadow_dep.so: cannot open shared object file: No such file or directory\n");
  EXPECT_TRUE(lexists(s_.trash_files() / "a.txt"));

  // One that cannot be loaded at all ends the activation before anything is replaced.
  env["LD_LIBRARY_PATH"] = shim.string() + ":" + (s_ / "broken").string();
  const fs::path b = file("b.txt");
  r = probe({"unlink", b.string()}, env);
  EXPECT_EQ(r.status, 0);
  // Only the start is compared, up to the path of the file at fault; the rest is the loader's own
  // wording.
  EXPECT_THAT(r.err, testing::StartsWith("[safe-delete] the deletion guard is not active: " +
                                         (s_ / "broken/libsafe_delete.so").string() + ": "));
  // With the guard off the unlink is the system's own: the program goes on undisturbed, and the
  // file is deleted for good instead of reaching the trash.
  EXPECT_FALSE(lexists(b));
  EXPECT_FALSE(lexists(s_.trash_files() / "b.txt"));
}

TEST_F(Intercept, BulkGuardVetoStopsTheProcess) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  if (node_bin().empty()) GTEST_SKIP() << "no node on this machine";
  const fs::path script = node_script(s_, "veto", R"(
    process.stderr.write('  too many deletions \n'); process.exit(2);)");
  auto env = session_env();
  // These settings switch on the bulk guard, which session_env() leaves off, with the script above
  // as the program that decides.
  env["VORNIKA_SAFE_DELETE_BULK_STATE_DIR"] = (s_ / "state").string();
  env["VORNIKA_TOOL_CALL_ID"] = "call-7";
  env["VORNIKA_SAFE_DELETE_BULK_GUARD"] = script.string();
  env["VORNIKA_NODE_BIN"] = node_bin();
  const fs::path a = file("a.txt");
  const fs::path tree = dir("tree/sub");
  const fs::path exempt = tmp() / "scratch.o";
  write_file(exempt, "o");
  // The exempt deletion never asks; the first guarded one ends the process.
  // What the program printed before the veto, still in its buffer, reaches its output.
  const Outcome r = probe(
      {"buffered", "", "unlink", exempt.string(), "remove_all", (work() / "tree").string(), "unlink", a.string()}, env);
  // The script's exit status 2 does not become the program's, which ends with 1. Its message
  // arrives with the blanks around it trimmed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "too many deletions\n");
  // Only the exempt unlink has a result line. The remove_all never returned to the probe, and the
  // last unlink was never reached.
  EXPECT_EQ(r.out, "unlink " + exempt.string() + " -> 0\n");
  EXPECT_TRUE(lexists(tree));
  EXPECT_TRUE(lexists(a));
  // names_in() is also empty when the folder does not exist, so this holds whether or not the
  // trash was set up before the veto.
  EXPECT_EQ(names_in(s_.trash_files()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(Intercept, TrashProgramTakesEntriesThroughTheHook) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  // The name is worked out for the machine the test runs on, so the copy is found on any
  // architecture.
  const fs::path program = s_ / "bin" / guard::_trash_bin_name(guard::_this_host().system, guard::_this_host().machine);
  fs::copy_file(GUARD_FAKE_TRASH, program);
  fs::create_directories(s_ / "store");
  auto env = session_env();
  // This mode logs the program's open descriptors and its LD_PRELOAD before moving the entry,
  // which lets the test see what the child inherited.
  env["FAKE_TRASH_MODE"] = "fds";
  env["FAKE_TRASH_STORE"] = (s_ / "store").string();
  env["FAKE_TRASH_LOG"] = (s_ / "bin.log").string();
  const fs::path a = file("a.txt");
  const Outcome r = probe({"unlink", a.string()}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(lexists(s_ / "store/a.txt"));
  // The program ran without the hook, so its own rename was not guarded.
  EXPECT_EQ(lines_of(read_file(s_ / "bin.log")),
            (std::vector<std::string>{"run " + a.string(), "fds 0 1 2", "LD_PRELOAD=", "MARKER="}));
  // The hook reports the deletion even though another program did the moving.
  EXPECT_EQ(report_paths(), std::vector<std::string>{a.string()});
}

// Eight operations meet a trash program that always fails. Each must report EIO in its own way and
// leave the entry alone, which is why the same three paths can be used again and again.
TEST_F(Intercept, RoutingFailuresReachTheCaller) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  const fs::path program = s_ / "bin" / guard::_trash_bin_name(guard::_this_host().system, guard::_this_host().machine);
  fs::copy_file(GUARD_FAKE_TRASH, program);
  auto env = session_env();
  env["FAKE_TRASH_MODE"] = "fail_msg";
  env["FAKE_TRASH_LOG"] = (s_ / "bin.log").string();
  const std::string f = file("f.txt").string();
  // Taking the parent gives d with sub inside it, a tree for the remove_all forms. The rmdir below
  // needs the empty directory e instead, since a full one would fail with ENOTEMPTY before the
  // trash program was asked.
  const std::string d = dir("d/sub").parent_path().string();
  const std::string e = dir("empty").string();
  const Outcome r = probe({"unlink", f, "remove", e, "rmdir", e, "remove_all", d, "remove_all_ec", d, "fs_remove", f,
                           "fs_remove_ec", e, "remove_all_what", d},
                          env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The C calls return -1 and set errno, the throwing forms throw, and the error_code forms return
  // their failure values: -1 for remove_all and 0, meaning false, for remove. The last operation
  // prints the whole exception text, which carries the program's trimmed message and the path.
  EXPECT_EQ(r.out, "unlink " + f + " -> -1 EIO\nremove " + e + " -> -1 EIO\nrmdir " + e + " -> -1 EIO\n" +
                       "remove_all " + d + " -> throw EIO\nremove_all_ec " + d + " -> -1 EIO\n" + "fs_remove " + f +
                       " -> throw EIO\nfs_remove_ec " + e + " -> 0 EIO\n" + "remove_all_what " + d +
                       " -> filesystem error: [safe-delete] 操作失败: cannot reach the trash: " +
                       "Input/output error [" + d + "]\n");
  EXPECT_TRUE(lexists(f));
  EXPECT_TRUE(lexists(e));
  EXPECT_TRUE(lexists(d + "/sub"));
  // One log line for each operation: every call asked the program exactly once, with no second
  // try.
  EXPECT_EQ(lines_of(read_file(s_ / "bin.log")).size(), 8u);
  EXPECT_FALSE(fs::exists(report()));
}

// The kernel's submission ring would run deletions that no hook sees: inside a session its
// creation is refused as by a kernel without it, and every other call through syscall()
// reaches the system with its arguments. Outside a session the ring is untouched.
TEST_F(Intercept, SubmissionRingRefusedInASession) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  long params[15] = {};
  // Called from the test process, which has no hook, to learn what this kernel does by itself.
  // Some systems refuse the ring, and the case without a session must then expect that same
  // refusal.
  const long own = ::syscall(SYS_io_uring_setup, 1, params);
  const bool kernel_has_ring = own >= 0;
  // errno is turned into its name at once, before another call can overwrite it.
  const char* const kernel_errno = kernel_has_ring ? "" : strerrorname_np(errno);
  if (kernel_has_ring) ::close(static_cast<int>(own));
  struct Case {
    const char* name;
    bool session;
    const char* program;
  };
  const Case cases[] = {
      {"preloaded, session", true, GUARD_PROBE},
      {"linked, session", true, GUARD_PROBE_LINKED},
      {"preloaded, no session", false, GUARD_PROBE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = session_env();
    // The linked program must bring the hook in by itself, so the preload is dropped. The
    // std::string makes this a comparison of text and not of pointers.
    if (std::string(c.program) == GUARD_PROBE_LINKED) env.erase("LD_PRELOAD");
    if (!c.session) env.erase("VORNIKA_SESSION_ID");
    const Outcome r = probe({"ring", "-", "syscall_write", "abc"}, env, c.program);
    EXPECT_EQ(r.status, 0) << r.err;
    // On a kernel that refuses with EPERM, for example, the session cases still expect "-1 ENOSYS"
    // and the last case "-1 EPERM".
    const std::string ring = c.session ? "-1 ENOSYS" : (kernel_has_ring ? "ring" : std::string("-1 ") + kernel_errno);
    // The bytes "abc" come from the raw write and stand right before its result line. Their
    // presence and the count of 3 show that descriptor, buffer and length all passed through
    // unchanged.
    EXPECT_EQ(r.out, "ring - -> " + ring + "\nabcsyscall_write abc -> wrote 3\n");
  }
  // Printed because the run proves less here: without a working ring, no case shows one being
  // created outside a session.
  if (!kernel_has_ring) std::printf("note: this kernel refuses the ring itself (%s)\n", kernel_errno);
}

TEST_F(Intercept, LinkedProgramActivatesOnce) {
  // The same library under another path, which the loader could take for a second library beside
  // the linked one.
  const fs::path copy = s_ / "copy/libsafe_delete.so";
  fs::create_directories(copy.parent_path());
  fs::copy_file(GUARD_HOOK_LIB, copy);
  struct Case {
    const char* name;
    std::optional<std::string> preload;
    bool session;
  };
  // how the hook is present -> one copy loaded, deletions trashed when in a session
  const Case cases[] = {
      {"linked", std::nullopt, true},
      {"linked and preloaded", GUARD_HOOK_LIB, true},
      {"linked and preloaded from a copy", copy.string(), true},
      {"linked, no session", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef GUARD_SANITIZED
    // Only the preloading cases are left out; the linked ones still run under the sanitizer, so
    // the test is not skipped as a whole.
    if (c.preload) continue;  // nothing can be preloaded ahead of the sanitizer runtime
#endif
    auto env = session_env();
    env.erase("LD_PRELOAD");
    if (c.preload) env["LD_PRELOAD"] = *c.preload;
    if (!c.session) env.erase("VORNIKA_SESSION_ID");
    const fs::path a = file("a" + std::to_string(n) + ".txt");
    // The number moves on only here, so the file and the directory of one case share it.
    const fs::path d = dir("d" + std::to_string(n++));
    const Outcome r = probe({"loaded", "-", "unlink", a.string(), "remove_all", d.string()}, env, GUARD_PROBE_LINKED);
    EXPECT_EQ(r.status, 0) << r.err;
    // The directory is empty, so remove_all returns 1 whether it is trashed or deleted, and one
    // expected text serves the cases with and without a session.
    EXPECT_EQ(r.out, "loaded - -> 1\nunlink " + a.string() + " -> 0\nremove_all " + d.string() + " -> 1\n");
    EXPECT_EQ(lexists(s_.trash_files() / a.filename()), c.session);
    EXPECT_EQ(lexists(s_.trash_files() / d.filename()), c.session);
    EXPECT_FALSE(lexists(a));
  }
  // One line per trashed entry: a second activation would not double them, but a second
  // copy answering some calls would leave entries unreported or deleted.
  const auto reported = report_paths();
  // Two entries, a file and a directory, for every session case that ran: 3 cases give 6 lines,
  // and with a sanitizer only the purely linked one counts, giving 2. The condition must match the
  // skip in the loop above.
  EXPECT_EQ(reported.size(),
            2u * static_cast<std::size_t>(std::count_if(std::begin(cases), std::end(cases), [](const Case& c) {
#ifdef GUARD_SANITIZED
              return c.session && !c.preload;
#else
                                        return c.session;
#endif
            })));
}

}  // namespace
