// The file layer on the platform it runs on: UTF-8 names, bytes kept exactly, an existing
// output replaced, nothing left behind by an uncommitted output, folders refused.
#include "convert/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "convert/convert.h"

namespace {

namespace fs = std::filesystem;

// Copies the bytes into char8_t because a path built from char8_t is defined to be UTF-8, while
// one built from plain char is read in the platform's own narrow encoding, which on Windows need
// not be UTF-8.
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

struct Dir {
  fs::path path;
  // The random suffix keeps runs that share the temp directory apart.
  Dir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("files_test_" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Dir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string at(const std::string& name) const { return utf8(path / u8(name)); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Stream-buffer iterators skip no whitespace. A file that can't be opened yields an empty
  // string, so comparing it with non-empty content fails.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every byte value, with LF and CR LF runs that a text-mode stream would change.
std::string awkward_bytes() {
  std::string s;
  // The byte at offset i has the value i, which the offset reads below rely on. With the six bytes
  // added next, the string is 262 bytes long.
  for (int i = 0; i < 256; ++i) s += char(i);
  s += "\n\n\r\n\x1a\n";
  return s;
}

// Returns the error text of open or of commit, and an empty string when both succeed.
std::string write_output(const std::string& target, const std::string& bytes) {
  conv::OutputFile out(target);
  if (std::string err = out.open(); !err.empty()) return err;
  std::fwrite(bytes.data(), 1, bytes.size(), out.stream());
  return out.commit();
}

TEST(Files, OutputKeepsEveryByteUnderNamesOutsideAscii) {
  Dir dir;
  for (const std::string name : {"café.dds", "纹理.dds", "🖼 image.dds", "plain.dds"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(write_output(dir.at(name), awkward_bytes()), "");
    EXPECT_EQ(slurp(dir.path / u8(name)), awkward_bytes());
  }
  // Exactly those four names: nothing mangled, no temporary names left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  // std::string compares bytes as unsigned, so the names starting with UTF-8 lead bytes E7 and F0
  // sort after the ASCII ones.
  EXPECT_EQ(names, (std::vector<std::string>{"café.dds", "plain.dds", "纹理.dds", "🖼 image.dds"}));
}

TEST(Files, CommitReplacesAnExistingOutput) {
  Dir dir;
  const std::string target = dir.at("纹理.dds");
  ASSERT_EQ(write_output(target, "first"), "");
  ASSERT_EQ(write_output(target, "second, longer"), "");
  EXPECT_EQ(slurp(u8(target)), "second, longer");
}

TEST(Files, UncommittedOutputLeavesTheEarlierFileAndNothingElse) {
  Dir dir;
  const std::string target = dir.at("café.dds");
  ASSERT_EQ(write_output(target, "kept"), "");
  {
    // The inner scope destroys the output without a commit before the folder is checked.
    conv::OutputFile out(target);
    ASSERT_EQ(out.open(), "");
    std::fputs("partial", out.stream());
  }
  EXPECT_EQ(slurp(u8(target)), "kept");
  // Only the kept file may remain; a leftover temporary would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Files, InputReadsWholeAndAtOffsets) {
  Dir dir;
  const std::string path = dir.at("é 纹理.bin");
  { std::ofstream(u8(path), std::ios::binary) << awkward_bytes(); }
  conv::InputFile in;
  ASSERT_EQ(in.open(path), "");
  EXPECT_EQ(in.size(), awkward_bytes().size());
  // Eight bytes more than the file holds, so the read must stop at the end and report 262, not
  // 270.
  std::string got(awkward_bytes().size() + 8, '\0');
  auto n = in.read(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, awkward_bytes());
  // read_at leaves the position where it was: at the end here.
  std::uint8_t two[2];
  ASSERT_EQ(in.read_at(10, two, 2), std::optional<std::size_t>(2));
  EXPECT_EQ(two[0], '\n');
  EXPECT_EQ(two[1], 11);
  // A zero count marks the end of the file; an empty optional would not compare equal to it.
  EXPECT_EQ(in.read(two, 2), std::optional<std::size_t>(0));
  ASSERT_TRUE(in.rewind());
  EXPECT_EQ(in.read(two, 1), std::optional<std::size_t>(1));
  EXPECT_EQ(two[0], 0);
}

TEST(Files, InputRefusesFoldersAndMissingFiles) {
  Dir dir;
  fs::create_directories(dir.path / u8("纹理.png"));
  conv::InputFile in;
  EXPECT_EQ(in.open(dir.at("纹理.png")), std::strerror(EISDIR));
  EXPECT_EQ(in.open(dir.at("missing.png")), std::strerror(ENOENT));
  // The same object has been through two refused opens and must hold no file after them.
  EXPECT_FALSE(in.is_open());
}

TEST(Files, ConversionWritesUnderTheUtf8Name) {
  Dir dir;
  const std::string src = std::string(DDSTOOL_SOURCE_DIR) + "/convert/tests/data/png_rgba.png";
  fs::copy_file(u8(src), dir.path / u8("café 纹理.png"));
  const auto r = conv::convert_to_dds(dir.at("café 纹理.png"), dir.at("café 纹理.dds"), 8, 8, "RGBA8");
  ASSERT_TRUE(r.ok) << r.message;
  // 128-byte header, then 8 x 8 texels of four bytes.
  EXPECT_EQ(fs::file_size(dir.path / u8("café 纹理.dds")), 128u + 8 * 8 * 4);
}

}  // namespace
