#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "cli/options.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;

namespace {

TEST(CliOptions, Parse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // substring of the usage error, or nullptr
    std::uint32_t w, h;
    const char* fmt;
    int jobs;
  };
  // arguments -> error | width | height | format | jobs
  const Case cases[] = {
      {{"a.png"}, nullptr, 1024, 1024, "DXT5", 0},
      {{"--size", "300x7", "--format", "dxt1", "-j", "3", "a.png"}, nullptr, 300, 7, "DXT1", 3},
      {{"--format", "BC3", "a.png"}, nullptr, 1024, 1024, "DXT5", 0},
      {{"--format", "bc1", "a.png"}, nullptr, 1024, 1024, "DXT1", 0},
      {{"--format", "Rgba8", "a.png"}, nullptr, 1024, 1024, "RGBA8", 0},
      {{"--size", "64\xC3\x97" "32", "a.png"}, nullptr, 64, 32, "DXT5", 0},
      {{"--size", "0x5", "a.png"}, "invalid size", 0, 0, nullptr, 0},
      {{"--size", "12", "a.png"}, "invalid size", 0, 0, nullptr, 0},
      {{"--size", "-4x4", "a.png"}, "invalid size", 0, 0, nullptr, 0},
      {{"--size", "99999999999x4", "a.png"}, "invalid size", 0, 0, nullptr, 0},
      {{"--format", "BC7", "a.png"}, "unknown format", 0, 0, nullptr, 0},
      {{"-j", "0", "a.png"}, "invalid job count", 0, 0, nullptr, 0},
      {{"--size"}, "needs a value", 0, 0, nullptr, 0},
      {{"--frobnicate", "a.png"}, "unknown option", 0, 0, nullptr, 0},
      {{}, "no input files", 0, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const cli::ParseResult r = cli::parse_args(c.args);
    if (c.error) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      continue;
    }
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.width, c.w);
    EXPECT_EQ(r.options.height, c.h);
    EXPECT_EQ(r.options.format, c.fmt);
    EXPECT_EQ(r.options.jobs, c.jobs);
  }
  const auto help = cli::parse_args({"--help"});
  EXPECT_TRUE(help.error.empty());
  EXPECT_TRUE(help.options.help);
  const auto flags = cli::parse_args({"--mips", "--keep-aspect", "-o", "out", "--", "-odd.png"});
  EXPECT_TRUE(flags.options.mips && flags.options.keep_aspect);
  EXPECT_EQ(flags.options.out_dir, "out");
  EXPECT_EQ(flags.options.inputs, std::vector<std::string>{"-odd.png"});
}

struct ChildRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  // Text mode: the CR LF that the Windows program writes reads back as LF.
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string unique_name(const std::string& stem) { return stem + std::to_string(std::random_device{}()); }

#ifdef _WIN32
std::wstring wide(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())).wstring(); }

// Runs ddsconv as a real child process with USERPROFILE pointed at home (env, the POSIX
// variables of the guard's test, does not apply here).
ChildRun run_ddsconv(const std::vector<std::string>& args, const std::string& home, const std::string& = "") {
  const fs::path dir = fs::temp_directory_path() / unique_name("ddsconv_run_");
  fs::create_directories(dir);
  // The build tree's path is a Unix one when cross-built; Wine shows it on drive Z:.
  std::string exe = DDSCONV_BIN;
  if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;
  // cmd.exe takes the whole line in one more pair of quotes.
  std::wstring cmd = L"\"\"" + wide(exe) + L"\"";
  for (const auto& a : args) cmd += L" \"" + wide(a) + L"\"";
  cmd += L" >\"" + (dir / "out").wstring() + L"\" 2>\"" + (dir / "err").wstring() + L"\" <NUL\"";
  const wchar_t* old = _wgetenv(L"USERPROFILE");
  const std::wstring saved = old ? old : L"";
  _wputenv_s(L"USERPROFILE", wide(home).c_str());
  ChildRun r;
  r.status = _wsystem(cmd.c_str());
  _wputenv_s(L"USERPROFILE", saved.c_str());
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  fs::remove_all(dir);
  return r;
}
#else
// Runs ddsconv as a real child process with HOME pointed at home.
ChildRun run_ddsconv(const std::vector<std::string>& args, const std::string& home, const std::string& env = "") {
  const fs::path dir = fs::temp_directory_path() / ("ddsconv_run_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd = env + " HOME='" + home + "' '" DDSCONV_BIN "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "' </dev/null";
  ChildRun r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(dir / "out");
  r.err = slurp(dir / "err");
  fs::remove_all(dir);
  return r;
}
#endif

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / unique_name("ddsconv_test_");
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& n) const { return (path / n).string(); }
};

TEST(CliDdsconv, ConvertsAFolderOfMixedImagesInInputOrder) {
  TempDir dir;
  std::mt19937 rng(9);
  std::vector<unsigned char> px(96 * 64 * 4);
  for (auto& b : px) b = static_cast<unsigned char>(rng());
  ASSERT_TRUE(stbi_write_png((dir / "a.png").c_str(), 96, 64, 4, px.data(), 96 * 4));
  ASSERT_TRUE(stbi_write_jpg((dir / "b.JPG").c_str(), 96, 64, 4, px.data(), 90));
  ASSERT_TRUE(stbi_write_bmp((dir / "c.bmp").c_str(), 96, 64, 4, px.data()));
  ASSERT_TRUE(stbi_write_tga((dir / "d.v2.tga").c_str(), 96, 64, 4, px.data()));
  std::ofstream(dir / "broken.png") << "not a png";
  std::ofstream(dir / "notes.txt") << "text";
  const std::vector<std::string> names = {"a.png", "notes.txt", "b.JPG", "broken.png", "c.bmp", "d.v2.tga"};
  std::vector<std::string> args = {"--size", "64x32", "--format", "bc1", "-j", "3", "-o", dir / "out"};
  for (const auto& n : names) args.push_back(dir / n);

  const ChildRun r = run_ddsconv(args, dir.path.string());
  EXPECT_EQ(r.status, 1) << "one input failed and one was refused";
  EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";
  const std::string expected = dir / "a.png" + ": OK (DXT1 64x32)\n" +
                               dir / "notes.txt" + ": refused: not an accepted image extension\n" +
                               dir / "b.JPG" + ": OK (DXT1 64x32)\n";
  ASSERT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_NE(r.out.find(dir / "broken.png" + ": 无法打开: "), std::string::npos);
  EXPECT_NE(r.out.find(dir / "c.bmp" + ": OK (DXT1 64x32)\n" + dir / "d.v2.tga" + ": OK (DXT1 64x32)\n"),
            std::string::npos);
  for (const char* out : {"a.dds", "b.dds", "c.dds", "d.v2.dds"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(fs::file_size(dir.path / "out" / out), 128u + 16 * 8 * 8);
  }
  EXPECT_FALSE(fs::exists(dir.path / "out" / "broken.dds"));
  EXPECT_FALSE(fs::exists(dir.path / "out" / "notes.dds"));

  // All good: status 0; the default output directory is ~/dds_output, created on demand.
  const ChildRun ok = run_ddsconv({"--format", "RGBA8", "--size", "8x8", "--mips", dir / "a.png"}, dir.path.string());
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, dir / "a.png" + ": OK (RGBA8 8x8)\n");
  EXPECT_EQ(fs::file_size(dir.path / "dds_output" / "a.dds"), 128u + 4 * (64 + 16 + 4 + 1));
}

TEST(CliDdsconv, UsageAndHelp) {
  TempDir dir;
  const ChildRun help = run_ddsconv({"--help"}, dir.path.string());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, cli::USAGE);
  const ChildRun bad = run_ddsconv({"--format", "BC7", "x.png"}, dir.path.string());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("unknown format 'BC7'"), std::string::npos);
  EXPECT_NE(bad.err.find("usage: ddsconv"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path / "dds_output")) << "a usage error creates nothing";
}

#if defined(GUARD_HOOK_LIB) && defined(GUARD_SHADOW_HOOK)
// ddsconv carries the deletion guard's hook itself: inside a session it activates even though
// nothing is preloaded. Activation is seen through its chaining to a shadowed hook of the same
// file name further along the loader's search list, whose start-up code announces itself.
TEST(CliDdsconv, GuardActivatesInsideASessionOnly) {
  TempDir dir;
  fs::create_directories(dir.path / "shadow");
  fs::copy_file(GUARD_SHADOW_HOOK, dir.path / "shadow" / "libsafe_delete.so");
  const std::string search =
      "LD_LIBRARY_PATH='" + fs::path(GUARD_HOOK_LIB).parent_path().string() + ":" + (dir / "shadow") + "'";
  const ChildRun in_session = run_ddsconv({"--help"}, dir.path.string(), search + " VORNIKA_SESSION_ID=s1");
  EXPECT_EQ(in_session.status, 0);
  EXPECT_EQ(in_session.err, "shadow hook loaded\n");
  const ChildRun outside = run_ddsconv({"--help"}, dir.path.string(), search + " VORNIKA_SESSION_ID= PELLORA_SESSION_ID=");
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.err, "") << "without a session id the hook does nothing";
}
#endif

}  // namespace
