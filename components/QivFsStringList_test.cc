/*
 * Exercises TQivFsStringList ordering: the comparison folds ASCII letters only, sorting is stable
 * so equal texts keep the order they were added in, and search works in both unsorted and sorted
 * mode, including the insertion place reported for a missing text. Bad indexes are reported
 * through a replaced assertion reporter and otherwise ignored. Texts() reads the entries through
 * Get, so each check sees the order that callers see.
 */
#include "components/QivFsStringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qivErrors.h"

namespace {

std::vector<std::u16string> Texts(const TQivFsStringList& list) {
  std::vector<std::u16string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

TEST(QivFsStringList, CompareStringsFoldsOnlyAsciiLetters) {
  struct Case {
    std::u16string a, b;
    int sign;
  } cases[] = {
      {u"abc", u"ABC", 0},       {u"Report.DOC", u"report.doc", 0},
      {u"a", u"b", -1},          {u"B", u"a", 1},
      {u"ab", u"abc", -1},       {u"", u"", 0},
      {u"_", u"a", 1},  // letters fold to upper case, which sorts before "_"
      {u"\u00e9", u"\u00c9", 1}, {u"00000000010", u"00000000009", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " vs " +
                 std::string(c.b.begin(), c.b.end()));
    int r = TQivFsStringList::CompareStrings(c.a, c.b);
    // Only the sign of the result is compared. Digits compare as code units, not as numbers, so
    // "…010" sorts after "…009" because '1' is greater than '0'.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(QivFsStringList, SortPutsBothCasesOfALetterBeforeTheNext) {
  TQivFsStringList list;
  list.AddObject(u"b", 0);
  list.AddObject(u"A", 1);
  list.AddObject(u"a", 2);
  list.Sort();
  EXPECT_EQ(list.Get(2), u"b");
  EXPECT_EQ(list.GetObject(2), 0);
  // Equal texts keep the order they were added in.
  EXPECT_EQ(list.GetObject(0), 1);
  EXPECT_EQ(list.GetObject(1), 2);
  EXPECT_FALSE(list.Sorted());  // a one-time sort leaves the list unsorted for later adds
  EXPECT_EQ(list.IndexOfObject(2), 1);
  EXPECT_EQ(list.IndexOfObject(7), -1);
}

TEST(QivFsStringList, IndexOfFindsTheFirstEqualEntrySortedOrNot) {
  TQivFsStringList list;
  for (const char16_t* s : {u"zeta", u"Beta", u"alpha", u"BETA", u"beta", u"gamma"}) list.Add(s);
  // Among the three spellings of beta, the linear search returns the first added, "Beta" at index
  // 1.
  EXPECT_EQ(list.IndexOf(u"beta"), 1);  // linear while unsorted
  EXPECT_EQ(list.IndexOf(u"delta"), -1);

  list.SetSorted(true);
  EXPECT_EQ(Texts(list),
            (std::vector<std::u16string>{u"alpha", u"Beta", u"BETA", u"beta", u"gamma", u"zeta"}));
  EXPECT_EQ(list.IndexOf(u"bEtA"), 1);  // by halves, the first of the equal entries
  EXPECT_EQ(list.IndexOf(u"ZETA"), 5);
  EXPECT_EQ(list.IndexOf(u"delta"), -1);
  int at = -1;
  EXPECT_FALSE(list.Find(u"delta", &at));
  // A missing "delta" reports the place before "gamma" as its insertion index.
  EXPECT_EQ(at, 4);

  // While sorted, Add inserts at the place of the text, after equal ones.
  EXPECT_EQ(list.Add(u"Delta"), 4);
  // upper_bound puts "ALPHA" after the equal "alpha", so it lands at 1 and "alpha" stays first.
  EXPECT_EQ(list.Add(u"ALPHA"), 1);
  EXPECT_EQ(list.Get(0), u"alpha");

  list.Exchange(0, 1);
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(list.Get(0), u"ALPHA");
}

TEST(QivFsStringList, IndexOutOfRangeIsReportedAndIgnored) {
  std::vector<std::u16string> captions;
  // Captions are collected instead of shown. The reporter is reset before the checks, so a failing
  // check does not leave it installed for other tests.
  qivSetAssertReporter(
      [&](const std::u16string& c, const std::u16string&) { captions.push_back(c); });
  TQivFsStringList list;
  list.Add(u"x");
  // A bad index gives empty text. Delete with a bad index leaves the count unchanged.
  EXPECT_EQ(list.Get(1), u"");
  list.Delete(-1);
  qivSetAssertReporter(nullptr);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(captions,
            (std::vector<std::u16string>{
                u"Assertion Failed: TQivFsStringList.Get: list index out of bounds (1)",
                u"Assertion Failed: TQivFsStringList.Delete: list index out of bounds (-1)"}));
}

}  // namespace
