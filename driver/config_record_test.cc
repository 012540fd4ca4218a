/*
 * Checks the configuration record at three levels: its byte layout, the helpers that fill its text
 * fields, and the validator. The layout tests read the record as raw little-endian bytes through
 * two local decoders, not through the struct's fields, so they fail if a field's order, width or
 * byte order changes. The builder cases feed ConfigInputs through BuildConfigRecord and require
 * both CheckConfigRecord and CheckConfigRecordBytes to accept every result. The refusal cases
 * start from a good record's bytes, change one thing, and expect a specific ConfigRecordFault for
 * each change.
 */
#include "driver/config_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/base/text.h"

namespace vlt {
namespace {

// Assembles four bytes low byte first. The top byte is cast before the shift because it would
// otherwise be promoted to int, and a byte of 0x80 or more shifted by 24 would not fit in a signed
// int.
uint32_t U32At(const uint8_t* p, size_t off) {
  return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}
// Decodes UTF-16LE units, stopping at the first NUL or after maxUnits units. A field with no
// terminator is therefore read only up to its bound.
WString TextAt(const uint8_t* p, size_t off, size_t maxUnits) {
  WString s;
  for (size_t i = 0; i < maxUnits; ++i) {
    char16_t c = static_cast<char16_t>(p[off + 2 * i] | p[off + 2 * i + 1] << 8);
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// The offsets follow from the field widths: a 4-byte command; two 64-unit texts at 4 and 132 (128
// bytes each); three 1024-unit texts at 260, 2308 and 4356 (2048 bytes each); 16 separator units
// at 6404; the two DWORDs at 6436 and 6440; and nine flag bytes from 6444, ending at 6453.
TEST(ConfigRecordTest, DefaultRecordHasTheDocumentedBytes) {
  VAULTINE_CONFIG r = BuildConfigRecord(ConfigInputs{});
  uint8_t b[kConfigRecordSize];
  std::memcpy(b, &r, sizeof b);
  EXPECT_EQ(U32At(b, 0), 2u);
  EXPECT_EQ(TextAt(b, 4, 64), u"\\_VAULTINE_\\");
  EXPECT_EQ(TextAt(b, 132, 64), u"");
  EXPECT_EQ(TextAt(b, 260, 1024), u"");
  EXPECT_EQ(TextAt(b, 2308, 1024), u"*");
  EXPECT_EQ(TextAt(b, 4356, 1024),
            u"\\*RECYCLE*;*\\TEMP\\*;*\\TEMPORARY INTERNET FILES\\*;*\\PREFETCH\\*;"
            u"*\\SYSTEM VOLUME INFORMATION\\*;*\\APPDATA\\*;*\\COOKIES\\*;"
            u"*\\SOFTWAREDISTRIBUTION\\*;*.TMP;*.BAK;*.LOG;*.LCK;*.~*;*.VMEM;*.DB");
  // The separator field is exactly 16 units wide with no room for a NUL, so the read is bounded by
  // the width and not by a terminator.
  EXPECT_EQ(TextAt(b, 6404, 16), u"()[]{}##__!!$$~~");
  EXPECT_EQ(U32At(b, 6436), 0u);
  EXPECT_EQ(U32At(b, 6440), 0u);
  const uint8_t flags[9] = {1, 0, 1, 1, 1, 1, 0, 1, 0};
  EXPECT_EQ(std::memcmp(b + 6444, flags, 9), 0);
  // Everything past each text's NUL is zero fill.
  for (size_t i = 4 + 2 * 12; i < 132; ++i) ASSERT_EQ(b[i], 0) << i;
}

// Writes through the struct's members and reads the bytes back, so the member layout is tied to
// the wire layout.
TEST(ConfigRecordTest, FieldsAreLittleEndianAtTheirOffsets) {
  VAULTINE_CONFIG r{};
  r.fileSizeMin = 0x11223344;
  r.fileSizeMax = 0xA0B0C0D0;
  // The text is three units: backslash, U+20AC, backslash. The euro unit therefore lands at bytes
  // 6 and 7, right after the backslash at bytes 4 and 5.
  r.undeleteDir.Set(u"\\\u20AC\\");
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  EXPECT_EQ(b[6436], 0x44);
  EXPECT_EQ(b[6439], 0x11);
  EXPECT_EQ(b[6440], 0xD0);
  EXPECT_EQ(b[6443], 0xA0);
  EXPECT_EQ(b[6], 0xAC);  // U+20AC, low byte first
  EXPECT_EQ(b[7], 0x20);
  EXPECT_EQ(r.fileSizeMax, 0xA0B0C0D0u);
}

// Get stops at the field's 64-unit end when no NUL is present. Set cuts the text to 63 units so
// that one unit is always left for the terminator.
TEST(ConfigRecordTest, TextFieldsAreReadWithinTheirBounds) {
  VAULTINE_CONFIG r{};
  r.undeleteDir.SetUnits(WString(64, u'x'));  // no NUL: a malformed sender
  r.backupDir.SetAt(0, u'y');                 // the next field must not be read along
  EXPECT_EQ(r.undeleteDir.Get(), WString(64, u'x'));
  r.undeleteDir.Set(WString(80, u'z'));  // a writer truncates and keeps the NUL
  EXPECT_EQ(r.undeleteDir.Get(), WString(63, u'z'));
}

// As the cases show, whole pairs are kept and an odd trailing unit is dropped. Each of "()", "[]"
// and "##" that is missing is then appended, "_" fills the text out to 16 units, and anything past
// 16 units is cut.
TEST(ConfigRecordTest, SeparationCharsAreCompletedToEightPairs) {
  struct Case {
    const char16_t* text;
    const char16_t* completed;
  } cases[] = {
      {u"()[]{}##__!!$$~~", u"()[]{}##__!!$$~~"},
      {u"", u"()[]##__________"},
      {u"##", u"##()[]__________"},
      {u"{", u"()[]##__________"},                // odd length: the lone character goes
      {u"{}!", u"{}()[]##________"},              // odd length: "!" is dropped first
      {u"()[]{}##__!!$$~", u"()[]{}##__!!$$__"},  // 15 units: the lone "~" goes
      {u"[]()", u"[]()##__________"},
      {u"()[]{}##__!!$$~~()", u"()[]{}##__!!$$~~"},  // longer texts are cut
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE takes narrow text, so the UTF-16 case is converted to UTF-8 before it is shown.
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    EXPECT_EQ(CompleteSeparationChars(c.text), c.completed);
  }
}

// Lines are joined with ";", empty lines are skipped, and text is upper-cased, non-ASCII included.
// A mask is added only if it fits whole within maxUnits, and joining stops at the first mask that
// does not fit, even when a later, shorter one would.
TEST(ConfigRecordTest, MaskLinesAreJoinedUpperCasedAndKeptWhole) {
  struct Case {
    std::vector<WString> lines;
    size_t maxUnits;
    WString joined;
  } cases[] = {
      {{u"*.doc", u"*.xls"}, 1023, u"*.DOC;*.XLS"},
      {{u"*.doc", u"", u"*.xls"}, 1023, u"*.DOC;*.XLS"},  // an empty line would break *.XLS
      {{u"", u"*.doc"}, 1023, u"*.DOC"},
      {{u"\u00e9t\u00e9\\*"}, 1023, u"\u00c9T\u00c9\\*"},
      {{}, 1023, u""},
      {{u"*.doc", u"*.docx"}, 11, u"*.DOC"},  // "*.DOC;*.DOCX" is 12: the second is left out
      {{u"*.doc", u"*.docx"}, 12, u"*.DOC;*.DOCX"},
      {{u"*.doc", u"*.docx", u"*.a"}, 10, u"*.DOC"},  // stops at the first that does not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxUnits);
    EXPECT_EQ(JoinMaskLines(c.lines, c.maxUnits), c.joined);
  }
}

TEST(ConfigRecordTest, BuilderFitsLongTextsIntoTheirFields) {
  ConfigInputs in;
  in.binDirectory = u"\\" + WString(100, u'b');
  in.includeLines.assign(200, u"*.abcd");  // 200 x 7 - 1 units: only whole masks fit
  in.fileSizeMin = 4294967295u;
  in.keepDirectoryStructure = false;
  in.protectNewVolumes = false;
  VAULTINE_CONFIG r = BuildConfigRecord(in);

  // The bin text is a backslash plus 100 units. It still comes out at the field's 63-unit maximum
  // with a backslash at both ends, so the builder trims the name rather than the final backslash.
  WString dir = r.undeleteDir.Get();
  EXPECT_EQ(dir.size(), 63u);
  EXPECT_EQ(dir.front(), u'\\');
  EXPECT_EQ(dir.back(), u'\\');

  // Each "*.ABCD" takes 6 units plus a 1-unit separator. n masks take 7n - 1 units, and 7n - 1 <=
  // 1023 gives n = 146, a length of 1021 units, and 1021 % 7 = 6.
  WString include = r.fileFilterInclude.Get();
  EXPECT_LE(include.size(), 1023u);
  EXPECT_EQ(include.size() % 7, 6u);  // n masks of 6 units and n - 1 separators
  EXPECT_EQ(include.substr(include.size() - 7), u";*.ABCD");

  EXPECT_EQ(r.fileSizeMin, 4294967295u);
  EXPECT_EQ(r.keepDirectoryStructure, 0);
  EXPECT_EQ(r.protectNewVolumes, 0);
}

// Every record the Control Center can write, whatever its boxes hold, is one the filter takes.
TEST(ConfigRecordCheckTest, EveryRecordTheBuilderMakesIsAccepted) {
  // A null binDirectory means the case checks only acceptance and the 63-unit bound, not the exact
  // folder text.
  struct Case {
    const char* label;
    std::function<void(ConfigInputs&)> edit;
    const char16_t* binDirectory;  // what the record then holds
  } cases[] = {
      {"defaults", [](ConfigInputs&) {}, u"\\_VAULTINE_\\"},
      {"name without backslash", [](ConfigInputs& in) { in.binDirectory = u"bin"; }, u"\\bin\\"},
      {"empty box", [](ConfigInputs& in) { in.binDirectory = u""; }, u"\\_VAULTINE_\\"},
      {"backslashes only", [](ConfigInputs& in) { in.binDirectory = u"\\\\"; }, u"\\_VAULTINE_\\"},
      {"dots", [](ConfigInputs& in) { in.binDirectory = u"\\..\\.\\"; }, u"\\_VAULTINE_\\"},
      {"dots around a name", [](ConfigInputs& in) { in.binDirectory = u"\\..\\bin"; }, u"\\bin\\"},
      {"characters a folder cannot hold",
       [](ConfigInputs& in) { in.binDirectory = u"\\b:i*n?/\"<>|\t"; }, u"\\bin\\"},
      {"nested", [](ConfigInputs& in) { in.binDirectory = u"\\a\\\\b\\"; }, u"\\a\\b\\"},
      {"longest name the box takes",
       [](ConfigInputs& in) { in.binDirectory = u"\\" + WString(61, u'n'); }, nullptr},
      {"name longer than the field", [](ConfigInputs& in) { in.binDirectory = WString(200, u'n'); },
       nullptr},
      {"non-ASCII name", [](ConfigInputs& in) { in.binDirectory = u"\\Papierkorb \u00e4\u20ac"; },
       u"\\Papierkorb \u00e4\u20ac\\"},
      {"no masks",
       [](ConfigInputs& in) {
         in.includeLines.clear();
         in.excludeLines.clear();
       },
       nullptr},
      {"mask lists over the field",
       [](ConfigInputs& in) {
         in.includeLines.assign(400, u"*.abcd");
         in.excludeLines.assign(400, u"*\\x\\*");
       },
       nullptr},
      {"empty separation text", [](ConfigInputs& in) { in.separationChars = u""; }, nullptr},
      {"separation text with path characters",
       [](ConfigInputs& in) { in.separationChars = u"\\/:|\t()"; }, nullptr},
      {"odd separation text", [](ConfigInputs& in) { in.separationChars = u"{}!"; }, nullptr},
      {"size limits at their ends",
       [](ConfigInputs& in) {
         in.fileSizeMin = 4294967295u;
         in.fileSizeMax = 1;
       },
       nullptr},
      {"options off",
       [](ConfigInputs& in) {
         in.keepDirectoryStructure = false;
         in.protectNewVolumes = false;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigInputs in;
    c.edit(in);
    VAULTINE_CONFIG r = BuildConfigRecord(in);
    EXPECT_EQ(CheckConfigRecord(r), ConfigRecordFault::kNone);
    // Both validators are run: the typed one on the struct, and the byte one on its raw image at
    // its exact size.
    EXPECT_EQ(CheckConfigRecordBytes(&r, sizeof r), ConfigRecordFault::kNone);
    if (c.binDirectory) {
      EXPECT_EQ(r.undeleteDir.Get(), c.binDirectory);
    }
    const WString dir = r.undeleteDir.Get();
    // Whatever the input box holds, the folder stays within 63 units and so always keeps its NUL.
    EXPECT_LE(dir.size(), 63u);
  }
}

// Records the filter could not honour: each is refused, for the reason given.
TEST(ConfigRecordCheckTest, MalformedRecordsAreRefused) {
  // Each case is a byte vector made from the default record, either cut, extended or changed
  // through one edit, so that only the named defect separates it from an accepted record.
  const VAULTINE_CONFIG good = BuildConfigRecord(ConfigInputs{});
  auto bytesOf = [](const VAULTINE_CONFIG& r) {
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(b, b + sizeof r);
  };
  std::vector<uint8_t> goodBytes = bytesOf(good);
  auto edited = [&](std::function<void(VAULTINE_CONFIG&)> edit) {
    VAULTINE_CONFIG r = good;
    edit(r);
    return bytesOf(r);
  };
  std::vector<uint8_t> allFF(kConfigRecordSize, 0xFF);
  // One byte short; the byte check takes only an input of exactly kConfigRecordSize bytes (6453),
  // and one byte over is refused the same way.
  std::vector<uint8_t> tail(goodBytes.begin(), goodBytes.end() - 1);
  std::vector<uint8_t> longer = goodBytes;
  longer.push_back(0);
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
    ConfigRecordFault fault;
  } cases[] = {
      {"100 bytes", std::vector<uint8_t>(goodBytes.begin(), goodBytes.begin() + 100),
       ConfigRecordFault::kSize},
      {"6452 bytes", tail, ConfigRecordFault::kSize},
      {"6454 bytes", longer, ConfigRecordFault::kSize},
      {"all bytes 0xFF", allFF, ConfigRecordFault::kCommand},
      {"all zero", std::vector<uint8_t>(kConfigRecordSize, 0), ConfigRecordFault::kCommand},
      {"command 0", edited([](VAULTINE_CONFIG& r) { r.command = 0; }), ConfigRecordFault::kCommand},
      {"all zero but the command", edited([](VAULTINE_CONFIG& r) {
         // With a valid command and every other byte zero, the refusal names the empty bin folder.
         // The command is therefore checked before the folder, just as both the all-0xFF and the
         // all-zero records stop at kCommand.
         r = VAULTINE_CONFIG{};
         r.command = 2;
       }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder \\", edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder \\..\\", edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\..\\"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder \\.\\", edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\.\\"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder without backslashes",
       edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"_VAULTINE_"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder without its final backslash",
       edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\_VAULTINE_"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder with an empty name inside",
       edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\a\\\\b\\"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder with a wildcard",
       edited([](VAULTINE_CONFIG& r) { r.undeleteDir.Set(u"\\bin*\\"); }),
       ConfigRecordFault::kBinDirectory},
      {"bin folder filling its field", edited([](VAULTINE_CONFIG& r) {
         // One backslash, 62 units and one backslash make 64 units, which fills the field and
         // leaves no NUL.
         r.undeleteDir.SetUnits(u"\\" + WString(62, u'x') + u"\\");
       }),
       ConfigRecordFault::kUnterminatedText},
      {"masks with NUL separators", edited([](VAULTINE_CONFIG& r) {
         // Units after the first NUL must be zero, so a NUL-separated mask list is refused. In the
         // next case, "()[]" followed by zero units is refused as separators, which shows that all
         // 16 separator units must be non-NUL.
         r.fileFilterInclude.SetUnits(WString(u"*.DOC\0*.XLS", 11));
       }),
       ConfigRecordFault::kBytesAfterText},
      {"separation characters with NULs",
       edited([](VAULTINE_CONFIG& r) { r.separationChar.SetUnits(u"()[]"); }),
       ConfigRecordFault::kSeparators},
      {"backslash as a separator",
       edited([](VAULTINE_CONFIG& r) { r.separationChar.SetAt(0, u'\\'); }),
       ConfigRecordFault::kSeparators},
      {"flag byte 0xFF", edited([](VAULTINE_CONFIG& r) { r.storeFileName = 0xFF; }),
       ConfigRecordFault::kFlag},
      {"backup mode 0xFF", edited([](VAULTINE_CONFIG& r) { r.backupMode = 0xFF; }),
       ConfigRecordFault::kFlag},
      {"backup folder \\..", edited([](VAULTINE_CONFIG& r) {
         // Backup mode is set so that the backup folder is checked against its rules at all.
         r.backupMode = 1;
         r.backupDir.Set(u"\\..");
       }),
       ConfigRecordFault::kBackupDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CheckConfigRecordBytes(c.bytes.data(), c.bytes.size()), c.fault);
    // Every fault has its own text, different from the text for kNone.
    EXPECT_STRNE(ConfigRecordFaultText(c.fault), ConfigRecordFaultText(ConfigRecordFault::kNone));
  }
  // Backup mode with a folder is a record the filter honours, and so is backup mode without
  // one (each entry then lies in its file's own folder).
  VAULTINE_CONFIG backup = good;
  // Backup mode with an empty backup folder is accepted.
  backup.backupMode = 1;
  EXPECT_EQ(CheckConfigRecord(backup), ConfigRecordFault::kNone);
  backup.backupDir.Set(u"\\.bin");
  EXPECT_EQ(CheckConfigRecord(backup), ConfigRecordFault::kNone);
}

}  // namespace
}  // namespace vlt
