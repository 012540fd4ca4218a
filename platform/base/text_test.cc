/*
 * Tests both conversion directions on characters of one to four UTF-8 bytes. It also checks the
 * U+FFFD substitution for stray, truncated and overlong bytes and for a lone surrogate, and the
 * case mapping and no-case comparisons. Finally it tests the decimal helpers at 0, at UINT64_MAX
 * and one past it.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

namespace vlt {
namespace {

TEST(TextTest, Utf8RoundTripsAndReplacesInvalidInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
  // The literal is split because a hex escape keeps taking hex digits. Written as one literal, the
  // "b" would be absorbed into "\xff".
  EXPECT_EQ(Utf8ToUtf16("a\xff"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xc3"), u"\uFFFD");                          // truncated sequence
  EXPECT_EQ(Utf8ToUtf16("\xc0\x80"), u"\uFFFD\uFFFD");                // overlong NUL
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, 0xD800)), "\xef\xbf\xbd");  // lone surrogate
}

TEST(TextTest, CaseMappingIsLocaleIndependent) {
  // U+00DF has no single-unit upper-case form, so it stays as it is.
  EXPECT_EQ(Upcase(u"abc\u00e9\u00df1"), u"ABC\u00c9\u00df1");
  EXPECT_EQ(Downcase(u"ABC\u00c9"), u"abc\u00e9");
  EXPECT_TRUE(EqualsNoCase(u"Software\\Wow6432Node", u"SOFTWARE\\wow6432node"));
  EXPECT_FALSE(EqualsNoCase(u"abc", u"abcd"));
  EXPECT_TRUE(StartsWithNoCase(u"\\Device\\HarddiskVolume1", u"\\device\\"));
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
}

TEST(TextTest, Numbers) {
  EXPECT_EQ(ToU16(0), u"0");
  EXPECT_EQ(ToU16(18446744073709551615ull), u"18446744073709551615");
  uint64_t v = 0;
  EXPECT_TRUE(ParseU64(u"42", &v));
  EXPECT_EQ(v, 42u);
  EXPECT_FALSE(ParseU64(u"", &v));
  EXPECT_FALSE(ParseU64(u"4a", &v));
  // This is UINT64_MAX plus one, which the overflow test must refuse.
  EXPECT_FALSE(ParseU64(u"18446744073709551616", &v));
}

}  // namespace
}  // namespace vlt
