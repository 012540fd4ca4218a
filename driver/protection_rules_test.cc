/*
 * Checks the mask matcher against the expression syntax, the ";" splitting of mask lists, and the
 * name and size filters. It also covers request classification and the order of DecideProtection's
 * rules, including when the size query may run. Each test is a table of cases run under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "driver/protection_rules.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace vlt {
namespace {

// The whole name must match, so "B.DOC" fails on "\B.DOC" because of its leading backslash.
// "AB*BA" fails on "ABA" because the literal head and tail need 4 characters and the name has 3.
// "<" fails on "\DIR.X\FILE" because its only period is at index 4, and '<' cannot consume
// anything after that.
TEST(MatchMaskTest, ExpressionSyntax) {
  struct Case {
    const char16_t* mask;
    const char16_t* name;
    bool match;
  } cases[] = {
      // "*": any run, across backslashes; the whole name must match.
      {u"*.DOC", u"\\A\\B.DOC", true},
      {u"*.DOC", u"\\A\\B.DOCX", false},
      {u"\\TEMP\\*", u"\\TEMP\\X\\Y.TXT", true},
      {u"\\TEMP\\*", u"\\TEMP", false},
      {u"B.DOC", u"\\B.DOC", false},
      {u"*", u"\\", true},
      {u"**", u"\\A", true},
      {u"*\\TEMP\\*", u"\\USERS\\BOB\\TEMP\\A", true},
      {u"*\\TEMP\\*", u"\\USERS\\BOB\\TEMPO\\A", false},
      // case-insensitive, also beyond ASCII
      {u"*.DOC", u"\\a.doc", true},
      {u"*.doc", u"\\A.DOC", true},
      {u"\\\u00c9T\u00c9*", u"\\\u00e9t\u00e9.txt", true},
      // "?": exactly one character
      {u"\\?.TXT", u"\\A.TXT", true},
      {u"\\?.TXT", u"\\.TXT", false},
      {u"\\?.TXT", u"\\AB.TXT", false},
      {u"\\A?", u"\\A\\", true},
      // "<": any run up to and including the last period
      {u"\\<TXT", u"\\A.B.TXT", true},
      {u"\\<.TXT", u"\\A.B.TXT", true},
      {u"\\<", u"\\README", true},  // no period: any run
      {u"\\<", u"\\A.TXT", false},  // cannot pass the last period
      {u"\\<\"", u"\\README", true},
      {u"\\<\"", u"\\A.TXT", false},
      {u"\\<T", u"\\A.TXT", false},
      {u"<", u"\\DIR.X\\FILE", false},
      // ">": one character, nothing at a period or at the end
      {u"\\A>>>", u"\\A", true},
      {u"\\A>>>", u"\\ABC", true},
      {u"\\A>>>", u"\\ABCDE", false},
      {u"\\A>>.TXT", u"\\A.TXT", true},
      {u"\\A>.TXT", u"\\AB.TXT", true},
      {u"\\A>TXT", u"\\A.TXT", false},  // ">" never consumes the period
      // "\"": a period, or nothing at the end
      {u"\\A\"TXT", u"\\A.TXT", true},
      {u"\\A\"", u"\\A", true},
      {u"\\A\"", u"\\A.", true},
      {u"\\A\"TXT", u"\\AXTXT", false},
      // literal characters, including ";" (a mask's first character)
      {u";*.TMP", u"\\A.TMP", false},
      {u";*.TMP", u";\\A.TMP", true},
      {u"\\A.TXT", u"\\a.txt", true},
      {u"AB*BA", u"ABA", false},  // head and tail may not overlap
      {u"AB*BA", u"ABBA", true},
      {u"A*A", u"A", false},
      {u"", u"", true},
      {u"", u"\\A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.mask) + " vs " + Utf16ToUtf8(c.name));
    // The arguments are name then mask, the reverse of the order in the table.
    EXPECT_EQ(MatchMask(c.name, c.mask), c.match);
  }
}

TEST(MatchMaskTest, NoExponentialBlowUp) {
  // A backtracking matcher takes ages here; this one answers after 4000 x 14 steps.
  WString name(4000, u'A');
  // The mask ends in a literal 'B', so the literal-tail check rejects it before the automaton
  // runs.
  EXPECT_FALSE(MatchMask(name, u"*A*A*A*A*A*A*B"));
  EXPECT_FALSE(MatchMask(name, u"*A*A*A*A*A*A*B*"));  // not decided by the literal tail
  // This one reaches the automaton, which keeps up to 15 live states for each of the 4000
  // characters.
  EXPECT_TRUE(MatchMask(name, u"*A*A*A*A*A*A*A"));
  // Masks longer than the matcher's inline state sets take the heap path.
  WString longMask = WString(3000, u'?') + u"*";
  // 3000 '?' and a '*' give 3002 states, more than the 1280 held inline. The first 3000 characters
  // are consumed one each, and '*' takes the other 1000.
  EXPECT_TRUE(MatchMask(name, longMask));
  // After 2999 characters the automaton sits before the last '?', which cannot be skipped at the
  // end of the name.
  EXPECT_FALSE(MatchMask(WString(2999, u'A'), longMask));
}

// A mask ends before the first ";" after its own first unit, so a doubled or leading ";" becomes
// the first character of the next mask.
TEST(MatchMaskListTest, SplittingRule) {
  struct Case {
    const char16_t* list;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*.TMP;*.BAK", u"\\X.BAK", true},
      {u"*.TMP;*.BAK", u"\\X.TMP", true},
      {u"*.TMP;*.BAK", u"\\X.DOC", false},
      // ";;" makes the second mask ";*.BAK", which matches no ordinary name
      {u"*.TMP;;*.BAK", u"\\X.BAK", false},
      {u"*.TMP;;*.BAK", u"\\X.TMP", true},
      {u"*.TMP;;*.BAK", u";\\X.BAK", true},
      // a leading ";" belongs to the single mask ";*.TMP"
      {u";*.TMP", u"\\X.TMP", false},
      // a trailing ";" adds nothing that matches
      {u"*.TMP;", u"\\X.TMP", true},
      {u"*.TMP;", u"\\X", false},
      {u";", u"\\X", false},
      {u"", u"\\X", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.list) + " vs " + Utf16ToUtf8(c.name));
    EXPECT_EQ(MatchMaskList(c.name, c.list), c.match);
  }
}

// Limits default to 0: no name can be below a minimum of 0, and a maximum of 0 sets no limit.
ConfigViews Views(const char16_t* include, const char16_t* exclude, DWORD min = 0, DWORD max = 0) {
  ConfigViews v;
  v.fileFilterInclude = include;
  v.fileFilterExclude = exclude;
  v.fileSizeMin = min;
  v.fileSizeMax = max;
  return v;
}

TEST(PassesFiltersTest, NamesAndSizes) {
  // 2^32 = 4294967296 bytes, one more than the largest DWORD limit. The sizes are compared as
  // int64_t, so nothing wraps.
  constexpr int64_t k4GiB = int64_t{1} << 32;
  const std::optional<int64_t> unknown;
  struct Case {
    const char* what;
    ConfigViews views;
    const char16_t* name;
    std::optional<int64_t> size;
    bool passes;
  } cases[] = {
      {"include all", Views(u"*", u""), u"\\ANY\\FILE.XYZ", 5, true},
      {"empty include includes all", Views(u"", u""), u"\\A.TXT", unknown, true},
      {"excluded folder", Views(u"*.DOC", u"\\TEMP\\*"), u"\\TEMP\\A.DOC", unknown, false},
      {"included", Views(u"*.DOC", u"\\TEMP\\*"), u"\\B\\A.DOC", unknown, true},
      {"not included", Views(u"*.DOC", u"\\TEMP\\*"), u"\\B\\A.TXT", unknown, false},
      {"exclusion wins", Views(u"*", u"*"), u"\\A", unknown, false},
      {"bin pattern", Views(u"*", u"*.TMP;\\_VAULTINE_\\*"), u"\\_VAULTINE_\\A.TXT", 1, false},
      {"bin pattern is anchored", Views(u"*", u"*.TMP;\\_VAULTINE_\\*"),
       u"\\DATA\\_VAULTINE_\\A.TXT", 1, true},
      {"min reached", Views(u"*", u"", 100), u"\\A", 100, true},
      {"below min", Views(u"*", u"", 100), u"\\A", 99, false},
      {"max reached", Views(u"*", u"", 0, 100), u"\\A", 100, true},
      {"above max", Views(u"*", u"", 0, 100), u"\\A", 101, false},
      {"no max", Views(u"*", u"", 0, 0), u"\\A", 5 * k4GiB, true},
      {"max 1", Views(u"*", u"", 0, 1), u"\\A", k4GiB, false},
      {"largest min", Views(u"*", u"", 0xFFFFFFFF), u"\\A", k4GiB - 1, true},
      {"unknown size skips limits", Views(u"*", u"", 1000, 1), u"\\A", unknown, true},
      {"name fails before size", Views(u"*.DOC", u""), u"\\A.TXT", 5, false},
  };
  // "largest min" passes because 0xFFFFFFFF equals k4GiB - 1 exactly. "unknown size" passes even
  // with min 1000 above max 1, because limits apply only to a known size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PassesFilters(c.name, c.size, c.views), c.passes);
  }
}

// Only Create reads createOptions, so cleanup and other requests carrying FILE_DELETE_ON_CLOSE are
// not candidates. 0x40 stands for an unrelated option bit. A disposition counts only with a
// non-null buffer of at least one byte whose first byte is exactly 1.
TEST(ClassifyRequestTest, Kinds) {
  const uint8_t one = 1, two = 2, zero = 0;
  struct Case {
    const char* what;
    FilterRequest request;
    RequestClass kind;
  } cases[] = {
      {"open with delete-on-close",
       {RequestOperation::Create, FILE_DELETE_ON_CLOSE | 0x40, 0, nullptr, 0},
       RequestClass::CandidateOnOpen},
      {"plain open", {RequestOperation::Create, 0x40, 0, nullptr, 0}, RequestClass::NotCandidate},
      {"disposition 1",
       {RequestOperation::SetInformation, 0, FileDispositionInformation, &one, 1},
       RequestClass::CandidateOnDisposition},
      {"disposition 2",
       {RequestOperation::SetInformation, 0, FileDispositionInformation, &two, 1},
       RequestClass::NotCandidate},
      {"disposition 0",
       {RequestOperation::SetInformation, 0, FileDispositionInformation, &zero, 1},
       RequestClass::NotCandidate},
      {"disposition without buffer",
       {RequestOperation::SetInformation, 0, FileDispositionInformation, nullptr, 1},
       RequestClass::NotCandidate},
      {"disposition with empty buffer",
       {RequestOperation::SetInformation, 0, FileDispositionInformation, &one, 0},
       RequestClass::NotCandidate},
      {"other information class",
       {RequestOperation::SetInformation, 0, 10, &one, 1},
       RequestClass::NotCandidate},
      {"cleanup",
       {RequestOperation::Cleanup, FILE_DELETE_ON_CLOSE, 0, nullptr, 0},
       RequestClass::NotCandidate},
      {"other",
       {RequestOperation::Other, FILE_DELETE_ON_CLOSE, 0, nullptr, 0},
       RequestClass::NotCandidate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassifyRequest(c.request), c.kind);
  }
}

TEST(DecideProtectionTest, RulesInOrder) {
  static const uint8_t kDelete = 1;
  const FilterRequest open{RequestOperation::Create, FILE_DELETE_ON_CLOSE, 0, nullptr, 0};
  const FilterRequest dispose{RequestOperation::SetInformation, 0, FileDispositionInformation,
                              &kDelete, 1};
  // Sets every flag to the protected case, so each case changes only the request and the name.
  auto inputs = [](FilterRequest r, const char16_t* name) {
    DecisionInputs in;
    in.protectionActive = true;
    in.hasFileObject = true;
    in.hasRequestData = true;
    in.request = r;
    in.directory = DirectoryAnswer::No;
    in.normalizedNameAvailable = true;
    in.openName = name;
    return in;
  };
  // A minimum of 1000 with no maximum, so a disposition candidate whose name passes triggers the
  // size query. noLimits leaves both limits at 0, so no query is made.
  const ConfigViews views = Views(u"*.DOC", u"\\_VAULTINE_\\*", 1000);
  const ConfigViews noLimits = Views(u"*.DOC", u"\\_VAULTINE_\\*");
  struct Case {
    const char* what;
    DecisionInputs in;
    int64_t size;
    RequestClass result;
    // Expected only for a set-disposition candidate that passed the name tests while a limit is
    // set.
    bool sizeQueried;
    const ConfigViews* rules = nullptr;  // views when null
  } cases[] = {
      {"protected by disposition", inputs(dispose, u"\\A.DOC"), 5000,
       RequestClass::CandidateOnDisposition, true},
      {"disposition below min size", inputs(dispose, u"\\A.DOC"), 1, RequestClass::NotCandidate,
       true},
      {"open: size unknown, limits not applied", inputs(open, u"\\A.DOC"), 1,
       RequestClass::CandidateOnOpen, false},
      {"name fails: no size query", inputs(dispose, u"\\A.TXT"), 5000, RequestClass::NotCandidate,
       false},
      {"bin excluded", inputs(dispose, u"\\_VAULTINE_\\A.DOC"), 5000, RequestClass::NotCandidate,
       false},
      {"no size limits: no size query", inputs(dispose, u"\\A.DOC"), 1,
       RequestClass::CandidateOnDisposition, false, &noLimits},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool queried = false;
    // Records that DecideProtection called the query and returns the case's size.
    auto size = [&]() -> std::optional<int64_t> {
      queried = true;
      return c.size;
    };
    EXPECT_EQ(DecideProtection(c.in, c.rules ? *c.rules : views, size), c.result);
    EXPECT_EQ(queried, c.sizeQueried);
  }

  // Each earlier rule passes a request that would otherwise be protected.
  auto unknownSize = [] { return std::optional<int64_t>(); };
  const DecisionInputs good = inputs(open, u"\\A.DOC");
  // ASSERT, so that each later NotCandidate can only come from the one field changed after it.
  ASSERT_EQ(DecideProtection(good, views, unknownSize), RequestClass::CandidateOnOpen);
  DecisionInputs in = good;
  in.protectionActive = false;
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::NotCandidate);
  in = good;
  in.hasFileObject = false;
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::NotCandidate);
  in = good;
  in.hasRequestData = false;
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::NotCandidate);
  in = good;
  // Without FILE_DELETE_ON_CLOSE the open is no longer a candidate.
  in.request.createOptions = 0;
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::NotCandidate);
  in = good;
  in.directory = DirectoryAnswer::Yes;
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::NotCandidate);
  // Only Yes excludes a directory; CannotTell gives the same result as a file.
  in.directory = DirectoryAnswer::CannotTell;  // treated as a file
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::CandidateOnOpen);
  in = good;
  // The name tests are never reached, although "\A.DOC" would pass them.
  in.normalizedNameAvailable = false;
  EXPECT_EQ(DecideProtection(in, views, unknownSize), RequestClass::NotCandidate);
}

}  // namespace
}  // namespace vlt
