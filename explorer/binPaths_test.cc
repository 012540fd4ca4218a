// Bin paths, node texts, sizes and times of the explorer, case by case.
#include "explorer/binPaths.h"

#include <gtest/gtest.h>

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
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(Utf16ToUtf8(StripBinDirName(U(k.path), u"_vaultine_", k.lower)), k.result);
  }
}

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
  EXPECT_EQ(EntryFileName(u"C:\\_VAULTINE_\\x\\(a)(0)(p)a"), u"(a)(0)(p)a");
  EXPECT_EQ(EntryFileName(u"plain"), u"plain");
}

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
  EXPECT_EQ(UnpaddedSize(u""), u"0");
}

TEST(BinPathsTest, SplitPathKeepsEmptyNames) {
  EXPECT_EQ(SplitPath(u"Users\\Bob"), (std::vector<std::u16string>{u"Users", u"Bob"}));
  EXPECT_EQ(SplitPath(u"\\Users\\"), (std::vector<std::u16string>{u"", u"Users", u""}));
  EXPECT_EQ(SplitPath(u""), (std::vector<std::u16string>{u""}));
}

TEST(BinPathsTest, DateTimesInTheLocalesShortDateAndLongTime) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QLocale de(QLocale::German, QLocale::Germany);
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

}  // namespace
