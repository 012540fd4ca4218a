/*
 * Checks ProtectionState against the contract in its header. Apply copies, cuts and upper-cases
 * the texts and appends the bin pattern to the exclude view. Start and Reset move between the
 * three states, and the applied views feed PassesNameFilters. Each test builds its record with
 * Record and holds the lock exclusively throughout, as Apply, Start and Reset require.
 */
#include "driver/protection_state.h"

#include <gtest/gtest.h>

#include "driver/protection_rules.h"

namespace vlt {
namespace {

// A command-2 record. The flags it leaves unset (backupMode, storePathName) stay zero, which
// ApplyBuildsTheViews expects to read as false.
VAULTINE_CONFIG Record(WStringView include, WStringView exclude,
                       WStringView binDir = u"\\_VAULTINE_\\") {
  VAULTINE_CONFIG r{};
  r.command = 2;
  r.undeleteDir.Set(binDir);
  r.fileFilterInclude.Set(include);
  r.fileFilterExclude.Set(exclude);
  // Sixteen units with no NUL, so the separation view spans all sixteen.
  r.separationChar.SetUnits(u"()[]{}##__!!$$~~");
  r.fileSizeMin = 7;
  r.fileSizeMax = 9;
  r.keepDirectoryStructure = 1;
  r.storeFileName = r.storeDeletionTime = r.storeProcess = 1;
  return r;
}

TEST(ProtectionStateTest, ApplyBuildsTheViews) {
  ProtectionState s;
  auto lock = s.LockExclusive();
  s.Apply(Record(u"*.doc", u"*.tmp"));
  const ConfigViews& v = s.views();
  EXPECT_EQ(v.undeleteDir, u"\\_VAULTINE_\\");
  EXPECT_EQ(v.fileFilterInclude, u"*.DOC");
  EXPECT_EQ(v.fileFilterExclude, u"*.TMP;\\_VAULTINE_\\*");
  EXPECT_EQ(v.separationChar, u"()[]{}##__!!$$~~");
  EXPECT_EQ(v.backslash, u"\\");
  EXPECT_EQ(v.fileSizeMin, 7u);
  EXPECT_EQ(v.fileSizeMax, 9u);
  EXPECT_TRUE(v.keepDirectoryStructure && v.storeFileName && v.storeProcess);
  EXPECT_FALSE(v.backupMode || v.storePathName);
  // The lower-case record mask matches either case once applied.
  EXPECT_TRUE(PassesNameFilters(u"\\A.DOC", v));
  EXPECT_TRUE(PassesNameFilters(u"\\a.doc", v));
  // Excluded because the appended bin pattern \_VAULTINE_\* matches once the name is compared in
  // upper case.
  EXPECT_FALSE(PassesNameFilters(u"\\_vaultine_\\a.doc", v));
  // The record itself is kept as received.
  EXPECT_EQ(s.config().fileFilterInclude.Get(), u"*.doc");
}

TEST(ProtectionStateTest, BinPatternIsAlwaysAppended) {
  struct Case {
    const char* what;
    WString exclude;
    WString binDir;
  } cases[] = {
      {"empty list: no separator", u"", u"\\_VAULTINE_\\"},
      {"list of 500 units", WString(496, u'X') + u".TMP", u"\\_VAULTINE_\\"},
      {"longest list and bin directory", WString(1023, u'Y'), u"\\" + WString(61, u'B') + u"\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProtectionState s;
    auto lock = s.LockExclusive();
    s.Apply(Record(u"*", c.exclude, c.binDir));
    WString pattern = c.binDir + u"*";
    // An empty list gets no separator, as the first case checks.
    WString expected = c.exclude.empty() ? pattern : c.exclude + u";" + pattern;
    EXPECT_EQ(s.views().fileFilterExclude, expected);
    // Whatever the list, deleting inside the bin is never protected.
    EXPECT_FALSE(PassesNameFilters(c.binDir + u"SUB\\(A)(0)(P)A", s.views()));
  }
}

TEST(ProtectionStateTest, UnterminatedFieldsAreCutAtTheirLastUnit) {
  VAULTINE_CONFIG r = Record(u"*", u"");
  // SetUnits fills every unit and leaves no NUL, so the 64 units are cut to 63 and the 1024 to
  // 1023.
  r.undeleteDir.SetUnits(WString(64, u'D'));
  r.fileFilterInclude.SetUnits(WString(1024, u'I'));
  ProtectionState s;
  auto lock = s.LockExclusive();
  s.Apply(r);
  EXPECT_EQ(s.views().undeleteDir, WString(63, u'D'));
  EXPECT_EQ(s.views().fileFilterInclude, WString(1023, u'I'));
}

TEST(ProtectionStateTest, StateChanges) {
  ProtectionState s;
  auto lock = s.LockExclusive();
  EXPECT_FALSE(s.ConfigLoaded());
  EXPECT_FALSE(s.Start());  // Unconfigured: start refused
  EXPECT_FALSE(s.ProtectionActive());
  s.Apply(Record(u"*", u""));
  EXPECT_TRUE(s.ConfigLoaded());
  EXPECT_FALSE(s.ProtectionActive());
  EXPECT_TRUE(s.Start());
  EXPECT_TRUE(s.Start());  // again while protecting
  EXPECT_TRUE(s.ProtectionActive());
  // Apply, unlike Stage, clears ProtectionActive.
  s.Apply(Record(u"*", u""));  // a new record stops protection until the next start
  EXPECT_TRUE(s.ConfigLoaded());
  EXPECT_FALSE(s.ProtectionActive());
  EXPECT_TRUE(s.Start());
  s.Reset();
  EXPECT_FALSE(s.ConfigLoaded());
  EXPECT_FALSE(s.ProtectionActive());
  EXPECT_FALSE(s.Start());
}

}  // namespace
}  // namespace vlt
