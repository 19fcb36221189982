// The Windows back-end driven through a fake system layer: what it hands the kernel and the
// shell, and how it reports their failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace {

// What the fake system saw, and how it answers.
struct WinFake {
  std::u16string short_form;  // what GetShortPathNameW writes (prefix included)
  bool short_fails = false;
  std::uint32_t last_error = 0;
  const char16_t* message = nullptr;  // FormatMessageW's text
  int shell_result = 0;

  std::vector<std::u16string> short_calls;
  std::vector<std::pair<bool, std::uint32_t>> short_buffers;  // (buffer given, length)
  int shell_calls = 0;
  guard::_SHFILEOPSTRUCTW shell_op{};
  std::vector<char16_t> shell_from;  // pFrom up to and including the closing empty entry
};
// The fake functions get no context argument, so they reach the test's state through this pointer.
// It is valid only between SetUp and TearDown.
WinFake* fake = nullptr;

// Plays the two-step protocol of GetShortPathNameW: without a large enough buffer it returns the
// size needed with the NUL, after a write the length without it. For \\?\C:\a.txt (12 units) the
// calls return 13, then 12.
std::uint32_t fake_short(const char16_t* long_path, char16_t* buffer, std::uint32_t length) {
  fake->short_calls.emplace_back(long_path);
  fake->short_buffers.emplace_back(buffer != nullptr, length);
  // The call is recorded before this return, so tests can count failed calls too.
  if (fake->short_fails) return 0;
  const auto needed = static_cast<std::uint32_t>(fake->short_form.size() + 1);
  if (!buffer || length < needed) return needed;
  std::copy(fake->short_form.begin(), fake->short_form.end(), buffer);
  buffer[fake->short_form.size()] = u'\0';
  return needed - 1;
}
std::uint32_t fake_last_error() { return fake->last_error; }
// Returns the length without the NUL. 0 means failure, either because no message is set or because
// the text and its NUL do not fit in size units.
std::uint32_t fake_format(std::uint32_t, const void*, std::uint32_t, std::uint32_t, char16_t* buffer,
                          std::uint32_t size, void*) {
  if (!fake->message) return 0;
  const std::u16string text(fake->message);
  if (text.size() + 1 > size) return 0;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<std::uint32_t>(text.size());
}
int fake_shell(guard::_SHFILEOPSTRUCTW* op) {
  ++fake->shell_calls;
  // The record and the list are copied during the call because pFrom's buffer need not outlive it.
  // Tests must therefore read shell_from, not shell_op.pFrom.
  fake->shell_op = *op;
  // The list ends with an empty entry: read up to the second NUL in a row.
  fake->shell_from.clear();
  for (const char16_t* p = op->pFrom;; ++p) {
    fake->shell_from.push_back(*p);
    // The size test keeps the look-back inside the vector on the first character. For C:\a the
    // loop stops after six units, the four of the path and two NULs.
    if (*p == u'\0' && fake->shell_from.size() >= 2 && fake->shell_from[fake->shell_from.size() - 2] == u'\0') break;
  }
  return fake->shell_result;
}

class TrashWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &state_;
    layer_.GetShortPathNameW = fake_short;
    layer_.GetLastError = fake_last_error;
    layer_.FormatMessageW = fake_format;
    layer_.SHFileOperationW = fake_shell;
    // Must come before _platform_init, which copies the installed table; a layer installed later
    // would not take effect until the next set-up.
    guard::_install_windows_layer(&layer_);
    // A Status holds an error or nothing, so false means success.
    ASSERT_FALSE(guard::_platform_init(guard::Platform::windows));
  }
  // The module keeps its copy of the fake functions after this, so nothing may be trashed until
  // another _platform_init has run.
  void TearDown() override {
    guard::_install_windows_layer(nullptr);
    fake = nullptr;
  }
  WinFake state_;
  guard::WindowsSysLayer layer_;
};

std::vector<char16_t> list_of(std::u16string_view path) {
  std::vector<char16_t> v(path.begin(), path.end());
  v.push_back(u'\0');
  v.push_back(u'\0');
  return v;
}

TEST_F(TrashWindows, ShellGetsAllZeroRecordWithShortPathList) {
  struct Case {
    const char* path;          // UTF-8, as the routing hands it
    std::u16string looked_up;  // what GetShortPathNameW receives
    std::u16string returned;   // what it writes
    std::u16string deleted;    // the one entry of pFrom
  };
  // path                      | long form looked up             | short form written              | pFrom
  const Case cases[] = {
      {"C:\\work\\a.txt", u"\\\\?\\C:\\work\\a.txt", u"\\\\?\\C:\\work\\a.txt", u"C:\\work\\a.txt"},
      {"C:/work/./old/../Long Name.txt", u"\\\\?\\C:\\work\\Long Name.txt", u"\\\\?\\C:\\work\\LONGNA~1.TXT",
       u"C:\\work\\LONGNA~1.TXT"},
      {"\\\\srv\\share\\a.txt", u"\\\\?\\UNC\\srv\\share\\a.txt", u"\\\\?\\UNC\\srv\\share\\A~1.TXT",
       u"\\\\srv\\share\\A~1.TXT"},
      {"D:\\\xE5\xB7\xA5\xE4\xBD\x9C\\\xF0\x9F\x98\x80.txt", u"\\\\?\\D:\\\u5DE5\u4F5C\\\U0001F600.txt",
       u"\\\\?\\D:\\\u5DE5\u4F5C\\\U0001F600.txt", u"D:\\\u5DE5\u4F5C\\\U0001F600.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Assigned in place, so the fake pointer stays valid while the counts and recorded calls start
    // afresh for each row.
    state_ = WinFake{};
    state_.short_form = c.returned;
    ASSERT_FALSE(guard::_platform_trash(c.path));

    ASSERT_EQ(state_.short_calls.size(), 2u);
    EXPECT_EQ(state_.short_calls[0], c.looked_up);
    EXPECT_EQ(state_.short_calls[1], c.looked_up);
    // The first call only asks for the size; the second must offer exactly what was returned. In
    // the first row the short form has 17 units, so the second length is 18.
    EXPECT_EQ(state_.short_buffers[0], std::make_pair(false, std::uint32_t{0}));
    EXPECT_EQ(state_.short_buffers[1], std::make_pair(true, static_cast<std::uint32_t>(c.returned.size() + 1)));

    ASSERT_EQ(state_.shell_calls, 1);
    const guard::_SHFILEOPSTRUCTW& op = state_.shell_op;
    EXPECT_EQ(op.hwnd, nullptr);
    EXPECT_EQ(op.wFunc, 3u);
    EXPECT_EQ(op.pTo, nullptr);
    EXPECT_EQ(op.fFlags, 0x454);
    EXPECT_EQ(op.fAnyOperationsAborted, 0);
    EXPECT_EQ(op.hNameMappings, nullptr);
    EXPECT_EQ(op.lpszProgressTitle, nullptr);
    // Compares the closing NULs as well, so a second entry in the list would fail here.
    EXPECT_EQ(state_.shell_from, list_of(c.deleted));
  }
}

TEST_F(TrashWindows, PrefixStrippingAndSourceBuffer) {
  struct Case {
    std::u16string in, out;
  };
  const Case cases[] = {
      {u"\\\\?\\UNC\\server\\share\\A~1.TXT", u"\\\\server\\share\\A~1.TXT"},
      {u"\\\\?\\C:\\A~1.TXT", u"C:\\A~1.TXT"},
      {u"C:\\plain", u"C:\\plain"},
      {u"\\\\?\\", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::_strip_long_path_prefix(c.in), c.out);
  EXPECT_EQ(guard::_shell_source_buffer(u"C:\\a"), list_of(u"C:\\a"));
  // Even an empty path yields both NULs, so a reader looking for the end of the list finds it.
  EXPECT_EQ(guard::_shell_source_buffer(u"").size(), 2u);
}

// C:a.txt depends on the drive's current directory, \\server names no share, and \\\share\x has an
// empty server name. None of them identifies a fixed location.
TEST_F(TrashWindows, PathsWithoutDriveRootOrShareAreRefusedBeforeAnyCall) {
  for (const char* p : {"relative\\a.txt", "C:a.txt", "\\\\server", "\\\\\\share\\x", "/unix/path"}) {
    SCOPED_TRACE(p);
    const guard::Status s = guard::_platform_trash(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->errnum, EINVAL);
  }
  // The back-end takes text: bytes that are not UTF-8 are refused too.
  const guard::Status s = guard::_platform_trash("C:\\bad\xFF.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EILSEQ);
  // The state is not reset between the paths, so these two checks cover all six attempts at once.
  EXPECT_TRUE(state_.short_calls.empty());
  EXPECT_EQ(state_.shell_calls, 0);
}

// The number is printed without padding and is not cut to 16 bits: 124 is 7 * 16 + 12, hence 0x7c,
// and 0x10000 keeps all its digits.
TEST_F(TrashWindows, ShellFailureGivesTheResultInLowerCaseHex) {
  struct Case {
    int result;
    const char* message;
  };
  const Case cases[] = {{124, "SHFileOperationW 失败: 0x7c"},
                        {2, "SHFileOperationW 失败: 0x2"},
                        {0x10000, "SHFileOperationW 失败: 0x10000"}};
  for (const auto& c : cases) {
    state_ = WinFake{};
    // Needed after the reset: with an empty short form the fake's second call would return 0,
    // which reads as a failure, and the shell would not be reached.
    state_.short_form = u"\\\\?\\C:\\a.txt";
    state_.shell_result = c.result;
    const guard::Status s = guard::_platform_trash("C:\\a.txt");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->message, c.message);
  }
}

TEST_F(TrashWindows, ShortPathFailureCarriesCodeSystemTextAndPath) {
  state_.short_fails = true;
  state_.last_error = 2;
  state_.message = u"The system cannot find the file specified.\r\n";
  guard::Status s = guard::_platform_trash("C:\\work\\gone.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, ENOENT);
  EXPECT_EQ(s->message, "[WinError 2] The system cannot find the file specified.: 'C:\\work\\gone.txt'");
  // The failed size query ends the attempt, so there is no second call and no shell operation.
  EXPECT_EQ(state_.short_calls.size(), 1u);
  EXPECT_EQ(state_.shell_calls, 0);

  // Without a system text the code alone.
  state_.message = nullptr;
  // short_fails is still set from the first half; only the code and the text change.
  state_.last_error = 5;
  s = guard::_platform_trash("C:\\locked");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, EACCES);
  EXPECT_EQ(s->message, "[WinError 5] Windows error 0x5: 'C:\\locked'");
}

#ifndef _WIN32
// A plain TEST, since the fixture would install the fake layer. With no override, _platform_init
// has to bind the real one, which fails here.
TEST(TrashWindowsBinding, RealLayerIsNotAvailableHere) {
  guard::_install_windows_layer(nullptr);
  const guard::Status s = guard::_platform_init(guard::Platform::windows);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->errnum, ENOSYS);
  // A failed set-up leaves no back-end in force.
  const guard::Status t = guard::_platform_trash("C:\\a.txt");
  ASSERT_TRUE(t);
  // EINVAL comes from the readiness check, not from the binding, which reported ENOSYS.
  EXPECT_EQ(t->errnum, EINVAL);
}
#endif

}  // namespace
