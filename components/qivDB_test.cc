/*
 * Exercises the record table TQivDb through its public calls and checks records, field names and
 * reported assertion captions. Each test starts from the empty table in the DbTest fixture. SetUp
 * sends every assertion report into the fixture's asserts list, so a test can require that misuse
 * is reported exactly once under a given caption, or not at all. Records and Fields read the whole
 * table back as plain vectors for comparison. Later tests force allocation failures with
 * FailAllocationAfter and run threads against the table's lock.
 */
#include "components/qivDB.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qivErrors.h"
#include "components/qivCRC64.h"
#include "platform/base/text.h"

namespace vlt::testing {
// Defined in qivFastStrings_test.cc, linked into the same test program.
void FailAllocationAfter(int n);
}  // namespace vlt::testing

namespace {

using Strings = std::vector<std::u16string>;
using vlt::U;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the caption is kept; it arrives as "Assertion Failed: " followed by the operation's
    // name.
    qivSetAssertReporter([this](const std::u16string& caption, const std::u16string&) {
      asserts.push_back(caption);
    });
  }
  // The reporter captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { qivSetAssertReporter(nullptr); }

  // Every record as its values in field order.
  std::vector<Strings> Records() {
    std::vector<Strings> out;
    for (int i = 0; i < db.Count(); ++i) {
      Strings rec;
      // Fills rec with the record's values in field order.
      db.Get(i, &rec);
      out.push_back(rec);
    }
    return out;
  }
  Strings Fields() {
    Strings f;
    db.GetFields(f);
    return f;
  }
  // A table of fields Filename and Path whose record i holds f<i> and p<i>.
  void FillNumbered(int n) {
    for (int i = 0; i < n; ++i) {
      // The first Add creates the Filename field and the first SetRec creates Path; for n = 2 the
      // table holds {f0, p0} and {f1, p1}.
      int r = db.Add(u"Filename", U("f" + std::to_string(i)));
      db.SetRec(r, u"Path", U("p" + std::to_string(i)));
    }
  }

  Strings asserts;
  TQivDb db;
};

TEST_F(DbTest, ANewTableIsEmpty) {
  EXPECT_EQ(db.Count(), 0);
  EXPECT_EQ(db.FieldCount(), 0);
  EXPECT_EQ(db.Get(0, 0), u"");
  EXPECT_EQ(db.Get(0, u"Filename"), u"");
  EXPECT_TRUE(asserts.empty());
}

TEST_F(DbTest, AddAndSetRecCreateFieldsAndFillEarlierRecords) {
  EXPECT_EQ(db.Add(u"Filename", u"report.doc"), 0);
  EXPECT_EQ(Fields(), Strings{u"Filename"});
  // The field is found ignoring case, so the value goes into record 1 under Filename.
  EXPECT_EQ(db.Add(u"filename", u"notes.txt"), 1);  // found ignoring case: no new field
  db.SetRec(0, u"Path", u"C:\\Users\\Bob");
  EXPECT_EQ(Fields(), (Strings{u"Filename", u"Path"}));
  EXPECT_EQ(Records(),
            (std::vector<Strings>{{u"report.doc", u"C:\\Users\\Bob"}, {u"notes.txt", u""}}));
  EXPECT_EQ(db.Add(u"Size", u"00000010240"), 2);
  EXPECT_EQ(Records()[2], (Strings{u"", u"", u"00000010240"}));
  EXPECT_EQ(db.Get(0, u"PATH"), u"C:\\Users\\Bob");
  EXPECT_EQ(db.Get(0, u"Nope"), u"");
  // Values are joined by single spaces. Record 0 now has an empty Size value, and that empty third
  // value is what produces the trailing space.
  EXPECT_EQ(db.GetRecordAsStr(0), u"report.doc C:\\Users\\Bob ");
  EXPECT_TRUE(db.FieldExists(u"FILENAME"));
  EXPECT_FALSE(db.FieldExists(u"File"));
  EXPECT_EQ(db.GetField(1), u"Path");
  EXPECT_TRUE(asserts.empty());
}

TEST_F(DbTest, AddContentsNamesNewFieldsFromMinusOneAndPadsTheCallersList) {
  Strings three{u"a", u"b", u"c"};
  EXPECT_EQ(db.Add(three), 0);
  // Field names for unnamed columns are numbered from -1, so three values give field-1, field0 and
  // field1.
  EXPECT_EQ(Fields(), (Strings{u"field-1", u"field0", u"field1"}));
  Strings one{u"x"};
  EXPECT_EQ(db.Add(one), 1);
  // A shorter list is padded in the caller's own vector up to the field count.
  EXPECT_EQ(one, (Strings{u"x", u"", u""}));
  Strings four{u"1", u"2", u"3", u"4"};
  EXPECT_EQ(db.Add(four), 2);
  EXPECT_EQ(Fields(), (Strings{u"field-1", u"field0", u"field1", u"field2"}));
  EXPECT_EQ(Records(),
            (std::vector<Strings>{
                {u"a", u"b", u"c", u""}, {u"x", u"", u"", u""}, {u"1", u"2", u"3", u"4"}}));
  Strings none;
  EXPECT_EQ(db.Add(none), 3);  // padded to an empty record
  TQivDb empty;
  Strings nothing;
  // A table without fields cannot take an empty record: the result is -1 and no field is made.
  EXPECT_EQ(empty.Add(nothing), -1);
  EXPECT_EQ(empty.FieldCount(), 0);
}

TEST_F(DbTest, DeleteByListUsesTheIndexesBeforeTheDeletion) {
  FillNumbered(6);
  // The indexes refer to positions before any removal: removing 0, 2 and 5 from f0 to f5 leaves
  // f1, f3 and f4.
  db.Delete(std::vector<int>{0, 2, 5});
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f1", u"p1"}, {u"f3", u"p3"}, {u"f4", u"p4"}}));
  db.Delete(std::vector<int>{});
  EXPECT_EQ(db.Count(), 3);
  EXPECT_TRUE(asserts.empty());
}

TEST_F(DbTest, ARecordAlreadyHoldingTheMarkerGoesWithTheNextDeleteByList) {
  FillNumbered(4);
  // Record 3 carries the deletion marker in field 0, so it is removed along with record 1.
  db.SetRec(3, 0, TQivDb::kDeletedMarker);
  db.Delete(std::vector<int>{1});
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f0", u"p0"}, {u"f2", u"p2"}}));
}

TEST_F(DbTest, DeleteByListOnATableWithoutFieldsCreatesTheMarkerField) {
  db.Delete(std::vector<int>{0});
  EXPECT_EQ(Fields(), Strings{u"delete"});
  EXPECT_EQ(db.Count(), 0);
  // Setting the marker on record 0 of an empty table is reported once, under SetRec.2.
  EXPECT_EQ(asserts, Strings{u"Assertion Failed: TQivDb.SetRec.2"});
}

TEST_F(DbTest, DeleteSingleAndRange) {
  FillNumbered(5);
  db.Delete(1);
  // The range is inclusive. Delete(1) leaves f0, f2, f3, f4, and then removing positions 1 to 2
  // leaves f0 and f4.
  db.Delete(1, 2);
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f0", u"p0"}, {u"f4", u"p4"}}));
  // The end index 3 is not below Count 2, so each of the two columns reports once and then removes
  // from position 1 to its end.
  db.Delete(1, 3);  // reported by each column, then removes what is there
  EXPECT_EQ(asserts, (Strings{u"Assertion Failed: TQivFastStrings.Delete",
                              u"Assertion Failed: TQivFastStrings.Delete"}));
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f0", u"p0"}}));
}

TEST_F(DbTest, FindIgnoresCaseOfFieldAndValue) {
  db.Add(u"Filename", u"readme.txt");
  db.Add(u"Filename", u"report.doc");
  db.Add(u"Filename", u"REPORT.DOC");
  EXPECT_EQ(db.Find(u"filename", u"REPORT.DOC"), 1);
  // The start index is inclusive: from 2 the upper-case copy matches, and from 3 nothing is left
  // to match.
  EXPECT_EQ(db.Find(u"filename", u"REPORT.DOC", 2), 2);
  EXPECT_EQ(db.Find(u"filename", u"REPORT.DOC", 3), -1);
  EXPECT_EQ(db.Find(u"Size", u"report.doc"), -1);
  EXPECT_EQ(db.IndexOf(u"FileName", u"Readme.TXT"), 0);
  EXPECT_EQ(db.Find(0, u"report.DOC"), 1);
  EXPECT_EQ(db.IndexOf(0, u"missing"), -1);
  // A field index beyond the fields gives -1 without an assertion report.
  EXPECT_EQ(db.Find(4, u"report.doc"), -1);
  EXPECT_TRUE(asserts.empty());
}

TEST_F(DbTest, FindByFieldListMatchesEveryPair) {
  for (auto rec :
       {Strings{u"a.txt", u"C:\\x"}, Strings{u"b.txt", u"C:\\x"}, Strings{u"b.txt", u"C:\\y"}})
    db.Add(rec);
  // SetFields renames the numbered columns by position to Filename and Path.
  db.SetFields({u"Filename", u"Path"});
  EXPECT_EQ(db.Find(Strings{u"filename", u"PATH"}, Strings{u"B.TXT", u"c:\\Y"}), 2);
  EXPECT_EQ(db.Find(Strings{u"Path"}, Strings{u"c:\\x"}), 0);
  EXPECT_EQ(db.Find(Strings{u"Filename"}, Strings{u"c.txt"}), -1);
  // Empty lists impose no condition, so the first record matches.
  EXPECT_EQ(db.Find(Strings{}, Strings{}), 0);
  EXPECT_TRUE(asserts.empty());
  // A field list and value list of different lengths is reported as Find2 and yields -1.
  EXPECT_EQ(db.Find(Strings{u"Filename", u"Path"}, Strings{u"a.txt"}), -1);
  EXPECT_EQ(asserts, Strings{u"Assertion Failed: TQivDb.Find2"});
}

// Values are read as up to 32 hexadecimal digits. Failure gives -1 (0xFFFFFFFF), which cannot be
// told apart from a stored FFFFFFFF; 80000000 comes back as INT32_MIN when read as a signed value.
TEST_F(DbTest, GetAsIntReadsHexadecimal) {
  struct Case {
    const char16_t* value;
    int32_t asInt;
    uint32_t asUlong;
  } cases[] = {
      {u"ff", 255, 255},
      {u"12", 18, 18},
      {u"1A", 26, 26},
      {u"00000010240", 0x10240, 0x10240},
      {u"7FFFFFFF", 0x7FFFFFFF, 0x7FFFFFFF},
      {u"80000000", INT32_MIN, 0x80000000u},
      {u"FFFFFFFF", -1, 0xFFFFFFFFu},
      {u"100000000", -1, 0xFFFFFFFFu},  // more than 32 bits
      {u"", -1, 0xFFFFFFFFu},
      {u"xyz", -1, 0xFFFFFFFFu},
      {u"-1", -1, 0xFFFFFFFFu},
      {u" 1", -1, 0xFFFFFFFFu},
      {u"0x1F", -1, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(c.value));
    // Clearing each round keeps Size as field 0 and the value in record 0.
    db.Clear();
    db.Add(u"Size", c.value);
    EXPECT_EQ(db.GetAsInt(0, 0), c.asInt);
    EXPECT_EQ(db.GetAsInt(0, u"size"), c.asInt);
    EXPECT_EQ(db.GetAsULONG(0, 0), c.asUlong);
    EXPECT_EQ(db.GetAsULONG(0, u"SIZE"), c.asUlong);
  }
}

TEST_F(DbTest, SetFieldsKeepsColumnsByPosition) {
  FillNumbered(2);
  // Shrinking drops the Path column; growing adds empty columns, so the names attach to columns by
  // position.
  db.SetFields({u"Name"});
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f0"}, {u"f1"}}));
  EXPECT_FALSE(db.FieldExists(u"Filename"));
  db.SetFields({u"Name", u"Size", u"Deleted by"});
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f0", u"", u""}, {u"f1", u"", u""}}));
  EXPECT_EQ(db.Find(u"deleted BY", u""), 0);
  Strings values;
  db.GetValues(u"name", values);
  db.GetValues(2, values);
  db.GetValues(u"unknown", values);
  // GetValues appends rather than replaces: name gives f0 and f1, field 2 gives two empty texts,
  // and an unknown name adds nothing.
  EXPECT_EQ(values, (Strings{u"f0", u"f1", u"", u""}));
  db.Clear();
  EXPECT_EQ(db.FieldCount(), 0);
  EXPECT_EQ(db.Count(), 0);
}

TEST_F(DbTest, MisuseIsReportedUnderTheOperationsName) {
  FillNumbered(2);
  Strings values;
  struct Case {
    const char* what;
    std::function<void()> call;
    const char16_t* name;
  } cases[] = {
      {"GetField", [&] { EXPECT_EQ(db.GetField(2), u""); }, u"TQivDB.GetField"},
      {"SetRec field", [&] { db.SetRec(0, 2, u"x"); }, u"TQivDb.SetRec"},
      {"SetRec negative field", [&] { db.SetRec(0, -1, u"x"); }, u"TQivDb.SetRec"},
      {"SetRec record", [&] { db.SetRec(2, 0, u"x"); }, u"TQivDb.SetRec.2"},
      {"SetRec record by name", [&] { db.SetRec(5, u"Path", u"x"); }, u"TQivDb.SetRec.2"},
      {"Get field", [&] { EXPECT_EQ(db.Get(0, 2), u""); }, u"TQivDB.Get.2"},
      {"Get output", [&] { db.Get(0, nullptr); }, u"TQivDb.Get.3"},
      {"GetValues", [&] { db.GetValues(7, values); }, u"TQivDb.GetValues"},
      {"Get record", [&] { EXPECT_EQ(db.Get(9, 0), u""); },
       u"TQivFastStrings.Get: list index out of bounds (9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asserts.clear();
    c.call();
    EXPECT_EQ(asserts, Strings{u"Assertion Failed: " + std::u16string(c.name)});
  }
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(Records(), (std::vector<Strings>{{u"f0", u"p0"}, {u"f1", u"p1"}}));
}

TEST_F(DbTest, ValuesWithTheSameCheckValueStayApart) {
  const std::u16string a = u"~WRL9ZR8FNK9.tmp", b = u"~WRLL5BSB23C.tmp";
  // Precondition: the two texts share a check value, so the test shows that equal check values
  // alone never merge distinct texts.
  ASSERT_EQ(qivTextHash(a), qivTextHash(b));
  db.Add(u"Filename", a);
  db.Add(u"Filename", b);
  // Swapping the values rewrites each position with the other colliding text.
  db.SetRec(0, 0, b);
  db.SetRec(1, 0, a);
  EXPECT_EQ(Records(), (std::vector<Strings>{{b}, {a}}));
  EXPECT_EQ(db.Find(u"Filename", a), 1);
  EXPECT_EQ(db.Find(u"Filename", b), 0);
}

TEST_F(DbTest, OutOfMemoryInAddLeavesNoRecordHalfAdded) {
  // Out-of-memory reports go to a handler that does nothing, so the loop runs without
  // interruption.
  qivSetErrorWindow([](const ErrorWindowReport&) {}, u"VaultView");
  db.SetFields({u"Filename", u"Path", u"Deleted by"});
  int failures = 0, added = 0;
  for (int k = 0; k < 40; ++k) {
    std::string n = std::to_string(k);
    Strings rec{U("file name long enough to allocate " + n),
                U("C:\\a folder path long enough " + n), U("a process name long enough " + n)};
    Strings expected = rec;
    // Each round k changes how many allocations succeed before the failure, which moves the
    // failure to a different point inside Add.
    vlt::testing::FailAllocationAfter(k);
    int r = db.Add(rec);
    // Turned off with -1 before the checks below, which allocate themselves.
    vlt::testing::FailAllocationAfter(-1);
    if (r < 0) {
      ++failures;
    } else {
      EXPECT_EQ(r, added);
      ++added;
      Strings got;
      db.Get(r, &got);
      EXPECT_EQ(got, expected);
    }
    // A failed Add must leave the count where it was.
    ASSERT_EQ(db.Count(), added);
    // Every column has one value per record: a half-added record would shift the last column.
    Strings last;
    db.GetValues(2, last);
    ASSERT_EQ(static_cast<int>(last.size()), added);
  }
  qivSetErrorWindow(nullptr, u"Vaultine");
  // Of 40 rounds, at least three must hit the failure and at least one must add a record.
  EXPECT_GE(failures, 3);
  EXPECT_GE(added, 1);
}

TEST_F(DbTest, TheLockIsRecursiveAndKeepsOtherThreadsOut) {
  db.Lock();
  db.Lock();
  // The owning thread can still add while it holds the lock twice.
  EXPECT_EQ(db.Add(u"Filename", u"mine"), 0);  // operations take the lock again
  std::atomic<bool> added{false};
  std::thread other([&] {
    db.Add(u"Filename", u"theirs");
    added = true;
  });
  // The pause gives the other thread time to reach the lock, so the following check is meaningful.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load());
  db.UnLock();
  EXPECT_FALSE(added.load());  // still held once
  db.UnLock();
  other.join();
  EXPECT_EQ(db.Count(), 2);
}

TEST_F(DbTest, ConcurrentFillersKeepRecordsWhole) {
  db.SetFields({u"Filename", u"Path"});
  auto fill = [&](const std::string& who) {
    for (int i = 0; i < 2000; ++i) {
      // Both thread names have three letters, so a record whose name does not start with its path
      // mixes values from the two threads.
      Strings rec{U(who + std::to_string(i)), U(who)};
      db.Add(rec);
    }
  };
  std::thread t1(fill, "one"), t2(fill, "two");
  t1.join();
  t2.join();
  ASSERT_EQ(db.Count(), 4000);
  for (int i = 0; i < db.Count(); ++i) {
    std::u16string name = db.Get(i, 0), path = db.Get(i, 1);
    ASSERT_EQ(name.substr(0, 3), path) << i;
  }
}

TEST(DbOwnership, TheOwnerFreesTheTable) {
  QPointer<TQivDb> table;
  {
    QObject owner;
    // The owner becomes the parent, and the QPointer turns null once the owner destroys the table
    // at the end of the scope.
    table = new TQivDb(&owner);
    table->Add(u"Filename", u"x");
    EXPECT_EQ(table->parent(), &owner);
  }
  EXPECT_TRUE(table.isNull());
}

}  // namespace
