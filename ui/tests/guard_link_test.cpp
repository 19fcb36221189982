// The window program carries the deletion guard's hook itself, so inside a supervised agent
// session it is guarded even where nothing is preloaded. Activation shows through its chaining
// to a shadowed hook of the same file name further along the loader's search list, whose
// start-up code announces itself; it runs before main, so no display is needed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string err;
};

Result run_without_display(const std::string& env) {
  char tmpl[] = "/tmp/ui_guard_link_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + env +
                          " '" DDS_CONVERTER_EXE "' </dev/null >/dev/null 2>'" + (dir / "err").string() + "'";
  Result r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::ifstream f(dir / "err");
  r.err.assign(std::istreambuf_iterator<char>(f), {});
  fs::remove_all(dir);
  return r;
}

TEST(UiGuardLink, GuardActivatesInsideASessionOnly) {
  char tmpl[] = "/tmp/ui_guard_shadow_XXXXXX";
  const fs::path shadow = ::mkdtemp(tmpl);
  fs::copy_file(GUARD_SHADOW_HOOK, shadow / "libsafe_delete.so");
  const std::string search =
      "LD_LIBRARY_PATH='" + fs::path(GUARD_HOOK_LIB).parent_path().string() + ":" + shadow.string() + "'";

  const Result in_session = run_without_display(search + " VORNIKA_SESSION_ID=s1");
  EXPECT_EQ(in_session.status, 1);
  EXPECT_EQ(in_session.err.rfind("shadow hook loaded\n", 0), 0u) << in_session.err;
  EXPECT_NE(in_session.err.find("needs a graphical display"), std::string::npos);

  const Result outside = run_without_display(search + " VORNIKA_SESSION_ID= PELLORA_SESSION_ID=");
  EXPECT_EQ(outside.err.find("shadow hook loaded"), std::string::npos) << "without a session id the hook does nothing";
  fs::remove_all(shadow);
}

}  // namespace
