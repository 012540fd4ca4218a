/*
 * Checks the window-free settings rules against tables of typed input and expected output, each
 * case named by SCOPED_TRACE so a failure shows which input broke. The mask-list test builds its
 * list to land exactly on the field's limit, and one version check reads the machine the tests run
 * on.
 */
#include "control/qivSettingsRules.h"

#include <gtest/gtest.h>

namespace {

// The user's allowed characters lead, the defaults follow, and the cut to 16 decides what
// survives: "()()" plus the defaults keeps only two of each, which pushes "~~" off the end.
TEST(SettingsRules, SeparationCharsKeepTheUsersPairsFirst) {
  const struct {
    const char* typed;
    const char* kept;
  } cases[] = {
      {"", "()[]{}##__!!$$~~"},       {"()[]{}##__!!$$~~", "()[]{}##__!!$$~~"},
      {"a#b#", "##()[]{}__!!$$~~"},  // letters dropped, "##" first
      {"##", "##()[]{}__!!$$~~"},     {"~~$$", "~~$$()[]{}##__!!"},
      {"((((", "(()[]{}##__!!$$~"},  // no character more than twice
      {"()()()", "()()[]{}##__!!$$"}, {"<>|", "()[]{}##__!!$$~~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(NormalizeSeparationChars(QString::fromLatin1(c.typed)), QLatin1String(c.kept));
  }
}

// A non-Latin letter is dropped and reported just like "*" or ":", while slashes alone never set
// removedInvalid; empty input yields an empty name, unflagged.
TEST(SettingsRules, BinDirectoryNameCleaning) {
  const struct {
    QString typed;
    const char* name;
    bool removedInvalid;
  } cases[] = {
      {"my bin/\\*", "my bin", true},  // slashes go silently, the star is reported
      {"\\_VAULTINE_", "_VAULTINE_", false},
      {"a\\b/c", "abc", false},
      {"Bin-1.&!#~_", "Bin-1.&!#~_", false},
      {QString::fromUtf8("b\xC3\xA4r"), "br", true},
      {"a:b?c", "abc", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    CleanedBinDirectory cleaned = CleanBinDirectoryName(c.typed);
    EXPECT_EQ(cleaned.name, QLatin1String(c.name));
    EXPECT_EQ(cleaned.removedInvalid, c.removedInvalid);
  }
}

// The accepted list shows backslashes anywhere are ignored; the refused list shows a near match, a
// prefix and doubled blanks all fail.
TEST(SettingsRules, ReservedBinDirectoryNames) {
  for (const char* name :
       {"windows", "WINDOWS", "\\Windows\\", "program files", "\\Program Files", "\\win\\dows"})
    EXPECT_TRUE(IsReservedBinDirectoryName(QLatin1String(name))) << name;
  for (const char* name : {"windows2", "program", "_VAULTINE_", "program  files", ""})
    EXPECT_FALSE(IsReservedBinDirectoryName(QLatin1String(name))) << name;
}

TEST(SettingsRules, MaskListFitsWholeMasksOnly) {
  // 100 masks of 9 characters and 99 separators: 999; three more characters fill the field.
  QStringList lines;
  for (int i = 0; i < 100; ++i) lines.append(QStringLiteral("*.ext%1xxx").arg(i % 10));
  int length = 0;
  EXPECT_TRUE(MaskListFits(lines, &length));
  EXPECT_EQ(length, 999);
  lines.append(QStringLiteral("*.abcdefghijklmnopqrstu"));  // 1023 with its ";"
  EXPECT_TRUE(MaskListFits(lines, &length));
  EXPECT_EQ(length, 1023);
  // One more character makes 1024, past kMaskListMaxLength, so the list no longer fits while
  // length still reports the full need.
  lines.last().append(u'x');
  EXPECT_FALSE(MaskListFits(lines, &length));
  EXPECT_EQ(length, 1024);
  // Empty lines take no room.
  EXPECT_TRUE(MaskListFits({"*.doc", "", "*.xls"}, &length));
  // Eleven is "*.doc;*.xls": the empty line adds neither text nor a separator.
  EXPECT_EQ(length, 11);
}

TEST(SettingsRules, SystemVersionVerdicts) {
  const struct {
    SystemVersionInfo info;
    SystemVerdict verdict;
  } cases[] = {
      {{true, true, 5, 1, 2600, 0}, SystemVerdict::ServicePackTooOld},
      {{true, true, 5, 1, 2600, 1}, SystemVerdict::ServicePackTooOld},
      {{true, true, 5, 1, 2600, 2}, SystemVerdict::Supported},
      {{true, true, 5, 2, 3790, 0}, SystemVerdict::Supported},
      {{true, true, 10, 0, 19045, 0}, SystemVerdict::Supported},
      {{true, false, 4, 90, 3000, 0}, SystemVerdict::Unsupported},
      {{false, true, 0, 0, 0, 0}, SystemVerdict::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.info.major << "." << c.info.minor << "." << c.info.build
                                    << " sp" << c.info.servicePackMajor);
    EXPECT_EQ(CheckSystemVersion(c.info), c.verdict);
  }
  // Reads the real system, so this passes only on a host the check supports.
  EXPECT_EQ(CheckSystemVersion(CurrentSystemVersion()), SystemVerdict::Supported);
}

TEST(SettingsRules, CommandLineInOrderAnyCase) {
  using A = CommandLineAction;
  // Mixed case, two ShowLog aliases and unknown arguments in between check order, duplicates and
  // case folding at once; an empty list gives no action.
  EXPECT_EQ(ParseCommandLine({"/START", "x", "/Stop", "/minimized", "/LOG", "/debug", "/Minimize",
                              "/uninstall", "start", "/start2"}),
            (std::vector<A>{A::Start, A::Stop, A::Minimize, A::ShowLog, A::ShowLog, A::Minimize,
                            A::Uninstall}));
  EXPECT_TRUE(ParseCommandLine({}).empty());
}

}  // namespace
