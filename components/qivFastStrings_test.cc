#include "components/qivFastStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/qivErrors.h"
#include "components/qivCRC64.h"
#include "platform/base/text.h"
#include "platform/testing/temp_machine.h"

// Allocation failures on demand for this test program: the next n allocations of the calling
// thread succeed, the one after throws std::bad_alloc once. Used by the tests of the pool and of
// the record table (qivDB_test.cc) for the paths that must not lose data when memory runs out.
namespace vlt::testing {
namespace {
thread_local int g_allocationsBeforeFailure = -1;  // negative: no failure armed
}
void FailAllocationAfter(int n) {
  g_allocationsBeforeFailure = n;
}
}  // namespace vlt::testing

void* operator new(std::size_t size) {
  int& left = vlt::testing::g_allocationsBeforeFailure;
  if (left == 0) {
    left = -1;
    throw std::bad_alloc();
  }
  if (left > 0) --left;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

using vlt::U;

// Two file names whose 32-bit check values are equal (found by a search over random names).
constexpr char16_t kCollideA[] = u"~WRL9ZR8FNK9.tmp";
constexpr char16_t kCollideB[] = u"~WRLL5BSB23C.tmp";

// A text whose check value has the same low 16 bits (bucket) as `text` but differs.
std::u16string SameBucketAs(std::u16string_view text) {
  uint32_t c = qivTextHash(text);
  for (int i = 0;; ++i) {
    std::u16string candidate = U("other" + std::to_string(i));
    uint32_t d = qivTextHash(candidate);
    if ((d & 0xFFFF) == (c & 0xFFFF) && d != c) return candidate;
  }
}

std::vector<std::u16string> Texts(const TQivFastStrings& list) {
  std::vector<std::u16string> out;
  list.GetStrings(out);
  return out;
}

class FastStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qivSetAssertReporter([this](const std::u16string& caption, const std::u16string&) {
      asserts.push_back(caption);
    });
  }
  void TearDown() override { qivSetAssertReporter(nullptr); }
  std::vector<std::u16string> asserts;
  TQivFastStrings list;
};

TEST_F(FastStringsTest, EmptyTextUsesTheFixedPoolEntry) {
  EXPECT_EQ(list.PoolSize(), 2);
  EXPECT_EQ(list.Add(u""), 0);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.PoolIndexAt(0), 1);
  EXPECT_EQ(list.Get(0), u"");
  EXPECT_EQ(list.PoolSize(), 2);
}

TEST_F(FastStringsTest, RepeatedTextSharesOnePoolEntry) {
  EXPECT_EQ(list.Add(u"C:\\Users\\Bob"), 0);
  EXPECT_EQ(list.Add(u"WINWORD.EXE"), 1);
  EXPECT_EQ(list.Add(u"C:\\Users\\Bob"), 2);
  EXPECT_EQ(list.PoolIndexAt(0), list.PoolIndexAt(2));
  EXPECT_EQ(list.PoolSize(), 4);
  EXPECT_EQ(Texts(list),
            (std::vector<std::u16string>{u"C:\\Users\\Bob", u"WINWORD.EXE", u"C:\\Users\\Bob"}));
  EXPECT_EQ(list.IndexOf(u"C:\\Users\\Bob", true, 1), 2);
  EXPECT_EQ(list.IndexOf(u"c:\\users\\BOB", false, 0), 0);
}

TEST_F(FastStringsTest, TextsWithTheSameCheckValueStayDistinct) {
  ASSERT_EQ(qivTextHash(kCollideA), qivTextHash(kCollideB));
  list.Add(kCollideA);
  list.Add(kCollideB);
  EXPECT_NE(list.PoolIndexAt(0), list.PoolIndexAt(1));
  EXPECT_EQ(list.IndexOfCaseSensitive(kCollideB, 0), 1);
  EXPECT_EQ(list.IndexOfCaseSensitive(kCollideA, 0), 0);  // through the pool search
  EXPECT_EQ(list.IndexOfCaseInsensitive(kCollideB, 0), 1);
  list.Add(kCollideA);  // the bucket holds B now: a second entry of A
  EXPECT_EQ(Texts(list), (std::vector<std::u16string>{kCollideA, kCollideB, kCollideA}));
  EXPECT_EQ(list.IndexOfCaseSensitive(kCollideA, 0), 2);

  // Replacing goes through the same lookup.
  list.Put(1, kCollideA);
  list.Put(0, kCollideB);
  EXPECT_EQ(Texts(list), (std::vector<std::u16string>{kCollideB, kCollideA, kCollideA}));
  EXPECT_EQ(list.IndexOfCaseSensitive(kCollideB, 0), 0);
}

TEST_F(FastStringsTest, ABucketTakenByAnotherTextGivesASecondPoolEntry) {
  std::u16string x = u"report.doc", y = SameBucketAs(x);
  list.Add(x);
  list.Add(y);
  list.Add(x);
  EXPECT_NE(list.PoolIndexAt(0), list.PoolIndexAt(2));
  EXPECT_EQ(list.PoolSize(), 5);
  // The search follows the bucket: the position using the newer entry.
  EXPECT_EQ(list.IndexOfCaseSensitive(x, 0), 2);
  EXPECT_EQ(list.IndexOfCaseInsensitive(x, 0), 0);
}

// A text added again right after itself shares the entry, exactly as the bucket lookup would
// decide: not when its bucket has gone to another text meanwhile.
TEST_F(FastStringsTest, ATextRepeatedByTheNextPositionSharesItsEntryWhileItsBucketNamesIt) {
  std::u16string x = u"C:\\Users\\Bob", y = SameBucketAs(x);
  list.Add(x);
  list.Add(x);
  list.Add(u"");
  list.Add(u"");
  EXPECT_EQ(list.PoolIndexAt(0), list.PoolIndexAt(1));
  EXPECT_EQ(list.PoolIndexAt(2), 1);
  EXPECT_EQ(list.PoolIndexAt(3), 1);
  EXPECT_EQ(list.PoolSize(), 3);

  // The last position holds x again once y's position is gone, but the bucket names y: x gets
  // an entry of its own, as it would from any other position.
  list.Clear();
  list.Add(x);
  list.Add(y);
  list.Delete(1);
  list.Add(x);
  EXPECT_NE(list.PoolIndexAt(0), list.PoolIndexAt(1));
  EXPECT_EQ(list.PoolSize(), 5);
  EXPECT_EQ(Texts(list), (std::vector<std::u16string>{x, x}));
  EXPECT_EQ(list.IndexOfCaseSensitive(x, 0), 1);  // the bucket's entry
}

// The pool files every text under its check value (qivTextHash), whatever the text holds: a
// text of that value's bucket takes the bucket over.
TEST_F(FastStringsTest, TextsOfEveryKindGoIntoTheBucketOfTheirCheckValue) {
  const std::u16string texts[] = {
      u"report 12.docx",
      std::u16string(512, u'a'),
      std::u16string(513, u'b'),
      std::u16string(600, u'c') + u"\u00e4",
      u"K\u00e4se",
      u"\U0001F600.txt",
      u"x\xD800y",
      u"\x7F",
      u"1234567",
      u"12345678",
      u"123456789",
      u"abcdefghijklmno\u00e4",
      u"\u00e4bcdefghijklmnop",
      u"C:\\_VAULTINE_\\Users\\Bob\\(report 12.docx)(01CB49D5B2A41E00)(WINWORD.EXE)report 12.docx",
      u"",
  };
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(text.substr(0, 20)));
    if (text.empty()) continue;  // the empty text has its fixed entry
    list.Clear();
    list.Add(text);
    list.Add(SameBucketAs(text));
    list.Add(text);
    EXPECT_NE(list.PoolIndexAt(0), list.PoolIndexAt(2));
    EXPECT_EQ(list.PoolSize(), 5);
    EXPECT_EQ(list.IndexOfCaseSensitive(text, 0), 2);
  }
}

TEST_F(FastStringsTest, CaseSensitiveSearchFallsBackToTheCaselessPoolSearch) {
  uint32_t upper = qivTextHash(u"ABC"), lower = qivTextHash(u"abc");
  ASSERT_NE(upper & 0xFFFF, lower & 0xFFFF);
  ASSERT_NE(lower & 0xFFFF, 0u);
  list.Add(u"ABC");
  EXPECT_EQ(list.IndexOfCaseInsensitive(u"abc", 0), 0);
  EXPECT_EQ(list.IndexOfCaseSensitive(u"abc", 0), -1);  // abc's bucket is empty
  list.Add(SameBucketAs(u"abc"));
  EXPECT_EQ(list.IndexOfCaseSensitive(u"abc", 0), 0);  // bucket owned by another text
  EXPECT_EQ(list.IndexOfCaseSensitive(u"abd", 0), -1);
}

TEST_F(FastStringsTest, SearchesStartAtTheGivenPosition) {
  for (const char16_t* s : {u"a", u"b", u"a", u"B"}) list.Add(s);
  struct Case {
    const char16_t* text;
    bool caseSensitive;
    int start, expected;
  } cases[] = {
      {u"a", true, 0, 0},  {u"a", true, 1, 2},   {u"a", true, 3, -1},  {u"b", false, 2, 3},
      {u"B", false, 0, 1}, {u"c", false, 0, -1}, {u"a", false, 4, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.caseSensitive << " " << c.start);
    EXPECT_EQ(list.IndexOf(c.text, c.caseSensitive, c.start), c.expected);
  }
}

TEST_F(FastStringsTest, DeleteRangesKeepThePool) {
  for (int i = 0; i < 5; ++i) list.Add(U("t" + std::to_string(i)));
  list.Delete(2, 1);
  EXPECT_EQ(list.Count(), 5);
  list.Delete(1, 2);
  EXPECT_EQ(Texts(list), (std::vector<std::u16string>{u"t0", u"t3", u"t4"}));
  list.Delete(0);
  list.Delete(0, list.Count() - 1);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.PoolSize(), 7);
  EXPECT_TRUE(asserts.empty());
}

TEST_F(FastStringsTest, DeleteBeyondTheEndIsReportedAndRemovesTheRest) {
  for (int i = 0; i < 4; ++i) list.Add(U("t" + std::to_string(i)));
  list.Delete(2, 6);
  EXPECT_EQ(asserts, std::vector<std::u16string>{u"Assertion Failed: TQivFastStrings.Delete"});
  EXPECT_EQ(Texts(list), (std::vector<std::u16string>{u"t0", u"t1"}));
}

TEST_F(FastStringsTest, IndexErrorsAreReportedAndChangeNothing) {
  list.Add(u"only");
  EXPECT_EQ(list.Get(1), u"");
  list.Put(-1, u"x");
  list.Delete(3);
  EXPECT_EQ(list.GetObject(1), nullptr);
  EXPECT_EQ(Texts(list), std::vector<std::u16string>{u"only"});
  EXPECT_EQ(asserts,
            (std::vector<std::u16string>{
                u"Assertion Failed: TQivFastStrings.Get: list index out of bounds (1)",
                u"Assertion Failed: TQivFastStrings.Put: list index out of bounds (-1)",
                u"Assertion Failed: TQivFastStrings.Delete: list index out of bounds (3)",
                u"Assertion Failed: TQivFastStrings.GetObject: list index out of bounds (1)"}));
}

TEST_F(FastStringsTest, RepeatedPutRebuildsThePoolInsteadOfGrowingIt) {
  int objects[3];
  for (int i = 0; i < 3; ++i) {
    list.Add(U("keep" + std::to_string(i)));
    list.PutObject(i, &objects[i]);
  }
  EXPECT_EQ(list.GetObject(1), &objects[1]);
  int largest = 0;
  for (int i = 0; i < 5000; ++i) {
    list.Put(1, U("value" + std::to_string(i)));
    largest = std::max(largest, list.PoolSize());
  }
  EXPECT_LE(largest, TQivFastStrings::kPackMinPool);
  EXPECT_EQ(Texts(list), (std::vector<std::u16string>{u"keep0", u"value4999", u"keep2"}));
  EXPECT_EQ(list.GetObject(0), nullptr);  // a rebuild forgets the objects
  // A rebuilt pool still shares and finds texts.
  EXPECT_EQ(list.Add(u"keep2"), 3);
  EXPECT_EQ(list.PoolIndexAt(3), list.PoolIndexAt(2));
  EXPECT_EQ(list.IndexOfCaseSensitive(u"value4999", 0), 1);
}

TEST_F(FastStringsTest, OutOfMemoryInAddLeavesTheListAsItWas) {
  std::vector<ErrorWindowReport> shown;
  qivSetErrorWindow([&](const ErrorWindowReport& r) { shown.push_back(r); }, u"VaultView");
  qivMemoryWarning(u"unrelated", u"", u"");  // so that the next report is no repeat
  shown.clear();

  list.Add(u"first");
  int failures = 0;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    std::u16string text = U("a text too long for the short-string buffer " + std::to_string(k));
    int count = list.Count(), pool = list.PoolSize();
    vlt::testing::FailAllocationAfter(k);
    int r = list.Add(text);
    vlt::testing::FailAllocationAfter(-1);
    if (r < 0) {
      ++failures;
      EXPECT_EQ(k, 0);  // copying the new text is the one allocation of this Add
      EXPECT_EQ(list.Count(), count);
      EXPECT_EQ(list.PoolSize(), pool);
      EXPECT_EQ(list.IndexOfCaseSensitive(text, 0), -1);
    } else {
      EXPECT_EQ(r, count);
      EXPECT_EQ(list.Get(r), text);
      EXPECT_EQ(list.IndexOfCaseSensitive(text, 0), r);
    }
  }
  qivSetErrorWindow(nullptr, u"Vaultine");
  EXPECT_EQ(failures, 1);
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown[0].message.find(u"Caller: TQivFastStrings.Add"), std::u16string::npos);
  EXPECT_FALSE(shown[0].plainError);
  EXPECT_EQ(list.Get(0), u"first");
}

TEST_F(FastStringsTest, LoadFromFileDecodesAndSplitsLines) {
  vlt::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::u16string> lines;
  } cases[] = {
      {"plain", "a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
      {"trailing", "one\r\n\r\ntwo\n", {u"one", u"", u"two"}},
      {"empty", "", {}},
      {"utf8",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9\n",
       {u"caf\u00e9"}},
      {"nobom", "caf\xC3\xA9", {u"caf\u00e9"}},
      {"utf16le",
       std::string("\xFF\xFE"
                   "a\0\xE9\0\n\0z\0",
                   10),
       {u"a\u00e9", u"z"}},
      {"utf16be", std::string("\xFE\xFF\0a\0\r\0\n\0b", 10), {u"a", u"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteFile(c.name, c.bytes);
    TQivFastStrings loaded;
    loaded.Add(u"before");
    ASSERT_TRUE(loaded.LoadFromFile(U(dir.path() + "/" + c.name)));
    std::vector<std::u16string> expected{u"before"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Texts(loaded), expected);
  }
  EXPECT_FALSE(list.LoadFromFile(U(dir.path() + "/missing")));
  EXPECT_FALSE(list.LoadFromFile(U(dir.path())));  // a directory cannot be read as text
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
