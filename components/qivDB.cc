// Record table over pooled string columns.
#include "components/qivDB.h"

#include <string>

#include "common/qivErrors.h"
#include "platform/base/text.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Reads `text` as a hexadecimal number of at most 32 bits: hex digits only, either case, any
// number of leading zeros. Values above 0x7FFFFFFF read back as negative int32.
bool ParseHex32(std::u16string_view text, uint32_t* out) {
  // Empty text is not a number. Leading zeros never raise v, so "00000001A" reads as 26.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    int d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else
      return false;
    v = v * 16 + d;
    // Checked after every digit, so v never passes 36 bits and cannot overflow. "FFFFFFFF" is
    // 0xFFFFFFFF and passes; "100000000" is 0x100000000 and fails.
    if (v > 0xFFFFFFFFULL) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

int32_t HexOrMinusOne(std::u16string_view text) {
  uint32_t v;
  // The text "FFFFFFFF" and a text that is not a number both give -1 here.
  return ParseHex32(text, &v) ? static_cast<int32_t>(v) : -1;
}

}  // namespace

TQivDb::TQivDb(QObject* AOwner) : QObject(AOwner) {}

TQivDb::~TQivDb() {
  Guard lock(section);
  dataLists.clear();
}

// All three lists are emptied together, keeping column j, field j and lowFields[j] in step.
void TQivDb::Clear() {
  Guard lock(section);
  dataLists.clear();
  fields.clear();
  lowFields.clear();
}

int TQivDb::FieldIndex(std::u16string_view name) const {
  // The name is lower-cased once and compared exactly against lowFields. With two fields that
  // differ only in case, the first one is found.
  std::u16string low = vlt::Downcase(name);
  for (size_t i = 0; i < lowFields.size(); ++i)
    if (lowFields[i] == low) return static_cast<int>(i);
  return -1;
}

int TQivDb::CountLocked() const {
  // Every column holds one value per record (AppendRecord rolls back, deletions touch all
  // columns), so the first column's length is the record count. No fields means 0.
  return dataLists.empty() ? 0 : dataLists[0]->Count();
}

void TQivDb::SyncColumns() {
  while (dataLists.size() < fields.size()) {
    // New columns get one empty text per existing record. With 3 records, adding a field gives a
    // column of 3 empty values, so all columns stay the same length.
    int records = CountLocked();
    auto column = std::make_unique<TQivFastStrings>();
    for (int i = 0; i < records; ++i) column->Add(u"");
    dataLists.push_back(std::move(column));
  }
  while (dataLists.size() > fields.size()) dataLists.pop_back();
  // Rebuilt in full each time, so lowFields always matches fields, renames from SetFields
  // included.
  lowFields.clear();
  for (const auto& f : fields) lowFields.push_back(vlt::Downcase(f));
}

int TQivDb::EnsureField(std::u16string_view fieldname) {
  int j = FieldIndex(fieldname);
  if (j >= 0) return j;
  // Stored in the caller's spelling. FieldIndex then finds it through its lower-cased copy.
  fields.emplace_back(fieldname);
  SyncColumns();
  return static_cast<int>(fields.size()) - 1;
}

template <typename ValueOf>
int TQivDb::AppendRecord(ValueOf valueOf) {
  int result = -1;
  for (size_t j = 0; j < dataLists.size(); ++j) {
    // The last column's Add gives the record index. With no columns the loop never runs and the
    // result is -1.
    result = dataLists[j]->Add(valueOf(j));
    if (result < 0) {
      // Out of memory in column j: take the value back out of the columns before it, so that
      // every column keeps the same length and no record is shifted against the others.
      for (size_t k = 0; k < j; ++k) dataLists[k]->Delete(dataLists[k]->Count() - 1);
      return -1;
    }
  }
  return result;
}

void TQivDb::GetFields(std::vector<std::u16string>& fieldList) const {
  Guard lock(section);
  // Appends, so the caller's earlier entries stay.
  fieldList.insert(fieldList.end(), fields.begin(), fields.end());
}

void TQivDb::SetFields(const std::vector<std::u16string>& fieldList) {
  Guard lock(section);
  // Names are taken as given, duplicates included; SyncColumns trims or pads the columns to match.
  fields = fieldList;
  SyncColumns();
}

std::u16string TQivDb::GetField(int index) const {
  Guard lock(section);
  if (index < 0 || index >= static_cast<int>(fields.size())) {
    qivAssert(false, u"TQivDB.GetField");
    return {};
  }
  return fields[index];
}

bool TQivDb::FieldExists(std::u16string_view str) const {
  Guard lock(section);
  return FieldIndex(str) >= 0;
}

int TQivDb::Add(std::u16string_view fieldname, std::u16string_view str) {
  Guard lock(section);
  // Held as size_t so it compares directly with the column index j passed to the lambda.
  size_t field = EnsureField(fieldname);
  return AppendRecord([&](size_t j) { return j == field ? str : std::u16string_view(); });
}

int TQivDb::Add(std::vector<std::u16string>& contents) {
  Guard lock(section);
  while (contents.size() < fields.size()) contents.emplace_back();
  while (contents.size() > fields.size()) {
    // One field per pass, each sized by SyncColumns to the current records. Two values into a
    // table without fields create "field-1", then "field0".
    fields.push_back(u"field" + vlt::U(std::to_string(static_cast<int>(fields.size()) - 1)));
    SyncColumns();
  }
  // Reached only when contents was empty and the table has no fields.
  if (dataLists.empty()) return -1;
  return AppendRecord([&](size_t j) { return std::u16string_view(contents[j]); });
}

void TQivDb::SetRec(int index, std::u16string_view fieldname, std::u16string_view str) {
  Guard lock(section);
  // The field is created before the index is checked, so it exists even when the record index
  // turns out to be out of range.
  SetRec(index, EnsureField(fieldname), str);
}

void TQivDb::SetRec(int index, int fieldIndex, std::u16string_view str) {
  Guard lock(section);
  if (fieldIndex < 0 || fieldIndex >= static_cast<int>(dataLists.size())) {
    qivAssert(false, u"TQivDb.SetRec");
    return;
  }
  TQivFastStrings& column = *dataLists[fieldIndex];
  // A negative index passes this test and reaches the column's Put.
  qivAssert(index < column.Count(), u"TQivDb.SetRec.2");
  if (index < column.Count()) column.Put(index, str);
}

std::u16string TQivDb::GetLocked(int index, int fieldIndex) const {
  // A table without columns yields the empty text silently, before any range check.
  if (dataLists.empty()) return {};
  if (fieldIndex < 0 || fieldIndex >= static_cast<int>(dataLists.size())) {
    qivAssert(false, u"TQivDB.Get.2");
    return {};
  }
  return dataLists[fieldIndex]->Get(index);
}

std::u16string TQivDb::Get(int index, int fieldIndex) const {
  Guard lock(section);
  return GetLocked(index, fieldIndex);
}

std::u16string TQivDb::Get(int index, std::u16string_view fieldname) const {
  Guard lock(section);
  int field = FieldIndex(fieldname);
  if (field < 0) return {};
  // Only reachable when fields and columns are out of step.
  if (field >= static_cast<int>(dataLists.size())) {
    qivAssert(false, u"TQivDb.Get");
    return {};
  }
  return dataLists[field]->Get(index);
}

void TQivDb::Get(int index, std::vector<std::u16string>* output) const {
  Guard lock(section);
  if (!output) {
    qivAssert(false, u"TQivDb.Get.3");
    return;
  }
  for (const auto& column : dataLists) output->push_back(column->Get(index));
}

std::u16string TQivDb::GetRecordAsStr(int index) const {
  Guard lock(section);
  std::u16string out;
  for (size_t j = 0; j < dataLists.size(); ++j) {
    // A blank only between values, so empty values leave runs of blanks: "a", "", "c" gives "a
    // c".
    if (j) out += u' ';
    out += dataLists[j]->Get(index);
  }
  return out;
}

int32_t TQivDb::GetAsInt(int index, int fieldIndex) const {
  return HexOrMinusOne(Get(index, fieldIndex));
}

int32_t TQivDb::GetAsInt(int index, std::u16string_view fieldName) const {
  return HexOrMinusOne(Get(index, fieldName));
}

uint32_t TQivDb::GetAsULONG(int index, int fieldIndex) const {
  // -1 becomes 0xFFFFFFFF, the value for "not a number".
  return static_cast<uint32_t>(GetAsInt(index, fieldIndex));
}

uint32_t TQivDb::GetAsULONG(int index, std::u16string_view fieldName) const {
  return static_cast<uint32_t>(GetAsInt(index, fieldName));
}

void TQivDb::GetValues(int fieldIndex, std::vector<std::u16string>& output) const {
  Guard lock(section);
  if (fieldIndex < 0 || fieldIndex >= static_cast<int>(dataLists.size())) {
    qivAssert(false, u"TQivDb.GetValues");
    return;
  }
  dataLists[fieldIndex]->GetStrings(output);
}

void TQivDb::GetValues(std::u16string_view fieldName, std::vector<std::u16string>& output) const {
  Guard lock(section);
  int field = FieldIndex(fieldName);
  if (field < 0) return;
  GetValues(field, output);
}

int TQivDb::Find(std::u16string_view fieldname, std::u16string_view value, int startIndex) const {
  Guard lock(section);
  int field = FieldIndex(fieldname);
  if (field < 0) return -1;
  if (field >= static_cast<int>(dataLists.size())) {
    qivAssert(false, u"TQivDb.Find");
    return -1;
  }
  // False picks the search that ignores case, as Find promises.
  return dataLists[field]->IndexOf(value, false, startIndex);
}

int TQivDb::Find(int fieldIndex, std::u16string_view value) const {
  Guard lock(section);
  // Unlike the name overload, an out-of-range index gives -1 without a report.
  if (fieldIndex < 0 || fieldIndex >= static_cast<int>(dataLists.size())) return -1;
  return dataLists[fieldIndex]->IndexOf(value, false, 0);
}

bool TQivDb::IsMatching(int index, const std::vector<std::u16string>& fieldNames,
                        const std::vector<std::u16string>& values) const {
  if (index < 0) {
    qivAssert(false, u"TQivDb.IsMatching");
    return false;
  }
  // Get by name takes the lock again, which the recursive lock allows. An unknown field reads as
  // the empty text, so it matches an empty value.
  for (size_t i = 0; i < fieldNames.size(); ++i)
    if (vlt::Downcase(Get(index, fieldNames[i])) != vlt::Downcase(values[i])) return false;
  return true;
}

int TQivDb::Find(const std::vector<std::u16string>& fieldNames,
                 const std::vector<std::u16string>& values) const {
  Guard lock(section);
  if (fieldNames.size() != values.size()) {
    // Pairing the lists would read past the shorter one: report and find nothing.
    qivAssert(false, u"TQivDb.Find2");
    return -1;
  }
  // With empty lists IsMatching is true for record 0, so any non-empty table gives 0.
  for (int i = 0; i < CountLocked(); ++i)
    if (IsMatching(i, fieldNames, values)) return i;
  return -1;
}

int TQivDb::IndexOf(std::u16string_view fieldname, std::u16string_view value) const {
  return Find(fieldname, value, 0);
}

int TQivDb::IndexOf(int fieldIndex, std::u16string_view value) const {
  return Find(fieldIndex, value);
}

void TQivDb::Delete(int index) {
  Guard lock(section);
  for (auto& column : dataLists) column->Delete(index);
}

void TQivDb::Delete(int startIndex, int endIndex) {
  Guard lock(section);
  for (auto& column : dataLists) column->Delete(startIndex, endIndex);
}

void TQivDb::MarkDeleted(const std::vector<int>& list) {
  // Runs under the caller's lock. fields.empty() is checked on every pass: the first SetRec by
  // name creates "delete" (empty in every record) and the later indices go to column 0.
  // Out-of-range indices are reported and mark nothing. Duplicates mark the same record twice.
  for (int index : list) {
    if (fields.empty())
      SetRec(index, u"delete", kDeletedMarker);
    else
      SetRec(index, 0, kDeletedMarker);
  }
}

void TQivDb::PurgeDeleted() {
  if (dataLists.empty()) return;
  // The records to remove are those the first column's search finds the marker in; removing
  // them all in one pass over each column gives the same table as searching and deleting one
  // record at a time, without moving every column once per record.
  const TQivFastStrings& first = *dataLists[0];
  std::vector<bool> marked(first.Count(), false);
  bool any = false;
  // This search is case-sensitive, unlike Find. Searching from i + 1 visits each match once.
  for (int i = first.IndexOfCaseSensitive(kDeletedMarker, 0); i >= 0;
       i = first.IndexOfCaseSensitive(kDeletedMarker, i + 1)) {
    marked[i] = true;
    any = true;
  }
  if (!any) return;
  // Every column drops the same positions, so records stay aligned.
  for (auto& column : dataLists) column->DeletePositions(marked);
}

void TQivDb::Delete(const std::vector<int>& list) {
  Guard lock(section);
  // Marking must come first: indices in `list` count from before any record is removed.
  MarkDeleted(list);
  PurgeDeleted();
}

int TQivDb::Count() const {
  Guard lock(section);
  return CountLocked();
}

int TQivDb::FieldCount() const {
  Guard lock(section);
  return static_cast<int>(fields.size());
}
