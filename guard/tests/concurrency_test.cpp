// Many threads in several processes deleting same-named files into one trash at once, all
// through the preloaded hook: nothing may be lost, and no two report lines may mix.
#include <gtest/gtest.h>

#include <map>
#include <cstdio>
#include <set>

#include "guard/tests/guard_fixture.h"

namespace {

using namespace guard_test;

TEST(ConcurrencyTrash, ThreadsAndProcessesLoseNothing) {
  SKIP_IF_PRELOAD_IMPOSSIBLE();
  constexpr int PROCESSES = 4, THREADS = 8, FILES = 25;
  Scratch s;
  fs::create_directories(s / "tmp");
  fs::create_directories(s / "bin");
  fs::create_directories(s / "work");
  const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                                  {"HOME", s.home().string()},
                                                  {"XDG_DATA_HOME", s.data_home().string()},
                                                  {"TMPDIR", (s / "tmp").string()},
                                                  {"VORNIKA_SESSION_ID", "session-1"},
                                                  {"VORNIKA_SAFE_DELETE_REPORT_PATH", (s / "report.jsonl").string()},
                                                  {"BRISKEL_TRASH_DIR", (s / "bin").string()},
                                                  {"LD_PRELOAD", GUARD_HOOK_LIB}};
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);

  // Every process makes its own entries (each file holds its own path), then all of its
  // threads unlink them at once; the processes run side by side.
  const std::string plan = (s / "work").string() + "," + std::to_string(THREADS) + "," + std::to_string(FILES);
  std::vector<guard::Child> children(PROCESSES);
  for (auto& c : children) ASSERT_FALSE(c.start({GUARD_PROBE, "stress", plan}, envv));
  std::set<std::string> failed;
  int removed = 0;
  for (auto& c : children) {
    guard::ChildResult r;
    ASSERT_FALSE(c.wait(std::chrono::seconds(120), r));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& l : lines_of(r.out)) {
      if (l.starts_with("failed ")) {
        const std::size_t space = l.rfind(' ');
        failed.insert(l.substr(7, space - 7));
        // The only way to lose a race: another deletion took the trash name first.
        EXPECT_EQ(l.substr(space + 1), "EEXIST") << l;
      } else {
        int ok = -1, bad = -1;
        ASSERT_EQ(std::sscanf(l.c_str() + l.find(" -> "), " -> %d removed, %d failed", &ok, &bad), 2) << l;
        removed += ok;
      }
    }
  }
  const int total = PROCESSES * THREADS * FILES;
  EXPECT_EQ(removed + static_cast<int>(failed.size()), total);

  // What failed is still where it was; everything else is gone from there.
  std::set<std::string> left;
  for (const std::string& d : names_in(s / "work")) {
    const fs::path p = s / "work" / d / "same.txt";
    if (lexists(p)) left.insert(p.string());
  }
  EXPECT_EQ(left, failed);

  // Each trashed entry under its own name, with its own info file naming where it was.
  std::set<std::string> in_trash;
  const auto names = names_in(s.trash_files());
  for (const std::string& n : names) {
    const std::string original = read_file(s.trash_files() / n);
    EXPECT_TRUE(in_trash.insert(original).second) << "trashed twice: " << original;
    const std::string info = read_file(s.trash_info() / (n + ".trashinfo"));
    EXPECT_NE(info.find("\nPath=" + original + "\n"), std::string::npos) << n << ": " << info;
  }
  EXPECT_EQ(names_in(s.trash_info()).size(), names.size());
  EXPECT_EQ(static_cast<int>(in_trash.size()), removed);
  for (const std::string& f : failed) EXPECT_EQ(in_trash.count(f), 0u) << f;

  // One whole line per trashed entry.
  std::set<std::string> reported;
  const auto lines = lines_of(read_file(s / "report.jsonl"));
  for (const std::string& l : lines) {
    const auto line = parse_report_line(l);
    ASSERT_TRUE(line.has_value()) << "mixed or broken line: " << l;
    reported.insert(line->path_json);
  }
  EXPECT_EQ(static_cast<int>(lines.size()), removed);
  EXPECT_EQ(reported, in_trash);
}

}  // namespace
