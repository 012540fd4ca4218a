/*
 * Tests the message-5 volume list writer and parser against each other and at the 65536-byte
 * limit, and tests how statistics names are cut to their cells. The parser cases run on a buffer
 * of exactly the request size, so any read past its end can be seen.
 */
#include "driver/port_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace vlt {
namespace {

// The whole record, message code included, because the parser starts reading names at offset 4.
const uint8_t* Bytes(const VOLUME_LIST& list) {
  return reinterpret_cast<const uint8_t*>(&list);
}

TEST(VolumeListTest, WrittenNamesParseBack) {
  auto list = std::make_unique<VOLUME_LIST>();
  std::vector<WString> names = {u"\\Device\\HarddiskVolume2", u"", u"\\device\\lanmanredirector"};
  // The empty name is skipped rather than written, because it would end the list early.
  EXPECT_EQ(WriteVolumeList(names, list.get()), 2u);
  EXPECT_EQ(list->command, MSG_ATTACH_VOLUMES);
  EXPECT_EQ(ParseVolumeList(Bytes(*list), kVolumeListSize),
            (std::vector<WString>{u"\\Device\\HarddiskVolume2", u"\\device\\lanmanredirector"}));
}

TEST(VolumeListTest, WriterStopsAtTheFirstNameThatDoesNotFit) {
  auto list = std::make_unique<VOLUME_LIST>();
  // Two names of 16383 units fill 65536 bytes with their NULs; a third does not fit.
  std::vector<WString> names = {WString(16383, u'a'), WString(16383, u'b'), WString(1, u'c')};
  // Each name takes (16383 + 1) x 2 = 32768 bytes, so two use all 65536; "c" would need 4 more.
  EXPECT_EQ(WriteVolumeList(names, list.get()), 2u);
  EXPECT_EQ(ParseVolumeList(Bytes(*list), kVolumeListSize).size(), 2u);
  // (32767 + 1) x 2 = 65536 bytes, so the list is full after the first name.
  names = {WString(32767, u'a'), u"x"};  // the first fills everything; "x" has no room
  EXPECT_EQ(WriteVolumeList(names, list.get()), 1u);
}

TEST(VolumeListTest, ParsingStaysInsideTheBuffer) {
  // The request is allocated at exactly its size, so a read past it is caught by the sanitizer.
  auto buf = std::make_unique<uint8_t[]>(kVolumeListSize);
  // Writes c little-endian into every whole 16-bit unit from `from` up to but not including `to`.
  auto fill = [&](size_t from, size_t to, char16_t c) {
    for (size_t off = from; off + 1 < to; off += 2) {
      buf[off] = static_cast<uint8_t>(c);
      buf[off + 1] = static_cast<uint8_t>(c >> 8);
    }
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<size_t> lengths;
  } cases[] = {
      {"first name empty", [&] {}, {}},
      {"one name without NUL fills the list", [&] { fill(4, kVolumeListSize, u'v'); }, {32768}},
      {"last name without NUL runs to the end",
       [&] {
         fill(4, 8, u'a');  // "aa", NUL at 8
         // Units from byte 10 to the end: (65540 - 10) / 2 = 32765 units and no NUL.
         fill(10, kVolumeListSize, u'b');
       },
       {2, 32765}},
      {"a name starting at byte 65536 is read",
       [&] {
         fill(4, 65534, u'a');  // NUL at 65534
         // Two units, from a name start below the 65538 limit.
         fill(65536, kVolumeListSize, u'z');
       },
       {32765, 2}},
      {"nothing starts at byte 65538",
       [&] {
         fill(4, 65536, u'a');  // NUL at 65536: next name would start at 65538
         // (65536 - 4) / 2 = 32766 'a' units come first; these 'z' units must never be read.
         fill(65538, kVolumeListSize, u'z');
       },
       {32766}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share buf. In the first case the unit at offset 4 stays zero, so parsing finds no
    // names.
    std::memset(buf.get(), 0, kVolumeListSize);
    c.prepare();
    std::vector<size_t> lengths;
    for (const WString& name : ParseVolumeList(buf.get(), kVolumeListSize))
      lengths.push_back(name.size());
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST(VolumeStatsTest, NamesFillTheirCellsWithoutTerminator) {
  auto stats = std::make_unique<VOLUME_STATS>();
  SetStatsName(stats.get(), 0, u"\\Device\\HarddiskVolume2");
  // 3000 units are more than a cell's 2048, so the name is cut.
  SetStatsName(stats.get(), 127, WString(3000, u'n'));
  EXPECT_EQ(StatsName(*stats, 0), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(StatsName(*stats, 127), WString(2048, u'n'));
  // The names start at byte 516. '\\' is stored low byte first, and byte 516 + 4096 is the first
  // byte of slot 1, still zero from make_unique.
  const auto* b = reinterpret_cast<const uint8_t*>(stats.get());
  EXPECT_EQ(b[516], '\\');
  EXPECT_EQ(b[516 + 1], 0);
  EXPECT_EQ(b[516 + 4096], 0);  // slot 1 untouched
}

}  // namespace
}  // namespace vlt
