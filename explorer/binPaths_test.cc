// Bin paths, node texts, sizes and times of the explorer, case by case.
#include "explorer/binPaths.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include "platform/base/text.h"

namespace {

using vlt::U;
using vlt::Utf16ToUtf8;

TEST(BinPathsTest, DrivePartAndVolumeNodeText) {
  struct Case {
    const char* path;
    const char* drive;
    const char* node;
  } cases[] = {
      {"C:\\_VAULTINE_", "C:", "C:\\"},
      {"d:\\_vaultine_\\users", "d:", "D:\\"},
      {"z:", "z:", "Z:\\"},
      {"\\\\server\\share\\_VAULTINE_", "\\\\server\\share", "\\\\SERVER\\SHARE\\"},
      {"\\\\server\\share", "\\\\server\\share", "\\\\SERVER\\SHARE\\"},
      {"\\\\server", "\\\\server", "\\\\SERVER\\"},
      {"_VAULTINE_", "", "\\"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(Utf16ToUtf8(DrivePart(U(k.path))), k.drive);
    EXPECT_EQ(Utf16ToUtf8(VolumeNodeText(U(k.path))), k.node);
  }
}

// Trailing and then leading backslashes go, but inner ones stay: "\\Bins\Deep\\" gives
// "Bins\Deep". An input that is empty, or only backslashes, leaves nothing and falls back to the
// default name.
TEST(BinPathsTest, BinDirectoryNameLosesItsBackslashes) {
  struct Case {
    const char* configured;
    const char* name;
  } cases[] = {
      {"\\_VAULTINE_\\", "_VAULTINE_"},
      {"\\\\Bins\\Deep\\\\", "Bins\\Deep"},
      {"Plain", "Plain"},
      {"", "_VAULTINE_"},
      {"\\\\\\", "_VAULTINE_"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.configured);
    EXPECT_EQ(Utf16ToUtf8(TrimBinDirName(U(k.configured))), k.name);
  }
}

// The name is given lower-case and matched in the lower-cased path, so "_VAULTINE_" matches. Only
// the name and the one character after it are cut, so "C:\_VAULTINE_" keeps the backslash before
// the name and gives "C:\". In the last case the first "_vaultine_\" goes and the second name
// keeps its own case.
TEST(BinPathsTest, StrippingTheBinDirectoryName) {
  struct Case {
    const char* path;
    bool lower;
    const char* result;
  } cases[] = {
      {"C:\\_VAULTINE_\\Users\\Bob", true, "c:\\users\\bob"},
      {"C:\\_VAULTINE_\\Users\\Bob", false, "C:\\Users\\Bob"},
      {"C:\\_VAULTINE_", false, "C:\\"},
      {"C:\\Users", false, "C:\\Users"},  // no bin name: unchanged
      // Only the first occurrence goes.
      {"C:\\_vaultine_\\_VAULTINE_\\x", false, "C:\\_VAULTINE_\\x"},
  };
  // Each path is checked with the result both lower-cased and in its own case, as the case's flag
  // says.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(Utf16ToUtf8(StripBinDirName(U(k.path), u"_vaultine_", k.lower)), k.result);
  }
}

// Trace of the second case: the folder "C:\_VAULTINE_\" loses "_VAULTINE_\" to give "C:\", and
// then its trailing backslash, to give "C:". An entry outside any bin just keeps its folder, and a
// bare name with no backslash has the empty folder.
TEST(BinPathsTest, OriginalFolderOfAnEntry) {
  struct Case {
    const char* entry;
    const char* folder;
  } cases[] = {
      {"C:\\_VAULTINE_\\Users\\Bob\\(a)(0)(p)a", "C:\\Users\\Bob"},
      {"C:\\_VAULTINE_\\(a)(0)(p)a", "C:"},
      {"\\\\srv\\share\\_VAULTINE_\\Docs\\a", "\\\\srv\\share\\Docs"},
      {"C:\\Elsewhere\\a", "C:\\Elsewhere"},
      {"a", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.entry);
    EXPECT_EQ(Utf16ToUtf8(OriginalFolder(U(k.entry), u"_vaultine_")), k.folder);
  }
  // With no backslash in the path, the whole text is the file name.
  EXPECT_EQ(EntryFileName(u"C:\\_VAULTINE_\\x\\(a)(0)(p)a"), u"(a)(0)(p)a");
  EXPECT_EQ(EntryFileName(u"plain"), u"plain");
}

// Sizes of at most 10 digits get zeros in front up to 11 characters: 5368709120 has 10 digits and
// gains one "0". The largest uint64_t has 20 digits and is left as it is. UnpaddedSize has to give
// back exactly the decimal text.
TEST(BinPathsTest, SizesArePaddedToElevenDigitsAndShownWithoutThePadding) {
  struct Case {
    uint64_t size;
    const char* padded;
    const char* shown;
  } cases[] = {
      {0, "00000000000", "0"},
      {7, "00000000007", "7"},
      {10240, "00000010240", "10240"},
      {9999999999ull, "09999999999", "9999999999"},
      {12345678901ull, "12345678901", "12345678901"},
      {5368709120ull, "05368709120", "5368709120"},
      {18446744073709551615ull, "18446744073709551615", "18446744073709551615"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.padded);
    EXPECT_EQ(Utf16ToUtf8(PaddedSize(k.size)), k.padded);
    EXPECT_EQ(Utf16ToUtf8(UnpaddedSize(PaddedSize(k.size))), k.shown);
  }
  // An all-zero or empty text keeps one "0" rather than becoming empty.
  EXPECT_EQ(UnpaddedSize(u""), u"0");
  // The old text is longer than the result, so this checks that it is replaced whole and not
  // overwritten in place.
  std::u16string reused = u"a longer text than any size";
  AssignPaddedSize(42, &reused);
  EXPECT_EQ(reused, u"00000000042");
}

TEST(BinPathsTest, SplitPathKeepsEmptyNames) {
  EXPECT_EQ(SplitPath(u"Users\\Bob"), (std::vector<std::u16string>{u"Users", u"Bob"}));
  // A leading and a trailing backslash each give an empty name at that end, and the empty path
  // gives one empty name.
  EXPECT_EQ(SplitPath(u"\\Users\\"), (std::vector<std::u16string>{u"", u"Users", u""}));
  EXPECT_EQ(SplitPath(u""), (std::vector<std::u16string>{u""}));
}

TEST(BinPathsTest, DateTimesInTheLocalesShortDateAndLongTime) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
  // The US long time format carries a time-zone field 't', and LongTimeFormat must drop it.
  EXPECT_FALSE(LongTimeFormat(us).contains(u't'));
  struct Case {
    double value;
    const QLocale* locale;
    const char* text;
  } cases[] = {
      {40422.5, &us, "9/1/10 12:00:00 PM"},  // 1 September 2010, noon
      {40422.75, &de, "01.09.10 18:00:00"},
      {0.0, &de, "30.12.99 00:00:00"},
      {-1.25, &de, "29.12.99 06:00:00"},  // before the origin the time of day still counts up
      // A time that rounds to midnight belongs to the next day.
      {40422.0 + 86399.9996 / 86400.0, &de, "02.09.10 00:00:00"},
      {40422.0 + 3723.0 / 86400.0, &us, "9/1/10 1:02:03 AM"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(DateTimeText(k.value, *k.locale), QString::fromLatin1(k.text));
  }
}

// A time put together from the pieces of its format is the locale's own text: every 7th second of
// a day for formats of every kind in locales with other digits and AM/PM texts, and a sample of
// the day in every locale Qt knows with the locale's own formats.
TEST(BinPathsTest, TimesFromTheFormatsPiecesAreTheLocalesOwn) {
  const QString dateFormat = QStringLiteral("yyyy-MM-dd");
  // Text is appended after "kept ", to check that Append appends rather than replaces. Each
  // formatter stops after 3 wrong seconds, so one broken format cannot flood the output. Step
  // picks which seconds of the day are sampled.
  auto check = [&](const DateTimeFormatter& formatter, const QLocale& locale,
                   const QString& timeFormat, int step) {
    const QString date = locale.toString(QDate(2010, 9, 1), dateFormat) + u' ';
    int wrong = 0;
    for (int second = 0; second < 86400 && wrong < 3; second += step) {
      std::u16string text = u"kept ";
      formatter.Append(40422.0 + second / 86400.0, &text);
      const QString expected =
          date + locale.toString(QTime::fromMSecsSinceStartOfDay(second * 1000), timeFormat);
      if (text != u"kept " + expected.toStdU16String()) {
        ++wrong;
        ADD_FAILURE() << locale.name().toStdString() << " \"" << timeFormat.toStdString()
                      << "\" at second " << second << ": " << Utf16ToUtf8(text);
      }
    }
  };
  const QLocale locales[] = {
      QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::Arabic, QLocale::Egypt),
      QLocale(QLocale::Korean, QLocale::SouthKorea), QLocale(QLocale::German, QLocale::Germany)};
  // Every one of these must be taken apart: letters repeated three times, millisecond fields
  // (always zero here, since only whole seconds are formatted), quoted and doubled quotes, date
  // fields and an unterminated quote. Only a time zone falls back to the locale.
  const char* formats[] = {
      "h:mm:ss AP",
      "HH:mm:ss",
      "hh.mm.ss ap",
      "h 'o''clock' m 'min' s",
      "hhh:mmm:sss",
      "H:mm:ss.zzz",
      "H:mm:ss.z",
      "A h:m:s",
      "Ap h:mm:ss",
      "aP hh:mm:ss",
      "''h'' m:s",
      "dd MM yy H:mm:ss",
      "h:mm:ss 'unterminated quote a",
  };
  for (const QLocale& locale : locales) {
    SCOPED_TRACE(locale.name().toStdString());
    for (const char* format : formats) {
      SCOPED_TRACE(format);
      const DateTimeFormatter formatter(locale, dateFormat, QString::fromLatin1(format));
      EXPECT_TRUE(formatter.TakesTimesApart());
      check(formatter, locale, QString::fromLatin1(format), 7);
    }
  }
  // A time zone is left to the locale, with the same texts.
  const DateTimeFormatter zone(locales[0], dateFormat, QStringLiteral("h:mm:ss t"));
  EXPECT_FALSE(zone.TakesTimesApart());
  check(zone, locales[0], QStringLiteral("h:mm:ss t"), 3607);

  // Every locale Qt lists must have its own long time format taken apart. A step of 997 checks
  // about 87 seconds per locale.
  int apart = 0;
  const QList<QLocale> all =
      QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
  for (const QLocale& locale : all) {
    const DateTimeFormatter formatter(locale, dateFormat, LongTimeFormat(locale));
    apart += formatter.TakesTimesApart();
    check(formatter, locale, LongTimeFormat(locale), 997);
  }
  EXPECT_EQ(apart, all.size());
}

}  // namespace
