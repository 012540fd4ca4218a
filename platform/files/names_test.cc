#include "platform/files/names.h"

#include <gtest/gtest.h>

#include <string>

namespace vlt {
namespace {

TEST(Names, ReservedCharactersCrossAsPrivateUse) {
  std::string reserved = "\\:*?\"<>|";
  for (int c = 1; c < 0x20; ++c) reserved.push_back(static_cast<char>(c));
  for (char c : reserved) {
    SCOPED_TRACE(int(c));
    std::string linux = std::string("a") + c + "b";
    std::u16string win = LinuxNameToWindows(linux);
    ASSERT_EQ(win.size(), 3u);
    EXPECT_EQ(win[1], char16_t(0xF000 + c));
    EXPECT_EQ(WindowsNameToLinux(win), linux);
  }
}

TEST(Names, RoundTrips) {
  struct Case {
    const char* name;
    std::string linux;
    std::u16string windows;
  } cases[] = {
      {"plain", "report.doc", u"report.doc"},
      {"unicode", "K\xC3\xA4se \xE2\x82\xAC", u"K\u00e4se \u20ac"},
      {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"stray bytes",
       "a\xFF\xC3"
       "b",
       u"a\uF0FF\uF0C3b"},
      {"overlong slash", "\xC0\xAF", u"\uF0C0\uF0AF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uF0ED\uF0A0\uF080"},
      {"DEL stays", "a\x7F", u"a\x7F"},
      {"sequence cut off at the end", "ab\xE2\x82", u"ab\uF0E2\uF082"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinuxNameToWindows(c.linux), c.windows);
    EXPECT_EQ(WindowsNameToLinux(c.windows), c.linux);
  }
}

// Appending leaves what the text held before and adds exactly the name's units.
TEST(Names, AppendAddsAfterWhatIsThere) {
  std::u16string path = u"C:\\bin\\";
  AppendLinuxNameAsWindows("K\xC3\xA4se:\xF0\x9F\x98\x80", &path);
  EXPECT_EQ(path, u"C:\\bin\\K\u00e4se\uF03A\U0001F600");
  AppendLinuxNameAsWindows("", &path);
  EXPECT_EQ(path, u"C:\\bin\\K\u00e4se\uF03A\U0001F600");
  // Texts longer than any Linux name, ending in a stray byte and a reserved character.
  for (size_t pairs : {size_t{127}, size_t{128}, size_t{129}, size_t{300}}) {
    SCOPED_TRACE(pairs);
    std::string longName;
    for (size_t i = 0; i < pairs; ++i) longName += "\xC3\xA4";
    longName += "\xFF|";
    std::u16string text = u"x";
    AppendLinuxNameAsWindows(longName, &text);
    EXPECT_EQ(text, u"x" + std::u16string(pairs, u'\u00e4') + u"\uF0FF\uF07C");
  }
}

TEST(Names, WindowsNamesNeverBecomeSlashOrNul) {
  // Every code unit the mapping might turn into a byte: none may give "/" or NUL.
  for (char32_t c = 0xF000; c <= 0xF0FF; ++c) {
    std::string linux = WindowsNameToLinux(std::u16string(1, char16_t(c)));
    EXPECT_EQ(linux.find('/'), std::string::npos) << std::hex << uint32_t(c);
    EXPECT_EQ(linux.find('\0'), std::string::npos) << std::hex << uint32_t(c);
  }
  // Private-use characters outside the mapped set pass as themselves.
  EXPECT_EQ(WindowsNameToLinux(u"\uF041"), "\xEF\x81\x81");
  EXPECT_EQ(WindowsNameToLinux(u"\uF02F"), "\xEF\x80\xAF");
  EXPECT_EQ(WindowsNameToLinux(u"x\xD800y"), "x\xEF\xBF\xBDy");  // lone surrogate
}

}  // namespace
}  // namespace vlt
