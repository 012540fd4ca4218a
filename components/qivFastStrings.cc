// Pooled string list with a check-value bucket table.
#include "components/qivFastStrings.h"

#include <QFile>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "common/qivErrors.h"
#include "components/qivCRC64.h"
#include "platform/base/text.h"

namespace {

const std::u16string kEmpty;

// True when `text` lower-cased equals `lowered` (already lower-cased). The mapping is one code
// unit to one, so the lengths must match.
bool EqualsLowered(std::u16string_view text, std::u16string_view lowered) {
  if (text.size() != lowered.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (vlt::DowncaseChar(text[i]) != lowered[i]) return false;
  return true;
}

// Whether two texts are equal, compared as bytes (faster than unit by unit for long texts).
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// Makes sure one more element fits without a reallocation, growing geometrically.
template <typename T>
void ReserveOneMore(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() * 2 + 16);
}

// Splits decoded file text into lines ending at CR LF, LF or CR; a line break at the very end
// adds no empty line.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    lines.emplace_back(text.substr(start, end - start));
    if (end < text.size())
      end += (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1;
    start = end;
  }
  return lines;
}

std::u16string DecodeUtf16(const QByteArray& bytes, qsizetype from, bool bigEndian) {
  std::u16string out;
  out.reserve(static_cast<size_t>((bytes.size() - from) / 2));
  for (qsizetype i = from; i + 1 < bytes.size(); i += 2) {
    auto lo = static_cast<uint8_t>(bytes[bigEndian ? i + 1 : i]);
    auto hi = static_cast<uint8_t>(bytes[bigEndian ? i : i + 1]);
    out.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return out;
}

// Decodes a text file's bytes: a byte-order mark selects UTF-8, UTF-16LE or UTF-16BE; without
// one the bytes are in the system code page, UTF-8.
std::u16string DecodeText(const QByteArray& bytes) {
  auto at = [&](qsizetype i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
    return vlt::Utf8ToUtf16(std::string_view(bytes.constData() + 3, bytes.size() - 3));
  if (bytes.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return DecodeUtf16(bytes, 2, false);
  if (bytes.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return DecodeUtf16(bytes, 2, true);
  return vlt::Utf8ToUtf16(std::string_view(bytes.constData(), bytes.size()));
}

}  // namespace

TQivFastStrings::TQivFastStrings() {
  Clear();
}

void TQivFastStrings::Clear() {
  indexList.clear();
  objList.clear();
  strList.clear();
  strList.push_back({u"", 0});  // placeholder, used by no position
  strList.push_back({u"", 0});  // the empty text, check value 0
  buckets.assign(kBuckets, Bucket{});
  buckets[0] = Bucket{1, 0};
}

bool TQivFastStrings::CheckIndex(int Index, const char16_t* operation) const {
  if (Index >= 0 && Index < Count()) return true;
  qivAssert(false, u"TQivFastStrings." + std::u16string(operation) +
                       u": list index out of bounds (" + vlt::U(std::to_string(Index)) + u")");
  return false;
}

uint32_t TQivFastStrings::SharedEntry(std::u16string_view str, uint32_t crc) const {
  const Bucket& b = buckets[crc & 0xFFFF];
  if (b.entry != 0 && b.crc == crc && SameText(strList[b.entry].text, str)) return b.entry;
  return 0;
}

uint32_t TQivFastStrings::Intern(std::u16string_view str, uint32_t crc) {
  if (uint32_t e = SharedEntry(str, crc)) return e;
  strList.push_back({std::u16string(str), crc});
  uint32_t e = static_cast<uint32_t>(strList.size() - 1);
  buckets[crc & 0xFFFF] = Bucket{e, crc};
  return e;
}

uint32_t TQivFastStrings::RepeatedEntry(std::u16string_view str) const {
  if (indexList.empty()) return 0;
  const uint32_t e = indexList.back();
  const PoolEntry& last = strList[e];
  // Equal texts have equal check values, so the bucket of the last position's text is the one
  // Intern would look in; when it still names that entry, Intern would return it.
  if (buckets[last.crc & 0xFFFF].entry != e || !SameText(last.text, str)) return 0;
  return e;
}

int TQivFastStrings::Add(std::u16string_view str) {
  // A column often repeats the value of the row before (the same folder, process or size):
  // that one is found without computing the check value.
  const uint32_t repeated = RepeatedEntry(str);
  const uint32_t crc = repeated ? 0 : qivTextHash(str);
  try {
    // Room for the new position first, so that nothing after the pool append can fail.
    ReserveOneMore(indexList);
    ReserveOneMore(objList);
    uint32_t e = repeated ? repeated : Intern(str, crc);
    indexList.push_back(e);
    objList.push_back(nullptr);
    return Count() - 1;
  } catch (const std::bad_alloc&) {
    qivMemoryWarning(u"out of memory", u"", u"TQivFastStrings.Add");
    return -1;
  }
}

void TQivFastStrings::AddStrings(const std::vector<std::u16string>& strings) {
  for (const auto& s : strings) Add(s);
}

const std::u16string& TQivFastStrings::Get(int Index) const {
  if (!CheckIndex(Index, u"Get")) return kEmpty;
  return strList[indexList[Index]].text;
}

void TQivFastStrings::Put(int Index, std::u16string_view S) {
  if (!CheckIndex(Index, u"Put")) return;
  uint32_t crc = qivTextHash(S);
  uint32_t e = SharedEntry(S, crc);
  if (e == 0) {
    // About to grow the pool: first drop the entries no position uses any more, so that
    // rewriting the same positions over and over cannot grow it without bound.
    if (PoolSize() >= kPackMinPool && PoolSize() > kPackRatio * Count()) Pack();
    e = Intern(S, crc);
  }
  indexList[Index] = e;
}

void* TQivFastStrings::GetObject(int Index) const {
  if (!CheckIndex(Index, u"GetObject")) return nullptr;
  return objList[Index];
}

void TQivFastStrings::PutObject(int Index, void* AObject) {
  if (!CheckIndex(Index, u"PutObject")) return;
  objList[Index] = AObject;
}

void TQivFastStrings::Delete(int index) {
  if (!CheckIndex(index, u"Delete")) return;
  indexList.erase(indexList.begin() + index);
  objList.erase(objList.begin() + index);
}

void TQivFastStrings::Delete(int startIndex, int endIndex) {
  qivAssert(endIndex < Count(), u"TQivFastStrings.Delete");
  if (endIndex < startIndex) return;
  if (!CheckIndex(startIndex, u"Delete")) return;
  // After the report an end beyond the list removes what is there, as deleting one position
  // after the other would before reaching the missing ones.
  int end = endIndex < Count() ? endIndex + 1 : Count();
  indexList.erase(indexList.begin() + startIndex, indexList.begin() + end);
  objList.erase(objList.begin() + startIndex, objList.begin() + end);
}

void TQivFastStrings::DeletePositions(const std::vector<bool>& remove) {
  qivAssert(remove.size() == indexList.size(), u"TQivFastStrings.DeletePositions");
  size_t kept = 0;
  for (size_t i = 0; i < indexList.size(); ++i) {
    if (i < remove.size() && remove[i]) continue;
    indexList[kept] = indexList[i];
    objList[kept] = objList[i];
    ++kept;
  }
  indexList.resize(kept);
  objList.resize(kept);
}

int TQivFastStrings::IndexOf(std::u16string_view str, bool caseSensitive, int startIndex) const {
  return caseSensitive ? IndexOfCaseSensitive(str, startIndex)
                       : IndexOfCaseInsensitive(str, startIndex);
}

int TQivFastStrings::IndexOfCaseSensitive(std::u16string_view str, int startIndex) const {
  uint32_t crc = qivTextHash(str);
  uint32_t target = buckets[crc & 0xFFFF].entry;
  if (target == 0) return -1;
  if (strList[target].crc != crc || strList[target].text != str) {
    // The bucket belongs to another text: look through the pool.
    std::u16string lowered = vlt::Downcase(str);
    target = 0;
    for (size_t e = 1; e < strList.size(); ++e) {
      if (EqualsLowered(strList[e].text, lowered)) {
        target = static_cast<uint32_t>(e);
        break;
      }
    }
    if (target == 0) return -1;
  }
  for (int i = startIndex < 0 ? 0 : startIndex; i < Count(); ++i)
    if (indexList[i] == target) return i;
  return -1;
}

int TQivFastStrings::IndexOfCaseInsensitive(std::u16string_view str, int startIndex) const {
  std::u16string lowered = vlt::Downcase(str);
  for (int i = startIndex < 0 ? 0 : startIndex; i < Count(); ++i)
    if (EqualsLowered(strList[indexList[i]].text, lowered)) return i;
  return -1;
}

void TQivFastStrings::GetStrings(std::vector<std::u16string>& list) const {
  list.reserve(list.size() + indexList.size());
  for (uint32_t e : indexList) list.push_back(strList[e].text);
}

bool TQivFastStrings::LoadFromFile(std::u16string_view filename) {
  QFile file(QString::fromStdU16String(std::u16string(filename)));
  if (!file.open(QIODevice::ReadOnly)) return false;
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  AddStrings(SplitLines(DecodeText(bytes)));
  return true;
}

int TQivFastStrings::PoolIndexAt(int Index) const {
  if (Index < 0 || Index >= Count()) return -1;
  return static_cast<int>(indexList[Index]);
}

void TQivFastStrings::Pack() {
  TQivFastStrings fresh;
  fresh.indexList.reserve(indexList.size());
  for (uint32_t e : indexList)
    fresh.indexList.push_back(fresh.Intern(strList[e].text, strList[e].crc));
  fresh.objList.assign(indexList.size(), nullptr);
  std::swap(indexList, fresh.indexList);
  std::swap(objList, fresh.objList);
  std::swap(strList, fresh.strList);
  std::swap(buckets, fresh.buckets);
}
