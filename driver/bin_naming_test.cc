/*
 * Table-driven tests pin down the bin naming rules: which pair ChooseSeparators picks, the
 * 16-digit time field, the target path BuildBinName builds for each layout and under the 1024-unit
 * limit, what qivDecodeBinEntryName accepts and writes, and how FileNameVariant shortens a name to
 * a byte budget. Each table row runs under SCOPED_TRACE with its label, so a failure names its
 * row. A ManualClock fixes the deletion time, and for decoding a one-hour zone offset, so expected
 * strings and times can be written out in full. The round-trip test passes BuildBinName's entry
 * straight to the decoder, tying writer and reader to one format.
 */
#include "driver/bin_naming.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace vlt {
namespace {

// Swapped halves or a wrong digit order would change its text 01CB4A2B3C4D5E6F, which the expected
// strings below use verbatim.
constexpr uint64_t kTime = 0x01CB4A2B3C4D5E6Full;
// The same text as the Control Center's default separation characters and the decoder's built-in
// default, so it serves both as configured pairs and as the decoder's separators.
constexpr char16_t kPairs[] = u"()[]{}##__!!$$~~";

TEST(ChooseSeparatorsTest, FirstPairOrFallbackNotInPathOrProcess) {
  // Every pair character and every fallback character.
  const WString everything = WString(kPairs) + kFallbackSeparators;
  // Each row gives path, process name and pair text with the pair expected; the rows go from a
  // free first pair, through pairs ruled out by the path or the process name, to the fallback
  // characters and, when every one is taken, the underscore.
  struct Case {
    const char* what;
    WString path;
    WString process;
    WString pairs;
    Separators chosen;
  } cases[] = {
      {"first pair", u"\\Device\\HarddiskVolume2\\Data\\a.txt", u"x.exe", kPairs, {'(', ')'}},
      {"open in path", u"\\Device\\HarddiskVolume2\\Data (1)\\a.txt", u"x.exe", kPairs, {'[', ']'}},
      {"close in path", u"\\V\\a).txt", u"x.exe", kPairs, {'[', ']'}},
      {"in process name", u"\\V\\a.txt", u"a(b)[c]", kPairs, {'{', '}'}},
      {"case-sensitive", u"\\V\\GH", u"p", u"gh", {'g', 'h'}},
      {"all pairs used: first free fallback", u"\\V\\()[]{}#_!$~", u"p", kPairs, {'-', '-'}},
      {"fallback letters", u"\\V\\_-#$!@%&~;", u"p", u"", {'G', 'G'}},
      {"nothing free: underscore", u"\\V\\" + everything, u"p", kPairs, {'_', '_'}},
      {"odd last unit ignored", u"\\V\\()", u"p", u"()[", {'_', '_'}},
  };
  // In the last row the lone '[' forms no pair and ( ) are in the path, so the choice falls to the
  // fallbacks; '_' is the first fallback and is free there, so the underscore comes from that
  // step, not the last resort. In the case-sensitive row, "GH" in the path does not rule out the
  // pair g h.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ChooseSeparators(c.path, c.process, c.pairs), c.chosen);
  }
}

TEST(BinNameTest, TimeFieldIsSixteenUpperCaseHexDigits) {
  // The low half is 0x0000000F here, so this row shows each half keeps its leading zeros to eight
  // digits instead of printing F.
  EXPECT_EQ(FormatBinTime(0x01CB4A2B0000000Full), u"01CB4A2B0000000F");
  EXPECT_EQ(FormatBinTime(kTime), u"01CB4A2B3C4D5E6F");
  EXPECT_EQ(FormatBinTime(0), u"0000000000000000");
}

// Settings the Layouts rows start from: bin \_VAULTINE_\, pair text kPairs, parent folders kept,
// and name, time and process fields stored. Each row's lambda changes only the flags it tests, and
// fields not set here keep ConfigViews' defaults.
ConfigViews DefaultViews() {
  ConfigViews v;
  v.undeleteDir = u"\\_VAULTINE_\\";
  v.separationChar = kPairs;
  v.keepDirectoryStructure = true;
  v.storeFileName = v.storeDeletionTime = v.storeProcess = true;
  return v;
}

FileNameInfo Report() {
  return {u"\\Device\\HarddiskVolume2", u"", u"\\Users\\Bob\\", u"report.doc",
          u"\\Device\\HarddiskVolume2\\Users\\Bob\\report.doc"};
}

TEST(BinNameTest, Layouts) {
  // With this clock the time field is 01CB4A2B3C4D5E6F in every row.
  const ManualClock clock(kTime);
  // The entry every row ends with unless it changes the store flags: three fields in ( ), because
  // neither the path nor WINWORD.EXE holds either character of the first pair, then the original
  // name again.
  const WString entry = u"(report.doc)(01CB4A2B3C4D5E6F)(WINWORD.EXE)report.doc";
  struct Case {
    const char* what;
    FileNameInfo file;
    ConfigViews views;
    WString target;
  } cases[] = {
      {"per volume, folders kept", Report(), DefaultViews(),
       u"\\Device\\HarddiskVolume2\\_VAULTINE_\\Users\\Bob\\" + entry},
      {"flat bin", Report(),
       [] {
         ConfigViews v = DefaultViews();
         v.keepDirectoryStructure = false;
         return v;
       }(),
       u"\\Device\\HarddiskVolume2\\_VAULTINE_\\" + entry},
      {"network share",
       {u"\\Device\\LanmanRedirector", u"\\server\\share", u"\\Docs\\", u"report.doc",
        u"\\Device\\LanmanRedirector\\server\\share\\Docs\\report.doc"},
       DefaultViews(),
       u"\\Device\\LanmanRedirector\\server\\share\\_VAULTINE_\\Docs\\" + entry},
      {"backup mode", Report(),
       [] {
         ConfigViews v = DefaultViews();
         v.backupMode = true;
         // Backup mode puts the entry in the file's own folder. The target is volume, parent
         // folders, then backupDir without its first character (_BAK_\), even with
         // keepDirectoryStructure off, and undeleteDir is not used.
         v.keepDirectoryStructure = false;
         v.backupDir = u"\\_BAK_\\";
         return v;
       }(),
       u"\\Device\\HarddiskVolume2\\Users\\Bob\\_BAK_\\" + entry},
      {"backup mode, no backup folder", Report(),
       [] {
         ConfigViews v = DefaultViews();
         // With backupDir empty in backup mode, the entry lands directly beside the original file.
         v.backupMode = true;
         return v;
       }(),
       u"\\Device\\HarddiskVolume2\\Users\\Bob\\" + entry},
      {"folder fields", Report(),
       [] {
         ConfigViews v = DefaultViews();
         // Each folder of the parent path, Users and Bob, becomes a field of its own after the
         // process field and before the final name.
         v.storePathName = true;
         return v;
       }(),
       u"\\Device\\HarddiskVolume2\\_VAULTINE_\\Users\\Bob\\(report.doc)(01CB4A2B3C4D5E6F)"
       u"(WINWORD.EXE)(Users)(Bob)report.doc"},
      {"no fields", Report(),
       [] {
         ConfigViews v = DefaultViews();
         // With every store flag off the entry name is only the original name, so the bin mirrors
         // the original tree.
         v.storeFileName = v.storeDeletionTime = v.storeProcess = false;
         return v;
       }(),
       u"\\Device\\HarddiskVolume2\\_VAULTINE_\\Users\\Bob\\report.doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A process name is given, so a path must come back; the assertion stops the row before the
    // dereference below when it does not.
    std::optional<WString> target = BuildBinName(c.file, u"WINWORD.EXE", c.views, clock);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, c.target);
  }
}

TEST(BinNameTest, FailsWithoutProcessName) {
  // A nullopt process name gives nullopt, and the file is then not protected.
  EXPECT_FALSE(BuildBinName(Report(), std::nullopt, DefaultViews(), ManualClock(kTime)));
}

TEST(BinNameTest, PiecesThatDoNotFitAreLeftOutWhole) {
  const ManualClock clock(kTime);
  const WString volume = u"\\Device\\HarddiskVolume2";
  const WString bin = volume + u"\\_VAULTINE_\\";  // 35 units
  // The 200-unit name makes a 202-unit name field (with its two separators) and a 200-unit final
  // name, the sizes the row comments add up.
  const WString longName(200, u'f');
  struct Case {
    const char* what;
    WString parent;  // with leading and trailing backslash
    WString expected;
  } cases[] = {
      // 35 + 965 = 1000: the 202-unit name field is left out, the 18-unit time goes in, the
      // 7-unit process field and the 200-unit final name no longer fit.
      {"later short piece still goes in", u"\\" + WString(964, u'p') + u"\\",
       bin + WString(964, u'p') + u"\\(01CB4A2B3C4D5E6F)"},
      // 35 + 601 + 202 + 18 + 7 = 863; the final name would make it 1063.
      {"final name left out", u"\\" + WString(600, u'p') + u"\\",
       bin + WString(600, u'p') + u"\\(" + longName + u")(01CB4A2B3C4D5E6F)(x.exe)"},
      // Exactly 1024: 35 + 562 + 202 + 18 + 7 + 200.
      {"exactly full", u"\\" + WString(561, u'p') + u"\\",
       bin + WString(561, u'p') + u"\\(" + longName + u")(01CB4A2B3C4D5E6F)(x.exe)" + longName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WString full = volume + c.parent + longName;
    FileNameInfo file{volume, u"", c.parent, longName, full};
    std::optional<WString> target = BuildBinName(file, u"x.exe", DefaultViews(), clock);
    ASSERT_TRUE(target.has_value());
    // Checked apart from the expected string: no row may exceed the 1024-unit limit.
    EXPECT_LE(target->size(), kBinPathMaxUnits);
    EXPECT_EQ(*target, c.expected);
  }
}

// Time -1, together with the "unset" strings set below, is a value no row expects, so a failed
// decode can be shown to leave its outputs alone.
struct Decoded {
  WString name;
  double time = -1;
  WString process;
  WString folder;
};

TEST(DecodeBinEntryNameTest, Entries) {
  const ManualClock clock(0, 3600);  // local time one hour ahead of UTC
  // Expected result for a UTC file time. 3600 seconds of 10,000,000 file-time ticks each
  // (36,000,000,000) are added before conversion, to match the clock's offset.
  auto local = [](uint64_t utc) {
    return FileTimeToDateTime(static_cast<int64_t>(utc) + 3600 * 10'000'000LL);
  };
  // Worked rows: "short time" reads high half 1 and an empty low half as 0, giving 1 << 32.
  // "unreadable high half" reads 0000XYZ0 as 0 and 00000002 as 2. "renamed entry" fails because
  // its first part a.txt differs from its last part b.txt. With separators "<" the text tried is
  // "<()[]{}##__!!$$~~", so "<" pairs with "(".
  struct Case {
    const char* what;
    WString entry;
    WString separators;
    bool ok;
    Decoded out;
  } cases[] = {
      {"usual entry",
       u"(report.doc)(01CB4A2B3C4D5E6F)(WINWORD.EXE)report.doc",
       kPairs,
       true,
       {u"report.doc", local(kTime), u"WINWORD.EXE", u""}},
      {"equal separators alternate",
       u"#a.txt##01CB4A2B3C4D5E6F##x.exe#a.txt",
       kPairs,
       true,
       {u"a.txt", local(kTime), u"x.exe", u""}},
      {"folder fields",
       u"[a.txt][01CB4A2B3C4D5E6F][x.exe][Users][Bob]a.txt",
       kPairs,
       true,
       {u"a.txt", local(kTime), u"x.exe", u"Users\\Bob"}},
      {"folder fields, underscore",
       u"_a__01CB4A2B3C4D5E6F__x.exe__Users__Bob_a",
       u"",
       true,
       {u"a", local(kTime), u"x.exe", u"Users\\Bob"}},
      {"many folder fields",
       u"[a][01CB4A2B3C4D5E6F][x.exe][1][2][3][4][5][6][7][8]a",
       kPairs,
       true,
       {u"a", local(kTime), u"x.exe", u"1\\2\\3\\4\\5\\6\\7\\8"}},
      {"opener inside a field is dropped",
       u"(a(b)(01CB4A2B3C4D5E6F)(x(.exe)ab",
       kPairs,
       true,
       {u"ab", local(kTime), u"x.exe", u""}},
      {"opener inside a field, many fields",
       u"[a][01CB4A2B3C4D5E6F][x.exe][1][2][3][4][5[][6][7][8]a",
       kPairs,
       true,
       {u"a", local(kTime), u"x.exe", u"1\\2\\3\\4\\5\\6\\7\\8"}},
      {"first and last differ only after a dropped opener",
       u"(ab)(0)(p)a(b",
       kPairs,
       true,
       {u"ab", local(0), u"p", u""}},
      {"opener last in the caller's separators pairs with the first default",
       u"<a(01CB4A2B3C4D5E6F(p(a",
       u"<",
       true,
       {u"a", local(kTime), u"p", u""}},
      {"renamed entry", u"(a.txt)(01CB4A2B3C4D5E6F)(x.exe)b.txt", kPairs, false, {}},
      {"empty", u"", kPairs, false, {}},
      {"three parts", u"(a.txt)(0)a.txt", kPairs, false, {}},
      {"not an entry", u"a.txt", kPairs, false, {}},
      {"close at the very end", u"(a)(0)(p)(a)", kPairs, true, {u"a", local(0), u"p", u""}},
      {"empty time part", u"(a)()(p)a", kPairs, true, {u"a", local(0), u"p", u""}},
      {"unreadable high half",
       u"(a)(0000XYZ000000002)(p)a",
       kPairs,
       true,
       {u"a", local(2), u"p", u""}},
      {"short time", u"(a)(1)(p)a", kPairs, true, {u"a", local(uint64_t{1} << 32), u"p", u""}},
      {"lower-case digits",
       u"(a)(01cb4a2b3c4d5e6f)(p)a",
       kPairs,
       true,
       {u"a", local(kTime), u"p", u""}},
      {"caller's separators first",
       u"<a><01CB4A2B3C4D5E6F><p>a",
       u"<>",
       true,
       {u"a", local(kTime), u"p", u""}},
      {"unknown separator alternates", u"<a><01CB4A2B3C4D5E6F><p>a", kPairs, false, {}},
      {"fallback letter",
       u"GaGG01CB4A2B3C4D5E6FGGx.exeGa",
       kPairs,
       true,
       {u"a", local(kTime), u"x.exe", u""}},
      {"name holding U+00FF",
       u"_\u00ff.txt__01CB4A2B3C4D5E6F__x.exe_\u00ff.txt",
       kPairs,
       true,
       {u"\u00ff.txt", local(kTime), u"x.exe", u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    d.name = d.process = d.folder = u"unset";
    bool ok = qivDecodeBinEntryName(c.entry, c.separators, &d.name, &d.time, &d.process, &d.folder,
                                    clock);
    EXPECT_EQ(ok, c.ok);
    // A failing row checks only name and time for their sentinels; process and folder are not
    // compared.
    if (!c.ok) {  // outputs untouched
      EXPECT_EQ(d.name, u"unset");
      EXPECT_EQ(d.time, -1);
      continue;
    }
    EXPECT_EQ(d.name, c.out.name);
    EXPECT_DOUBLE_EQ(d.time, c.out.time);
    EXPECT_EQ(d.process, c.out.process);
    EXPECT_EQ(d.folder, c.out.folder);
  }
}

// What the filter writes, the decoder reads back, whichever separators the path forces.
TEST(DecodeBinEntryNameTest, RoundTrip) {
  // A one-argument clock; the expected time below is the plain conversion of kTime, with no zone
  // shift.
  const ManualClock clock(kTime);
  const WString everything = WString(kPairs) + kFallbackSeparators;
  struct Case {
    const char* what;
    WString folder;  // between backslashes
    WString file;
    WString process;
    bool folderFields;
  } cases[] = {
      {"plain", u"Users\\Bob", u"report.doc", u"WINWORD.EXE", true},
      {"brackets in the path", u"Data (1)", u"a[1].txt", u"x.exe", true},
      {"braces in the process", u"D", u"a.txt", u"(x){y}", true},
      {"number signs forced", u"Data (1) [2] {3}", u"n.txt", u"p", true},
      // The underscore then also occurs in the path: only fields without it can be split again.
      {"every separator taken", u"Sep" + everything, u"\u00ff.txt", u"p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigViews v = DefaultViews();
    // Folder fields are stored only in rows whose folders can be split out again.
    v.storePathName = c.folderFields;
    WString parent = u"\\" + c.folder + u"\\";
    WString full = u"\\Device\\HarddiskVolume2" + parent + c.file;
    FileNameInfo info{u"\\Device\\HarddiskVolume2", u"", parent, c.file, full};
    std::optional<WString> target = BuildBinName(info, c.process, v, clock);
    ASSERT_TRUE(target.has_value());
    // The decoder takes only the final component, the text after the last backslash.
    WString entry = target->substr(target->rfind(u'\\') + 1);
    Decoded d;
    // The decoder gets kPairs, not the pair BuildBinName chose, so it must find the separators
    // from the entry itself; on failure the entry is printed as UTF-8.
    ASSERT_TRUE(
        qivDecodeBinEntryName(entry, kPairs, &d.name, &d.time, &d.process, &d.folder, clock))
        << Utf16ToUtf8(entry);
    EXPECT_EQ(d.name, c.file);
    EXPECT_EQ(d.process, c.process);
    // Without folder fields the folder output is empty.
    EXPECT_EQ(d.folder, c.folderFields ? c.folder : u"");
    EXPECT_DOUBLE_EQ(d.time, FileTimeToDateTime(static_cast<int64_t>(kTime)));
  }
}

TEST(FileNameVariantTest, KeepsTheStartTheTagAndTheExtensionWithinTheBudget) {
  const WString pair = u"\xD83D\xDE00";  // one character of 4 bytes (a surrogate pair)
  struct Case {
    WString name;
    WStringView tag;
    size_t maxBytes;
    WString expected;
  } cases[] = {
      {u"report.doc", u"~1", 100, u"report~1.doc"},
      {u"abcdefghij.txt", u"~T", 10, u"abcd~T.txt"},
      {u".bashrc", u"~T", 5, u".ba~T"},                  // a leading dot is no extension
      {u"a." + WString(20, u'e'), u"~T", 6, u"a.ee~T"},  // too long to be kept as one
      {u"\x6587\x6587\x6587.txt", u"~T", 12, u"\x6587\x6587~T.txt"},  // 3 bytes each
      {pair + pair + u".t", u"~T", 9, pair + u"~T.t"},                // a pair is never split
      {pair + pair + u".t", u"~T", 7, u"~T.t"},
      {u"x.toolongtofit", u"~T", 4, u""},  // tag and extension do not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    // Worked rows: abcdefghij.txt with budget 10 keeps 10 - 2 (~T) - 4 (.txt) = 4 units, abcd. In
    // .bashrc the dot starts the whole name, so there is no extension and 5 - 2 leaves .ba. The
    // 3-byte characters get 12 - 2 - 4 = 6 bytes, two of them. With budget 7 a 4-byte pair would
    // need more than the 3 bytes left, so no start is kept. .toolongtofit is 13 units, within 16,
    // but ~T and it need 15 bytes against 4, so the result is empty.
    const WString got = FileNameVariant(c.name, c.tag, c.maxBytes);
    EXPECT_EQ(got, c.expected);
    // Whatever the result, it must fit the budget as LinuxNameBytes counts it.
    EXPECT_LE(LinuxNameBytes(got), c.maxBytes);
  }
  // Two names that differ only past the kept start get different tags.
  EXPECT_NE(NameHashTag(WString(200, u'a') + u"1"), NameHashTag(WString(200, u'a') + u"2"));
  // "~" and eight hexadecimal digits: 9 code units.
  EXPECT_EQ(NameHashTag(u"x").size(), 9u);
}

}  // namespace
}  // namespace vlt
