// CRC-64 table and the text check value.
#include "components/qivCRC64.h"

#include <array>

namespace {

constexpr uint64_t kPolynomial = 0x42F0E1EBA9EA3693ULL;

// Entry i is i in the top byte, run through eight steps of the polynomial.
constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i << 56;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000000000000000ULL) ? (crc << 1) ^ kPolynomial : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();
static_assert(kTable[1] == kPolynomial, "entry 1 is the polynomial itself");

// Table k gives the effect of a byte followed by k zero bytes, so that eight bytes cost eight
// independent look-ups instead of a chain of eight dependent steps.
using SliceTables = std::array<std::array<uint64_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables t{};
  t[0] = MakeTable();
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = t[k - 1][i] << 8 ^ t[0][t[k - 1][i] >> 56];
  return t;
}

constexpr SliceTables kSlices = MakeSliceTables();

constexpr uint64_t Step(uint64_t crc, uint8_t byte) {
  return (crc << 8) ^ kTable[static_cast<uint8_t>((crc >> 56) ^ byte)];
}

// Feeds the UTF-8 form of `text` into the CRC, byte by byte, and stops after `limit` bytes;
// encoding on the fly keeps the hash free of allocations.
class Utf8Feeder {
 public:
  explicit Utf8Feeder(size_t limit) : left_(limit) {}
  bool Full() const { return left_ == 0; }
  uint64_t crc() const { return crc_; }
  void Byte(uint32_t b) {
    if (left_ == 0) return;
    crc_ = Step(crc_, static_cast<uint8_t>(b));
    --left_;
  }
  void CodePoint(char32_t cp) {
    if (cp < 0x80) {
      Byte(cp);
    } else if (cp < 0x800) {
      Byte(0xC0 | (cp >> 6));
      Byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      Byte(0xE0 | (cp >> 12));
      Byte(0x80 | ((cp >> 6) & 0x3F));
      Byte(0x80 | (cp & 0x3F));
    } else {
      Byte(0xF0 | (cp >> 18));
      Byte(0x80 | ((cp >> 12) & 0x3F));
      Byte(0x80 | ((cp >> 6) & 0x3F));
      Byte(0x80 | (cp & 0x3F));
    }
  }

 private:
  size_t left_;
  uint64_t crc_ = 0xFFFFFFFFFFFFFFFFULL;
};

bool IsHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

uint64_t CalcCRC64(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t crc = 0xFFFFFFFFFFFFFFFFULL;
  for (size_t i = 0; i < length; ++i) crc = Step(crc, p[i]);
  return crc;
}

// The check value of a text of ASCII characters only, whose UTF-8 form is its code units as
// bytes: the CRC of those bytes, eight at a time. False when the text holds anything else.
bool AsciiTextHash(std::u16string_view text, uint32_t* hash) {
  const char16_t* p = text.data();
  const size_t n = text.size();
  uint64_t crc = 0xFFFFFFFFFFFFFFFFULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
    char16_t any = 0;
    for (size_t k = 0; k < 8; ++k) {
      word = word << 8 | p[i + k];
      any |= p[i + k];
    }
    if (any >= 0x80) return false;
    const uint64_t x = crc ^ word;
    crc = kSlices[7][x >> 56] ^ kSlices[6][(x >> 48) & 0xFF] ^ kSlices[5][(x >> 40) & 0xFF] ^
          kSlices[4][(x >> 32) & 0xFF] ^ kSlices[3][(x >> 24) & 0xFF] ^
          kSlices[2][(x >> 16) & 0xFF] ^ kSlices[1][(x >> 8) & 0xFF] ^ kSlices[0][x & 0xFF];
  }
  for (; i < n; ++i) {
    if (p[i] >= 0x80) return false;
    crc = Step(crc, static_cast<uint8_t>(p[i]));
  }
  *hash = static_cast<uint32_t>(crc);
  return true;
}

uint32_t qivTextHash(std::u16string_view text) {
  if (text.empty()) return 0;
  uint32_t hash;
  if (AsciiTextHash(text, &hash)) return hash;
  Utf8Feeder feed(text.size());
  for (size_t i = 0; i < text.size() && !feed.Full(); ++i) {
    char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = 0xFFFD;
    }
    feed.CodePoint(c);
  }
  return static_cast<uint32_t>(feed.crc());
}
