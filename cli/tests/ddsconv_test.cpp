// ddsconv as a real child process: its lines, files and exit status.
#include <gtest/gtest.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/options.h"
#include "testing/temp_dir.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace fs = std::filesystem;
using ddstest::TempDir;

namespace {

struct ChildRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command line with stdin_file as its standard input, capturing its output.
ChildRun run_shell(const std::string& command, const std::string& stdin_file = "/dev/null") {
  TempDir io("ddsconv_run");
  const std::string cmd =
      command + " >" + sh_quote(io / "out") + " 2>" + sh_quote(io / "err") + " <" + sh_quote(stdin_file);
  ChildRun r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(io / "out");
  r.err = slurp(io / "err");
  return r;
}

// Runs ddsconv with HOME pointed at home; prefix goes before the program (environment
// settings, a wrapper).
ChildRun run_ddsconv(const std::vector<std::string>& args, const std::string& home, const std::string& prefix = "",
                     const std::string& stdin_file = "/dev/null") {
  std::string cmd = "HOME=";
  cmd += sh_quote(home) + " " + prefix + " " + sh_quote(DDSCONV_BIN);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += sh_quote(a);
  }
  return run_shell(cmd, stdin_file);
}

std::vector<unsigned char> noise(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> px(std::size_t(w) * h * 4);
  for (auto& b : px) b = static_cast<unsigned char>(rng());
  return px;
}

void write_png(const std::string& path, int w, int h, unsigned seed) {
  fs::create_directories(fs::path(path).parent_path());
  const auto px = noise(w, h, seed);
  ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4)) << path;
}

TEST(CliDdsconv, ConvertsMixedImagesInInputOrder) {
  TempDir dir("ddsconv_test");
  const auto px = noise(96, 64, 9);
  ASSERT_TRUE(stbi_write_png((dir / "a.png").c_str(), 96, 64, 4, px.data(), 96 * 4));
  ASSERT_TRUE(stbi_write_jpg((dir / "b.JPG").c_str(), 96, 64, 4, px.data(), 90));
  ASSERT_TRUE(stbi_write_bmp((dir / "c.bmp").c_str(), 96, 64, 4, px.data()));
  ASSERT_TRUE(stbi_write_tga((dir / "d.v2.tga").c_str(), 96, 64, 4, px.data()));
  std::ofstream(dir / "broken.png") << "not a png";
  std::ofstream(dir / "notes.txt") << "text";
  const std::vector<std::string> names = {"a.png", "notes.txt", "b.JPG", "broken.png", "c.bmp", "d.v2.tga"};
  std::vector<std::string> args = {"--size", "64x32", "--format", "bc1", "-j", "3", "-o", dir / "out"};
  for (const auto& n : names) args.push_back(dir / n);

  const ChildRun r = run_ddsconv(args, dir.path().string());
  EXPECT_EQ(r.status, 1) << "one input failed and one was refused";
  EXPECT_EQ(r.err, "") << "no progress bar when standard error is not a terminal";
  const std::string expected = dir / "a.png" + ": OK (DXT1 64x32)\n" + dir / "notes.txt" +
                               ": refused: not an accepted image extension\n" + dir / "b.JPG" + ": OK (DXT1 64x32)\n";
  ASSERT_EQ(r.out.substr(0, expected.size()), expected);
  EXPECT_NE(r.out.find(dir / "broken.png" + ": 无法打开: "), std::string::npos);
  EXPECT_NE(r.out.find(dir / "c.bmp" + ": OK (DXT1 64x32)\n" + dir / "d.v2.tga" + ": OK (DXT1 64x32)\n"),
            std::string::npos);
  for (const char* out : {"a.dds", "b.dds", "c.dds", "d.v2.dds"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(fs::file_size(dir.path() / "out" / out), 128u + 16 * 8 * 8);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "broken.dds"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "notes.dds"));

  // All good: status 0; the default output directory is ~/dds_output, created on demand.
  const ChildRun ok = run_ddsconv({"--format", "RGBA8", "--size", "8x8", "--mips", dir / "a.png"}, dir.path().string());
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, dir / "a.png" + ": OK (RGBA8 8x8)\n");
  EXPECT_EQ(fs::file_size(dir.path() / "dds_output" / "a.dds"), 128u + 4 * (64 + 16 + 4 + 1));
}

// Inside an agent session the program is guarded from its first instruction (it is linked
// with the deletion guard's hook). A failed conversion removes its own temporary file, and
// that clean-up must reach the system itself: nothing in the trash, nothing in the report.
TEST(CliDdsconv, OwnTemporaryFileNeverReachesTheTrash) {
  // Outside the temporary roots, where the guard would trash what is removed.
  std::string tmpl = (fs::current_path() / "ddsconv_guarded_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  write_png((dir / "a.png").string(), 16, 16, 3);
  fs::create_directories(dir / "out" / "a.dds");  // the output name is taken by a folder
  const std::string report = (dir / "report.jsonl").string();
  const ChildRun r =
      run_ddsconv({"--size=8x8", "-o", (dir / "out").string(), (dir / "a.png").string()}, (dir / "home").string(),
                  "VORNIKA_SESSION_ID=cli-test VORNIKA_SAFE_DELETE_REPORT_PATH=" + sh_quote(report) +
                      " XDG_DATA_HOME=" + sh_quote((dir / "home/.local/share").string()));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("a.png: 失败: "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "home/.local/share/Trash")) << "the guard trashed the converter's own file";
  EXPECT_FALSE(fs::exists(report));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"a.dds"}) << "a temporary file was left behind";
  EXPECT_TRUE(fs::is_directory(dir / "out" / "a.dds"));
  fs::remove_all(dir);
}

// Inputs that share an output name: the first one is converted, every later one is refused
// with a line naming the first, whatever the number of jobs.
TEST(CliDdsconv, NeverOverwritesItsOwnOutput) {
  TempDir dir("ddsconv_test");
  write_png(dir / "a.png", 40, 24, 1);
  write_png(dir / "sub/a.png", 24, 40, 2);
  const auto px = noise(32, 32, 3);
  ASSERT_TRUE(stbi_write_jpg((dir / "a.jpg").c_str(), 32, 32, 4, px.data(), 90));
  const std::string out = dir / "out";
  // The first input's file as a run of its own writes it.
  ASSERT_EQ(run_ddsconv({"--size=16x16", "-o", dir / "alone", dir / "a.png"}, dir.path().string()).status, 0);
  const std::string alone = slurp(dir.path() / "alone" / "a.dds");

  struct Case {
    std::vector<std::string> inputs;  // the first one is the one converted
  };
  const Case cases[] = {
      {{dir / "a.png", dir / "a.jpg", dir / "sub/a.png"}},
      {{dir / "a.png", dir.path().string() + "/./a.png"}},
      {{dir / "a.png", dir / "a.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs[1]);
    fs::remove_all(out);
    std::vector<std::string> args = {"--size=16x16", "-j", "3", "-o", out};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const ChildRun r = run_ddsconv(args, dir.path().string());
    EXPECT_EQ(r.status, 1);
    std::string expected = c.inputs[0] + ": OK (DXT5 16x16)\n";
    for (std::size_t k = 1; k < c.inputs.size(); ++k)
      expected += c.inputs[k] + ": refused: " + c.inputs[0] + " already writes " + out + "/a.dds\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(slurp(out + "/a.dds"), alone) << "the first input's output is intact";
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  }
}

// A folder stands for its images; -r walks the subfolders and keeps the tree. Links to
// folders are not followed, non-images found on the way are reported and do not fail the run.
TEST(CliDdsconv, FoldersAndRecursion) {
  TempDir dir("ddsconv_test");
  const std::string in = dir / "in";
  write_png(in + "/a.png", 8, 8, 1);
  write_png(in + "/sub/b.png", 8, 8, 2);
  write_png(in + "/sub/deeper/c.png", 8, 8, 3);
  std::ofstream(in + "/notes.txt") << "x";
  std::ofstream(in + "/sub/readme.md") << "x";
  fs::create_directory_symlink(in, in + "/loop");

  struct Case {
    bool recursive;
    std::string lines;
    std::vector<std::string> outputs;
  };
  const std::string skipped = ": skipped: not an accepted image extension\n";
  const std::string ok = ": OK (DXT5 8x8)\n";
  const Case cases[] = {
      {false,
       in + "/a.png" + ok + in + "/loop: skipped: a folder (-r walks into it)\n" + in + "/notes.txt" + skipped + in +
           "/sub: skipped: a folder (-r walks into it)\n",
       {"a.dds"}},
      {true,
       in + "/a.png" + ok + in + "/loop: skipped: a link to a folder, not followed\n" + in + "/notes.txt" + skipped +
           in + "/sub/b.png" + ok + in + "/sub/deeper/c.png" + ok + in + "/sub/readme.md" + skipped,
       {"a.dds", "sub", "sub/b.dds", "sub/deeper", "sub/deeper/c.dds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recursive ? "-r" : "no -r");
    const std::string out = dir / (c.recursive ? "out_r" : "out");
    std::vector<std::string> args = {"--size=8x8", "-o", out, in};
    if (c.recursive) args.insert(args.begin(), "-r");
    const ChildRun r = run_ddsconv(args, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.lines);
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(out)) found.push_back(e.path().lexically_relative(out));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.outputs);
  }

  // A folder with nothing in it says so instead of printing nothing; it fails nothing.
  fs::create_directory(dir / "empty");
  const ChildRun empty = run_ddsconv({"-r", "-o", dir / "out_e", dir / "empty"}, dir.path().string());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, dir / "empty" + ": skipped: no files in the folder\n");

  // The same name in two walked folders is one output: the later is refused.
  write_png(dir / "other/a.png", 8, 8, 4);
  const ChildRun twice = run_ddsconv({"--size=8x8", "-o", dir / "out2", in, dir / "other"}, dir.path().string());
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.out.find(dir / "other/a.png" + ": refused: " + in + "/a.png already writes " + dir / "out2/a.dds\n"),
            std::string::npos)
      << twice.out;
}

// Names holding spaces, newlines and escape sequences: through a NUL-separated list on
// standard input, and a newline-separated list file. Each input gives exactly one line, its
// name escaped.
TEST(CliDdsconv, FilesFromAndEscapedLines) {
  TempDir dir("ddsconv_test");
  const std::vector<std::string> names = {dir / "my file.png", dir / "line\nbreak.png",
                                          dir / "evil\x1b[2J\x1b[31m.png"};
  for (std::size_t k = 0; k < names.size(); ++k) write_png(names[k], 8, 8, unsigned(k));
  std::string list;
  for (const auto& n : names) list += n + '\0';
  std::ofstream(dir / "list0", std::ios::binary) << list;

  const ChildRun r =
      run_ddsconv({"-0", "--files-from", "-", "--size=8x8", "-o", dir / "out"}, dir.path().string(), "", dir / "list0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir / "my file.png: OK (DXT5 8x8)\n" + dir / "line\\nbreak.png: OK (DXT5 8x8)\n" +
                       dir / "evil\\x1b[2J\\x1b[31m.png: OK (DXT5 8x8)\n");
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "line\nbreak.dds"));
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "evil\x1b[2J\x1b[31m.dds"));

  // One name per line from a file; positional inputs come first; an empty list converts nothing.
  std::ofstream(dir / "list") << dir / "my file.png"
                              << "\n\n";
  const ChildRun lines =
      run_ddsconv({"--files-from=" + dir / "list", "--size=8x8", "-o", dir / "out", names[1]}, dir.path().string());
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.out, dir / "line\\nbreak.png: OK (DXT5 8x8)\n" + dir / "my file.png: OK (DXT5 8x8)\n");
  const ChildRun empty = run_ddsconv({"-0", "--files-from=-", "-o", dir / "out"}, dir.path().string());
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  const ChildRun missing = run_ddsconv({"--files-from", dir / "nope", "-o", dir / "out"}, dir.path().string());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the list"), std::string::npos);
}

// Text read out of an image (an EXR channel name holding newlines and a forged result line)
// reaches the message; it stays inside the one line of its input, in text and in JSON.
TEST(CliDdsconv, MessagesFromAFileStayOnTheirLine) {
  TempDir dir("ddsconv_test");
  const std::string exr = DDSTOOL_SOURCE_DIR "/cli/tests/data/exr_newline_channel.exr";
  for (const char* mode : {"--format=DXT5", "--json"}) {
    SCOPED_TRACE(mode);
    const ChildRun r = run_ddsconv({mode, "-o", dir / "out", exr}, dir.path().string());
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_NE(r.out.find("\\nevil.png: OK"), std::string::npos) << "the forged text is shown, escaped: " << r.out;
  }
}

// --json: every line one object that a JSON parser reads, with the same fields for every kind
// of result; the names come back byte for byte (Python's surrogateescape for non-UTF-8 bytes).
TEST(CliDdsconv, JsonLinesReadByAParser) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  TempDir dir("ddsconv_test");
  write_png(dir / "a.png", 8, 8, 1);
  write_png(dir / "new\nline \x1b[1m\xff.png", 8, 8, 2);
  std::ofstream(dir / "broken.png") << "not a png";
  std::ofstream(dir / "notes.txt") << "x";
  const std::vector<std::string> inputs = {dir / "a.png", dir / "new\nline \x1b[1m\xff.png", dir / "broken.png",
                                           dir / "notes.txt"};
  std::vector<std::string> args = {"--json", "--size=16x8", "--format=bc1", "-o", dir / "out"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const ChildRun r = run_ddsconv(args, dir.path().string());
  EXPECT_EQ(r.status, 1);
  std::ofstream(dir / "json.out", std::ios::binary) << r.out;
  // Each line parsed on its own, then its fields printed one per line with repr() of the
  // file-system bytes, so the C++ side compares plain text.
  const std::string script = R"PY(
import json, os, sys
keys = ["input", "output", "ok", "message", "width", "height", "format", "seconds"]
for line in open(sys.argv[1], "rb").read().decode().splitlines():
    o = json.loads(line)
    assert sorted(o) == sorted(keys), o
    assert isinstance(o["seconds"], float) and o["seconds"] >= 0
    # A file's own conversion time: a refused input converted nothing, a written one took some.
    if o["message"].startswith("refused"): assert o["seconds"] == 0, o
    if o["ok"]: assert o["seconds"] > 0, o
    name = os.fsencode(o["input"])
    out = o["output"] and os.fsencode(o["output"])
    print(repr(name)[2:-1], o["ok"], out and repr(out)[2:-1], o["message"][:4], o["width"], o["height"], o["format"])
)PY";
  std::ofstream(dir / "check.py") << script;
  const ChildRun py = run_shell("/usr/bin/python3 " + sh_quote(dir / "check.py") + " " + sh_quote(dir / "json.out"));
  ASSERT_EQ(py.status, 0) << py.err << r.out;
  const std::string d = dir.path().string();
  EXPECT_EQ(py.out, d + "/a.png True " + d + "/out/a.dds OK ( 16 8 DXT1\n" + d + "/new\\nline \\x1b[1m\\xff.png True " +
                        d + "/out/new\\nline \\x1b[1m\\xff.dds OK ( 16 8 DXT1\n" + d +
                        "/broken.png False None 无法打开 None None None\n" + d +
                        "/notes.txt False None refu None None None\n");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no raw control byte in the JSON lines";
}

// A terminal as the screen would show it: printable bytes at the cursor, CR, LF, and the one
// control sequence the bar may use, ESC [ K. Anything else fails.
std::vector<std::string> screen_lines(const std::string& raw, std::string& error) {
  std::vector<std::string> lines(1);
  std::size_t col = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    std::string& line = lines.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\x1b') {
      if (raw.compare(i, 3, "\x1b[K") != 0) {
        error = "unexpected escape at byte " + std::to_string(i);
        return lines;
      }
      line.resize(std::min(line.size(), col));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      error = "control byte " + std::to_string(int(c)) + " at byte " + std::to_string(i);
      return lines;
    } else {
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  return lines;
}

// Runs ddsconv on a pseudo-terminal (standard output and error both on it) and returns all
// it wrote there.
std::string run_on_pty(const std::vector<std::string>& args, const std::string& home, int& status) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(DDSCONV_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DDSCONV_BIN, argv.data());
    ::_exit(127);
  }
  std::string raw;
  if (pid < 0) return raw;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      raw.append(buf, std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  ::close(master);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return raw;
}

TEST(CliDdsconv, ProgressBarLeavesNoFragments) {
  TempDir dir("ddsconv_test");
  std::vector<std::string> args = {"--size=16x16", "-j", "2", "-o", dir / "out"};
  std::vector<std::string> expected;
  for (int k = 0; k < 4; ++k) {
    const std::string name = dir / ("img" + std::to_string(k) + ".png");
    write_png(name, 64, 64, unsigned(k));
    args.push_back(name);
    expected.push_back(name + ": OK (DXT5 16x16)");
  }
  args.push_back(dir / "notes.txt");
  expected.push_back(dir / "notes.txt" + ": refused: not an accepted image extension");
  int status = -1;
  const std::string raw = run_on_pty(args, dir.path().string(), status);
  EXPECT_EQ(status, 1);
  ASSERT_NE(raw.find("] 0/5"), std::string::npos) << "the bar was drawn: " << raw;
  ASSERT_NE(raw.find("] 4/5"), std::string::npos) << raw;
  std::string error;
  std::vector<std::string> lines = screen_lines(raw, error);
  ASSERT_EQ(error, "") << raw;
  expected.push_back("");  // the bar is gone from the last line too
  EXPECT_EQ(lines, expected) << raw;
}

TEST(CliDdsconv, UsageHelpAndVersion) {
  TempDir dir("ddsconv_test");
  const ChildRun help = run_ddsconv({"--help"}, dir.path().string());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, cli::USAGE);
  const ChildRun version = run_ddsconv({"--version"}, dir.path().string());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ddsconv (ddstool) " DDSTOOL_PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
  const ChildRun bad = run_ddsconv({"--format=BC7", "x.png"}, dir.path().string());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("unknown format 'BC7'"), std::string::npos);
  EXPECT_NE(bad.err.find("usage: ddsconv"), std::string::npos);
  const ChildRun forged = run_ddsconv({"--size", "1\n2\x1bx3", "x.png"}, dir.path().string());
  EXPECT_EQ(forged.status, 2);
  EXPECT_NE(forged.err.find("invalid size '1\\n2\\x1bx3'"), std::string::npos) << forged.err;
  EXPECT_FALSE(fs::exists(dir.path() / "dds_output")) << "a usage error creates nothing";
}

// Without HOME the default output directory is the one of the password database, as the shell's
// "~" is. Shown with the account nobody, whose home (/nonexistent on Debian) cannot be made.
TEST(CliDdsconv, HomeFromThePasswordDatabase) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::getuid() != 0 || !nobody || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root, the account nobody and setpriv";
  const std::string home = nobody->pw_dir;
  if (fs::exists(home)) GTEST_SKIP() << "nobody's home " << home << " exists";
  const ChildRun r = run_ddsconv({"x.png"}, "",
                                 "env -u HOME /usr/bin/setpriv --reuid=" + std::to_string(nobody->pw_uid) +
                                     " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create output directory '" + home + "/dds_output'"), std::string::npos) << r.err;
}

// ddsconv carries the deletion guard's hook itself: inside a session it activates even though
// nothing is preloaded. Activation is seen through its chaining to a shadowed hook of the same
// file name further along the loader's search list, whose start-up code announces itself.
TEST(CliDdsconv, GuardActivatesInsideASessionOnly) {
  TempDir dir("ddsconv_test");
  fs::create_directories(dir.path() / "shadow");
  fs::copy_file(GUARD_SHADOW_HOOK, dir.path() / "shadow" / "libsafe_delete.so");
  const std::string search =
      "LD_LIBRARY_PATH='" + fs::path(GUARD_HOOK_LIB).parent_path().string() + ":" + (dir / "shadow") + "'";
  const ChildRun in_session = run_ddsconv({"--help"}, dir.path().string(), search + " VORNIKA_SESSION_ID=s1");
  EXPECT_EQ(in_session.status, 0);
  EXPECT_EQ(in_session.err, "shadow hook loaded\n");
  const ChildRun outside =
      run_ddsconv({"--help"}, dir.path().string(), search + " VORNIKA_SESSION_ID= PELLORA_SESSION_ID=");
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.err, "") << "without a session id the hook does nothing";
}

}  // namespace
