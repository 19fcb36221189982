// Pure pieces of the trash back-ends: text conversions, Path escaping, trash names, the
// trash-info text.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "guard/trash.h"

namespace {

using guard::_is_valid_utf8;
using guard::_utf8_decode_replace;

// Pins down the string functions under the trash back-ends with exact inputs and outputs, mostly
// in tables. They convert and repair text, build the name an entry gets in the trash and compose
// the info file that records its origin and deletion date. The tests touch no disk and share no
// state, so they can run in any order.
TEST(TrashText, Utf8DecodingReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    const char* bytes;
    const char* decoded;
  };
  // input bytes                  | decoded text (U+FFFD is \xEF\xBF\xBD)
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"Caf\xC3", "Caf\xEF\xBF\xBD"},                                            // truncated sequence at the end
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // never valid
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                                            // truncated, then ASCII
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate U+D800
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},                                // U+1F600 is fine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // E2 82 begins a valid three-byte sequence, so the pair yields one U+FFFD. ED A0 80 yields
    // three, because A0 cannot follow ED and each byte then fails alone.
    EXPECT_EQ(_utf8_decode_replace(c.bytes), c.decoded);
    // Validity must agree with decoding: input is valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(_is_valid_utf8(c.bytes), std::string(c.bytes) == c.decoded);
  }
}

TEST(TrashText, Utf16RoundTripAndLoneSurrogates) {
  std::u16string wide;
  ASSERT_TRUE(guard::_utf8_to_utf16("C:\\\xE6\x96\x87\\\xF0\x9F\x98\x80.txt", wide));
  EXPECT_EQ(wide, u"C:\\\u6587\\\U0001F600.txt");
  EXPECT_EQ(guard::_utf16_to_utf8(wide), "C:\\\xE6\x96\x87\\\xF0\x9F\x98\x80.txt");
  // A high surrogate without its partner becomes U+FFFD and must not swallow the "a" after it. The
  // expected literal is split because "\xBDa" would read as one longer hex escape.
  EXPECT_EQ(guard::_utf16_to_utf8(std::u16string(1, char16_t{0xD800}) + u"a"),
            "\xEF\xBF\xBD"
            "a");
  // On failure the output argument must keep its old contents, even though "bad" before the 0xFF
  // was convertible.
  std::u16string untouched = u"keep";
  EXPECT_FALSE(guard::_utf8_to_utf16("bad\xFF", untouched));
  EXPECT_EQ(untouched, u"keep");
}

// Escaping works byte by byte with uppercase hex, so the two bytes of an accented letter give
// %C3%A9. Slashes and spaces stay as they are.
TEST(TrashText, TrashinfoEncodeKeepsPrintableAsciiOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Clients decode the value as a URL: a bare "%41" would come back as "A".
      {"100% done.txt", "100%25 done.txt"},
      {"50%41.txt", "50%2541.txt"},
      {"dir/a b.txt", "dir/a b.txt"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"a\tb", "a%09b"},
      {"del\x7F", "del%7F"},
      {"nl\n", "nl%0A"},
      {"~!\"#$&'()*+,-.:;<=>?@[\\]^_`{|}", "~!\"#$&'()*+,-.:;<=>?@[\\]^_`{|}"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(guard::_trashinfo_encode(c.in), c.out);
  }
}

// Leading dots never start an extension: "..foo" is all stem, while "a..b" splits at its second
// dot into "a." and ".b".
TEST(TrashText, TrashNamesSplitAtLastDotAfterANonDot) {
  struct Case {
    const char* name;
    const char* stem;
    const char* ext;
    const char* second;  // candidate 1
  };
  // name         | stem      | ext   | candidate 1
  const Case cases[] = {
      {"report.txt", "report", ".txt", "report.1.txt"},
      {"a.tar.gz", "a.tar", ".gz", "a.tar.1.gz"},
      {"a.", "a", ".", "a.1."},
      {".bashrc", ".bashrc", "", ".bashrc.1"},
      {"..foo", "..foo", "", "..foo.1"},
      {"Makefile", "Makefile", "", "Makefile.1"},
      {"...", "...", "", "....1"},
      {"a..b", "a.", ".b", "a..1.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const guard::TrashName n = guard::_split_trash_name(c.name);
    EXPECT_EQ(n.stem, c.stem);
    EXPECT_EQ(n.ext, c.ext);
    // Candidate 0 is the plain name, so stem and extension must join back to it without loss;
    // higher numbers go between the two.
    EXPECT_EQ(guard::_trash_name_candidate(n, 0), c.name);
    EXPECT_EQ(guard::_trash_name_candidate(n, 1), c.second);
  }
  EXPECT_EQ(guard::_trash_name_candidate(guard::_split_trash_name("report.txt"), 12), "report.12.txt");
}

TEST(TrashText, TrashinfoTextHasThreeLinesAndLocalDeletionDate) {
  // 2024-03-05T14:07:09 in local time, whatever the machine's zone.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // Lets mktime work out daylight saving itself; a fixed value could shift the hour in some zones.
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  EXPECT_EQ(guard::_deletion_date(when), "2024-03-05T14:07:09");
  // The path goes in already encoded and must not be escaped again, or %09 would turn into %2509.
  EXPECT_EQ(guard::_trashinfo_text("dir/a%09b", when),
            "[Trash Info]\nPath=dir/a%09b\nDeletionDate=2024-03-05T14:07:09\n");
}

TEST(TrashText, PlatformFromId) {
  EXPECT_EQ(guard::platform_from_id("darwin"), guard::Platform::macos);
  EXPECT_EQ(guard::platform_from_id("win32"), guard::Platform::windows);
  EXPECT_EQ(guard::platform_from_id("linux"), guard::Platform::freedesktop);
  EXPECT_EQ(guard::platform_from_id("freebsd"), guard::Platform::freedesktop);
  EXPECT_EQ(guard::platform_from_id(""), guard::Platform::freedesktop);
}

}  // namespace
