// Child processes on Windows, with a real child (child_probe_windows.cpp) under the real
// system: arguments arrive as given, the environment is exactly the one given, both outputs
// are captured apart and capped, the exit status comes back, and the time-out kills.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "guard/process.h"

namespace {

using namespace std::chrono_literals;

guard::ChildResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       std::chrono::milliseconds timeout = 60s, std::error_code* wait_ec = nullptr) {
  std::vector<std::string> argv{GUARD_CHILD_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  guard::Child child;
  const std::error_code ec = child.start(argv, env);
  EXPECT_FALSE(ec) << ec.message();
  guard::ChildResult r;
  const std::error_code w = child.wait(timeout, r);
  if (wait_ec)
    *wait_ec = w;
  else
    EXPECT_FALSE(w) << w.message();
  return r;
}

TEST(ChildWindows, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args{"plain",
                                      "with space",
                                      "tab\there",
                                      "quote\"inside",
                                      "trailing\\",
                                      "back\\\\slashes\\\"quote",
                                      "",
                                      "纹理 é 📂",
                                      "C:\\Program Files\\x\\"};
  std::vector<std::string> argv{"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run(argv);
  std::string expected;
  for (const auto& a : args) expected += a + "\r\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST(ChildWindows, EnvironmentIsExactlyTheOneGiven) {
  EXPECT_EQ(run({"env", "GIVEN"}, {"GIVEN=纹理 value", "OTHER=1"}).err, "纹理 value");
  // This process's own variables do not leak into the child.
  EXPECT_EQ(run({"env", "PATH"}, {"GIVEN=1"}).err, "<unset>");
}

TEST(ChildWindows, StatusAndCappedOutputsComeBack) {
  EXPECT_EQ(run({"exit", "7"}).status, 7);
  // More than a pipe holds on both streams at once: neither blocks, each is capped.
  const auto r = run({"flood", std::to_string(3 * guard::Child::CAPTURE_LIMIT)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), guard::Child::CAPTURE_LIMIT);
  EXPECT_EQ(r.err.size(), guard::Child::CAPTURE_LIMIT);
}

TEST(ChildWindows, TimeOutKillsTheChild) {
  std::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  run({"sleep", "60000"}, {}, 500ms, &ec);
  EXPECT_EQ(ec, std::make_error_code(std::errc::timed_out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ChildWindows, MissingProgramIsENOENT) {
  guard::Child child;
  EXPECT_EQ(child.start({"C:\\no\\such\\program.exe"}, {}).value(), ENOENT);
  EXPECT_EQ(child.start({"no-such-program-anywhere"}, {}).value(), ENOENT);
  EXPECT_EQ(child.pid(), -1);
}

}  // namespace
