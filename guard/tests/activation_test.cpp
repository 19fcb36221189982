// Activation's pieces in this process: absolute and compare forms, temporary roots, the
// exemptions, the entry's metadata, and the chaining to a shadowed start-up hook. The whole
// activation, run by the loader, is tested through the hook in intercept_test.cpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guard/activate.h"
#include "guard/paths.h"
#include "guard/tests/guard_fixture.h"

namespace {

using namespace guard_test;

TEST(ActivationPaths, AbsoluteFormIsLexical) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // argument -> absolute form (no link resolved)
  const Case cases[] = {
      {"/a/b/c", "/a/b/c"},
      {"/a/./b//c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/", "/"},
      {"//a//b", "/a/b"},
      {"rel.txt", here + "/rel.txt"},
      {"./d/../e", here + "/e"},
      {"/tmp/..cache", "/tmp/..cache"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(guard::_abspath(c.in), c.out);
  }
}

TEST(ActivationPaths, CompareFormResolvesLinksAndKeepsMissingParts) {
  Scratch s;
  fs::create_directories(s / "real/sub");
  fs::create_directory_symlink(s / "real", s / "alias");
  fs::create_symlink("real/sub", s / "rel-alias");
  fs::create_symlink(s / "nowhere", s / "dangling");
  struct Case {
    fs::path in;
    fs::path out;
  };
  const Case cases[] = {
      {s / "alias/sub/f.txt", s / "real/sub/f.txt"},
      {s / "rel-alias", s / "real/sub"},
      {s / "alias/missing/deeper", s / "real/missing/deeper"},
      {s / "alias/../real", s / "real"},  // ".." is taken lexically, before links
      {s / "dangling", s / "nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.string());
    EXPECT_EQ(guard::_path_for_compare(c.in.string()), c.out.string());
  }
}

TEST(ActivationTempRoots, UsableRootsInOrderOnce) {
  Scratch s;
  fs::create_directories(s / "tmp");
  write_file(s / "file", "x");
  fs::create_directory_symlink(s / "tmp", s / "tmp-link");
  EXPECT_FALSE(guard::_is_usable_temp_root("/"));
  EXPECT_FALSE(guard::_is_usable_temp_root("/.."));
  EXPECT_FALSE(guard::_is_usable_temp_root((s / "missing").string()));
  EXPECT_FALSE(guard::_is_usable_temp_root((s / "file").string()));
  EXPECT_FALSE(guard::_is_usable_temp_root(""));
  EXPECT_TRUE(guard::_is_usable_temp_root((s / "tmp-link").string()));

  // The process's own directory first, in compare form; /tmp once even when named twice.
  const std::string tmp = *guard::_path_for_compare("/tmp");
  EXPECT_EQ(guard::_build_os_tmp_dirs((s / "tmp-link").string()),
            (std::vector<std::string>{(s / "tmp").string(), tmp}));
  EXPECT_EQ(guard::_build_os_tmp_dirs("/tmp"), std::vector<std::string>{tmp});
  EXPECT_EQ(guard::_build_os_tmp_dirs("/"), std::vector<std::string>{tmp});
}

TEST(ActivationTempRoots, TempDirectoryLookup) {
  Scratch s;
  fs::create_directories(s / "mine");
  {
    Env t("TMPDIR", (s / "mine").string());
    EXPECT_EQ(guard::_gettempdir(), (s / "mine").string());
  }
  {
    // Unusable candidates are passed over.
    Env t("TMPDIR", (s / "missing").string());
    Env temp("TEMP", (s / "mine/../mine").string());
    EXPECT_EQ(guard::_gettempdir(), (s / "mine").string());
  }
  {
    Env t("TMPDIR", std::nullopt);
    Env temp("TEMP", std::nullopt);
    Env tmp("TMP", std::nullopt);
    EXPECT_EQ(guard::_gettempdir(), "/tmp");
  }
}

TEST(ActivationExempt, UnderTemporaryRoots) {
  Scratch s;
  fs::create_directories(s / "tmp/build");
  fs::create_directories(s / "home");
  write_file(s / "home/file", "x");
  fs::create_symlink(s / "home/file", s / "tmp/link-out");
  fs::create_symlink(s / "tmp/build", s / "home/link-in");
  const std::vector<std::string> roots = {(s / "tmp").string()};
  struct Case {
    fs::path path;
    bool exempt;
  };
  const Case cases[] = {
      {s / "tmp/build/x.o", true},
      {s / "tmp/build", true},
      {s / "tmp/..cache", true},
      {s / "tmp/not/yet/made", true},
      {s / "tmp", false},  // the root itself
      {s / "tmpdata/x", false},
      {s / "home/file", false},
      {s / "tmp/link-out", false},  // its compare form lies outside
      {s / "home/link-in", true},   // its compare form lies inside
      {s / "tmp/../home/file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(guard::_is_under_os_tmp_dir(c.path.string(), roots), c.exempt);
  }
  EXPECT_FALSE(guard::_is_under_os_tmp_dir("", roots));
}

TEST(ActivationExempt, PackageInstallerScratchEntries) {
  struct Case {
    const char* path;
    bool exempt;
  };
  const Case cases[] = {
      {"/opt/app/lib/site-packages/~kgname/mod.txt", true},
      {"/opt/app/lib/site-packages/~kgname", true},
      {"/opt/app/lib/site-packages/accesstest_deleteme_x7", true},
      {"/usr/lib/python3/dist-packages/~old-1.0.dist-info/RECORD", true},
      {"/opt/app/lib/site-packages/pkgname/mod.txt", false},
      {"/opt/app/lib/site-packages", false},
      {"/opt/app/lib/site-packages/pkg/~inner", false},
      {"/opt/app/lib/Site-Packages/~x", false},  // exact outside Windows
      {"/opt/~x/site-packages2/~y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guard::_is_package_installer_temp_dir(c.path), c.exempt);
  }
}

// A directory deeper than PATH_MAX has no record in /proc: its path is climbed for, and a
// climb already made serves the next call only while walking it still leads there.
TEST(ActivationPaths, DescriptorPathPastPathMax) {
  Scratch s;
  constexpr int DEPTH = 1500, MID = 1400, RENAMED = 1200;  // "/ddd" each: 6,000 bytes
  auto open_dir = [](int at, const char* name) { return guard::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY)); };
  guard::Fd cur = open_dir(AT_FDCWD, s.root().c_str()), mid, above_renamed;
  for (int level = 1; level <= DEPTH; ++level) {
    ASSERT_EQ(::mkdirat(cur.get(), "ddd", 0755), 0) << level;
    guard::Fd below = open_dir(cur.get(), "ddd");
    ASSERT_TRUE(below.ok()) << level;
    if (level == RENAMED) above_renamed = std::move(cur);
    cur = std::move(below);
    if (level == MID) mid = guard::Fd(::dup(cur.get()));
  }
  auto chain = [&](int from, int to, const char* name = "/ddd") {
    std::string p;
    for (int level = from; level <= to; ++level) p += name;
    return p;
  };
  const std::string root = s.root().string();
  EXPECT_EQ(guard::_fd_path(cur.get()), root + chain(1, DEPTH));
  EXPECT_EQ(guard::_fd_path(mid.get()), root + chain(1, MID));
  // Renamed above both: the kept climb no longer walks to them.
  ASSERT_EQ(::renameat(above_renamed.get(), "ddd", above_renamed.get(), "moved"), 0);
  const std::string moved = root + chain(1, RENAMED - 1) + "/moved" + chain(RENAMED + 1, DEPTH);
  EXPECT_EQ(guard::_fd_path(cur.get()), moved);
  EXPECT_EQ(guard::_fd_path(mid.get()), moved.substr(0, moved.size() - 4 * (DEPTH - MID)));
  // A removed directory has no path.
  ASSERT_EQ(::mkdirat(cur.get(), "gone", 0755), 0);
  guard::Fd gone = open_dir(cur.get(), "gone");
  ASSERT_EQ(::unlinkat(cur.get(), "gone", AT_REMOVEDIR), 0);
  EXPECT_EQ(guard::_fd_path(gone.get()), std::nullopt);
  // The library's tree removal stops at PATH_MAX; rm walks any depth.
  EXPECT_EQ(run({"/bin/rm", "-rf", root + "/ddd"}, {}).status, 0);
}

TEST(ActivationMetadata, LstatAndEmptyDirectories) {
  Scratch s;
  fs::create_directories(s / "empty");
  fs::create_directories(s / "full/x");
  fs::create_directories(s / "locked/inner");
  write_file(s / "file", "x");
  fs::create_directory_symlink(s / "empty", s / "link");
  struct stat st {};
  EXPECT_EQ(guard::_safe_lstat((s / "link").string(), st), guard::Lstat::ok);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(guard::_safe_lstat((s / "missing").string(), st), guard::Lstat::missing);
  EXPECT_EQ(guard::_safe_lstat((s / "file/below").string(), st), guard::Lstat::unreadable);  // ENOTDIR

  EXPECT_TRUE(guard::_is_dir_empty((s / "empty").string()));
  EXPECT_FALSE(guard::_is_dir_empty((s / "full").string()));
  EXPECT_FALSE(guard::_is_dir_empty((s / "missing").string()));
  if (::geteuid() != 0) {
    fs::permissions(s / "locked", fs::perms::none);
    EXPECT_FALSE(guard::_is_dir_empty((s / "locked").string()));
    fs::permissions(s / "locked", fs::perms::owner_all);
  }
}

// A directory holding a start-up hook of the hook's name: the test's shadow hook, a copy of
// one that needs a missing library, or a file that is no library.
fs::path shadow_dir(const Scratch& s, const std::string& name, const std::string& source) {
  const fs::path dir = s / name;
  fs::create_directories(dir);
  if (source.empty()) {
    write_file(dir / "libsafe_delete.so", "not a library");
  } else {
    fs::copy_file(source, dir / "libsafe_delete.so");
  }
  return dir;
}

TEST(ActivationChain, ShadowedHookOutcomes) {
  Scratch s;
  const fs::path shim = s / "shim";
  fs::create_directories(shim);
  write_file(shim / "libsafe_delete.so", "ours");
  const std::string hook = (shim / "libsafe_delete.so").string();
  const fs::path good = shadow_dir(s, "good", GUARD_SHADOW_HOOK);
  const fs::path needy = shadow_dir(s, "needy", GUARD_SHADOW_NEEDY);
  const fs::path broken = shadow_dir(s, "broken", "");
  const fs::path none = s / "none";
  fs::create_directories(none);

  struct Case {
    std::string search;
    std::string printed;
    bool aborts;
  };
  // library search list -> standard error, whether activation ends
  const Case cases[] = {
      {none.string(), "", false},
      {"", "", false},
      {shim.string() + ":" + none.string(), "", false},
      // Its own directory is skipped once; a later occurrence is its own file, skipped too.
      {shim.string() + ":" + shim.string() + ":" + good.string(), "shadow hook loaded\n", false},
      {none.string() + ":" + needy.string() + ":" + good.string(),
       "libguard_shadow_dep.so: cannot open shared object file: No such file or directory\n", false},
      {broken.string() + ":" + good.string(), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    testing::internal::CaptureStderr();
    const guard::Status err = guard::_chain_shadowed_hook(c.search, shim.string(), "libsafe_delete.so", hook);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    EXPECT_EQ(err.has_value(), c.aborts);
    if (err) {
      EXPECT_THAT(err->message, testing::HasSubstr((broken / "libsafe_delete.so").string()));
    }
  }
}

}  // namespace
