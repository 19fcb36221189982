// The pure parts of ddsconv: option forms, the size reading shared with the window, and the
// escaping of output lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/lines.h"
#include "cli/options.h"
#include "cli/size.h"

namespace {

// Runs tables of texts and arguments through the command line helpers and compares each result
// with a literal expectation, touching no files. Each test loops over its own local table and
// labels the current row with SCOPED_TRACE, so a failure names the input behind it. Size reading
// is checked first by itself and then again through the argument parser, which reports a bad size
// as a usage error. The escaping test feeds each text to both output forms, so their differences
// stand side by side.
TEST(CliSize, OneReadingForWindowAndTool) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true. The full 32-bit range counts: 4294967295 is accepted, and
    // 4294967296 is refused rather than wrapping to 0.
    std::uint32_t w, h;
  };
  // text | accepted | width | height
  const Case cases[] = {
      {"1024x1024", true, 1024, 1024},
      {"300x7", true, 300, 7},
      {"1024X1024", true, 1024, 1024},
      {"512\u00d7256", true, 512, 256},
      {"4294967295x1", true, 4294967295u, 1},
      {"1x2x3", false, 0, 0},
      {"1x2\u00d73", false, 0, 0},
      {"4294967296x1", false, 0, 0},
      {"0x4", false, 0, 0},
      {"-4x4", false, 0, 0},
      {"+4x4", false, 0, 0},
      {" 4x4", false, 0, 0},
      {"4x4 ", false, 0, 0},
      {"12", false, 0, 0},
      {"x", false, 0, 0},
      {"10x", false, 0, 0},
      {"", false, 0, 0},
      {"\xC3x4", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Start values that no accepted row expects in the same place, so a parser that returns true
    // without writing, or writes before refusing, is noticed.
    std::uint32_t w = 7, h = 9;
    ASSERT_EQ(cli::parse_size(c.text, w, h), c.ok);
    EXPECT_EQ(w, c.ok ? c.w : 7u) << "a refused text leaves the values alone";
    EXPECT_EQ(h, c.ok ? c.h : 9u);
  }
}

TEST(CliOptions, GetoptForms) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // substring of the usage error, or nullptr
    std::uint32_t w, h;
    // The canonical name, whatever the spelling given: "dxt1" and "bc1" both yield "DXT1", "BC3"
    // yields "DXT5". Null in the error rows, which leave the loop body before it is read.
    const char* fmt;
    // 0 stands for no -j or --jobs given; it cannot be asked for by hand, since "-j0" is an error.
    int jobs;
    const char* out;
    // In the order given, also when options stand between them. After "--" everything is an input,
    // so "--size=1x1" lands here and the size stays 1024x1024.
    std::vector<std::string> inputs;
  };
  // arguments -> error | width | height | format | jobs | output directory | inputs
  const Case cases[] = {
      {{"a.png"}, nullptr, 1024, 1024, "DXT5", 0, "", {"a.png"}},
      {{"--size=256x128", "--format=dxt1", "-j4", "-oout", "a.png"}, nullptr, 256, 128, "DXT1", 4, "out", {"a.png"}},
      {{"--size", "300x7", "--format", "BC3", "-j", "3", "-o", "out", "a.png"},
       nullptr,
       300,
       7,
       "DXT5",
       3,
       "out",
       {"a.png"}},
      {{"--output=o2", "--jobs=2", "--format", "Rgba8", "a.png"}, nullptr, 1024, 1024, "RGBA8", 2, "o2", {"a.png"}},
      {{"--form=bc1", "--si=8x8", "a.png"}, nullptr, 8, 8, "DXT1", 0, "", {"a.png"}},
      {{"a.png", "--size", "16x16", "b.png"}, nullptr, 16, 16, "DXT5", 0, "", {"a.png", "b.png"}},
      {{"--", "-odd.png", "--size=1x1"}, nullptr, 1024, 1024, "DXT5", 0, "", {"-odd.png", "--size=1x1"}},
      {{"--size=0x5", "a.png"}, "invalid size '0x5'", 0, 0, nullptr, 0, nullptr, {}},
      {{"--size", "1x2x3", "a.png"}, "invalid size", 0, 0, nullptr, 0, nullptr, {}},
      {{"--format=BC7", "a.png"}, "unknown format 'BC7'", 0, 0, nullptr, 0, nullptr, {}},
      {{"-j0", "a.png"}, "invalid job count '0'", 0, 0, nullptr, 0, nullptr, {}},
      {{"-o", "", "a.png"}, "output directory is empty", 0, 0, nullptr, 0, nullptr, {}},
      {{"a.png", "--size"}, "option '--size' needs a value", 0, 0, nullptr, 0, nullptr, {}},
      {{"a.png", "-j"}, "option '-j' needs a value", 0, 0, nullptr, 0, nullptr, {}},
      {{"--frobnicate=1", "a.png"}, "unknown or ambiguous option '--frobnicate'", 0, 0, nullptr, 0, nullptr, {}},
      {{"--f=x", "a.png"}, "unknown or ambiguous option '--f'", 0, 0, nullptr, 0, nullptr, {}},
      {{"-x", "a.png"}, "unknown option '-x'", 0, 0, nullptr, 0, nullptr, {}},
      {{"--mips=2", "a.png"}, "option '--mips' takes no value", 0, 0, nullptr, 0, nullptr, {}},
      {{"--recursive=yes", "a.png"}, "option '--recursive' takes no value", 0, 0, nullptr, 0, nullptr, {}},
      {{"-0", "a.png"}, "--files-from, which is not given", 0, 0, nullptr, 0, nullptr, {}},
      {{}, "no input files", 0, 0, nullptr, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const cli::ParseResult r = cli::parse_args(c.args);
    if (c.error) {
      // An empty error fails here too, because none of the expected substrings is empty.
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
      continue;
    }
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.width, c.w);
    EXPECT_EQ(r.options.height, c.h);
    EXPECT_EQ(r.options.format, c.fmt);
    EXPECT_EQ(r.options.jobs, c.jobs);
    EXPECT_EQ(r.options.out_dir, c.out);
    EXPECT_EQ(r.options.inputs, c.inputs);
  }

  // "-r0" bundles two short options, and its -0 comes before the --files-from it depends on, so
  // that dependency can only be judged once all arguments are read.
  const auto flags = cli::parse_args({"-r0", "--mips", "--keep-aspect", "--json", "--files-from=-"});
  ASSERT_EQ(flags.error, "");
  EXPECT_TRUE(flags.options.recursive && flags.options.null_separated && flags.options.mips &&
              flags.options.keep_aspect && flags.options.json);
  EXPECT_EQ(flags.options.files_from, "-") << "a list alone needs no INPUT";
  EXPECT_TRUE(cli::parse_args({"--help"}).options.help);
  EXPECT_TRUE(cli::parse_args({"--version"}).options.version);
  // "--ver" fits only --version, while "--f" above is refused because both --format and
  // --files-from begin with it. No input is needed here either.
  EXPECT_EQ(cli::parse_args({"--ver"}).error, "") << "a unique abbreviation";
}

TEST(CliLines, EveryNameAndMessageStaysOneLine) {
  struct Case {
    // A std::string because one row holds a NUL byte: its explicit length of 5 keeps the "x" after
    // it.
    std::string text, line, json;
  };
  // text | escaped line | JSON string
  const Case cases[] = {
      {"plain/a.png", "plain/a.png", "\"plain/a.png\""},
      {"中文 图片.png", "中文 图片.png", "\"中文 图片.png\""},
      {"evil\nx.png: OK (DXT5 1024x1024)", "evil\\nx.png: OK (DXT5 1024x1024)",
       "\"evil\\nx.png: OK (DXT5 1024x1024)\""},
      {"a\r\tb", "a\\r\\tb", "\"a\\r\\tb\""},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\"\\u001b[31mred\\u001b[0m\""},
      {std::string("nul\0x", 5), "nul\\x00x", "\"nul\\u0000x\""},
      {"del\x7f", "del\\x7f", "\"del\\u007f\""},
      {"c1 \xC2\x9B"
       "2J",
       "c1 \\xc2\\x9b2J", "\"c1 \\u009b2J\""},
      {"back\\slash \"q\"", "back\\\\slash \"q\"", "\"back\\\\slash \\\"q\\\"\""},
      {"raw \x9B \xFF", "raw \\x9b \\xff", "\"raw \\udc9b \\udcff\""},
      {"overlong \xC0\xAF cut \xE4\xB8", "overlong \\xc0\\xaf cut \\xe4\\xb8",
       "\"overlong \\udcc0\\udcaf cut \\udce4\\udcb8\""},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80", "\"surrogate \\udced\\udca0\\udc80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Escapes byte by byte: the valid character C2 9B becomes \xc2\x9b. Backslashes are doubled,
    // so a real newline and a typed backslash followed by n stay distinct.
    EXPECT_EQ(cli::escape_line(c.text), c.line);
    EXPECT_EQ(cli::json_string(c.text), c.json);
  }
}

}  // namespace
