#include "components/qivCRC64.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/text.h"

namespace {

// The CRC computed one bit at a time, without the table, as a reference.
uint64_t BitwiseCrc(const std::string& bytes) {
  uint64_t crc = ~0ULL;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint64_t>(b) << 56;
    for (int i = 0; i < 8; ++i) crc = (crc >> 63) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ULL : crc << 1;
  }
  return crc;
}

TEST(CalcCRC64, IsTheComplementOfCrc64WE) {
  EXPECT_EQ(CalcCRC64(nullptr, 0), 0xFFFFFFFFFFFFFFFFULL);
  // The published check value of CRC-64/WE for "123456789" is 0x62EC59E3F1A4F00A.
  EXPECT_EQ(CalcCRC64("123456789", 9), ~0x62EC59E3F1A4F00AULL);
}

TEST(CalcCRC64, MatchesTheBitwiseComputation) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const std::string& s : {std::string("a"), std::string("\xff"), std::string("report.doc"),
                               all, std::string(1000, '\0')}) {
    SCOPED_TRACE(s.size());
    EXPECT_EQ(CalcCRC64(s.data(), s.size()), BitwiseCrc(s));
  }
}

TEST(QivTextHash, HashesAsManyUtf8BytesAsTheTextHasCodeUnits) {
  EXPECT_EQ(qivTextHash(u""), 0u);
  EXPECT_EQ(qivTextHash(u"123456789"), static_cast<uint32_t>(~0x62EC59E3F1A4F00AULL));
  const std::u16string cases[] = {
      u"report.doc",
      u"C:\\Users\\Bob",
      u"caf\u00e9",                  // 2-byte UTF-8
      u"\u65e5\u672c\u8a9e.txt",     // 3-byte UTF-8
      u"\U0001F600 smile",           // surrogate pair, 4-byte UTF-8
      std::u16string(1, u'\xD800'),  // unpaired surrogates count as U+FFFD
      u"a\xDC00z",
      std::u16string(u"nul\0inside", 10),
      // ASCII texts go eight units at a time: around that width, and a non-ASCII unit in the
      // first, a middle and the last piece of eight.
      u"\x7F",
      u"1234567",
      u"12345678",
      u"123456789",
      std::u16string(512, u'a'),
      std::u16string(513, u'b'),
      u"\u00e4bcdefghijklmnop",
      u"abcdefghijklmno\u00e4",
      std::u16string(600, u'c') + u"\u00e4",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(vlt::Utf16ToUtf8(text));
    std::string utf8 = vlt::Utf16ToUtf8(text);
    ASSERT_GE(utf8.size(), text.size());
    EXPECT_EQ(qivTextHash(text), static_cast<uint32_t>(CalcCRC64(utf8.data(), text.size())));
  }
  // Only the first n bytes count: texts that differ after them share the check value.
  EXPECT_EQ(qivTextHash(u"\u00e9a"), qivTextHash(u"\u00e9b"));
}

}  // namespace
