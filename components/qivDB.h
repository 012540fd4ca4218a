// TQivDb: an in-memory table of records whose fields are all texts.
//
// The explorer fills one with a record per protected file; the record view shows it. Data is
// kept column by column, each column a TQivFastStrings pool, so that the values a file listing
// repeats (the same folder, process or date) are held once. A record is identified by its
// position, counted from 0; deleting a record moves every later one down by one. A value never
// set is the empty text. Field names are looked up without regard to case.
//
// Misuse (a field or record index out of range, lists of different lengths) is reported through
// qivAssert under the names below and the operation then goes on, doing nothing or yielding the
// empty text; a record index out of range reaches the column, which reports it as an index error.
//
// Thread safety: every public operation holds the table's recursive lock for its whole
// duration, so any thread may call any operation. Lock() and UnLock() let a caller hold the lock
// across several calls (the record view does so while it paints, sorts and collects rows).
//
// The table is a QObject so that a window can own it: the owner frees it.
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "components/qivFastStrings.h"

class TQivDb : public QObject {
  Q_OBJECT

 public:
  // The text Delete(list) writes into the first field of the records it removes.
  static constexpr char16_t kDeletedMarker[] = u"___###DELETED###___";

  // An empty table without fields, owned by AOwner when given.
  explicit TQivDb(QObject* AOwner = nullptr);
  ~TQivDb() override;

  // Removes all records, fields and columns.
  virtual void Clear();

  // Appends the field names, in order, to fieldList.
  void GetFields(std::vector<std::u16string>& fieldList) const;
  // Replaces the field names; existing columns keep their data by position, columns beyond the
  // new names are dropped, new names get columns of empty values.
  void SetFields(const std::vector<std::u16string>& fieldList);
  // Name of field `index`; "TQivDB.GetField" and the empty text when there is no such field.
  std::u16string GetField(int index) const;
  bool FieldExists(std::u16string_view str) const;

  // Appends a record whose field `fieldname` holds str and every other field the empty text;
  // creates the field (in the caller's spelling) when missing. Returns the new record index, or
  // -1 when a column ran out of memory (reported by the error window; the table is then left
  // without the record). Running out of memory while creating a field throws std::bad_alloc.
  int Add(std::u16string_view fieldname, std::u16string_view str);
  // Appends a record from values in field order. Pads the caller's `contents` with empty texts
  // up to the field count; for values beyond the fields, creates fields named "field" followed
  // by the field count minus 1 (so a table without fields gets field-1, field0, field1...).
  // Returns the new record index; -1 when contents is empty and there are no fields, or when a
  // column ran out of memory (as above).
  int Add(std::vector<std::u16string>& contents);

  // Sets one value; creates the field when missing, with the empty text in every record.
  void SetRec(int index, std::u16string_view fieldname, std::u16string_view str);
  // Sets one value. "TQivDb.SetRec" for a field index out of range, "TQivDb.SetRec.2" for a
  // record index not below the record count (nothing changes then).
  void SetRec(int index, int fieldIndex, std::u16string_view str);

  // One value; "TQivDB.Get.2" and the empty text for a field index out of range in a table that
  // has columns; the empty text in a table without fields.
  std::u16string Get(int index, int fieldIndex) const;
  // One value; the empty text for an unknown field.
  std::u16string Get(int index, std::u16string_view fieldname) const;
  // Appends the record's values, in field order, to *output ("TQivDb.Get.3" when null).
  void Get(int index, std::vector<std::u16string>* output) const;
  // The record's values joined by single blanks.
  std::u16string GetRecordAsStr(int index) const;

  // The value read as a hexadecimal number of at most 32 bits ("1A" is 26, "ff" 255); -1 when it
  // is not one (the empty text included).
  int32_t GetAsInt(int index, int fieldIndex) const;
  int32_t GetAsInt(int index, std::u16string_view fieldName) const;
  // The same, unsigned: 0xFFFFFFFF when the value is not a number.
  uint32_t GetAsULONG(int index, int fieldIndex) const;
  uint32_t GetAsULONG(int index, std::u16string_view fieldName) const;

  // Appends the field's value of every record, in record order ("TQivDb.GetValues" for a field
  // index out of range; nothing for an unknown name).
  void GetValues(int fieldIndex, std::vector<std::u16string>& output) const;
  void GetValues(std::u16string_view fieldName, std::vector<std::u16string>& output) const;

  // First record at or after startIndex whose field equals value ignoring case; -1 when none or
  // the field is unknown.
  [[nodiscard]] int Find(std::u16string_view fieldname, std::u16string_view value,
                         int startIndex = 0) const;
  // First record whose field equals value ignoring case; -1 when none or no such field.
  [[nodiscard]] int Find(int fieldIndex, std::u16string_view value) const;
  // First record whose field fieldNames[i] equals values[i] ignoring case, for every i (an empty
  // list matches the first record); -1 when none. "TQivDb.Find2" and -1 when the lists differ
  // in length.
  [[nodiscard]] int Find(const std::vector<std::u16string>& fieldNames,
                         const std::vector<std::u16string>& values) const;
  [[nodiscard]] int IndexOf(std::u16string_view fieldname, std::u16string_view value) const;
  [[nodiscard]] int IndexOf(int fieldIndex, std::u16string_view value) const;

  void Delete(int index);
  // Removes records startIndex to endIndex, both included (see TQivFastStrings::Delete).
  void Delete(int startIndex, int endIndex);
  // Removes every record whose index (before the deletion) is in `list`: the records are first
  // marked with kDeletedMarker in their first field, then every record so marked is removed in
  // one pass. A record whose first field already held the marker goes as well. A table without
  // fields gets a field "delete" to hold the marker.
  void Delete(const std::vector<int>& list);

  void Lock() const { section.lock(); }
  void UnLock() const { section.unlock(); }

  int Count() const;
  int FieldCount() const;

 private:
  // REQUIRES for all below: the caller holds `section`.
  // Column index of a field name (lower-cased, then searched exactly in lowFields), or -1.
  int FieldIndex(std::u16string_view name) const;
  int CountLocked() const;
  // Brings the columns and lowFields in line with `fields`.
  void SyncColumns();
  // Appends fieldname to the fields when missing; returns its index.
  int EnsureField(std::u16string_view fieldname);
  // Appends valueOf(j) to column j for every column; when a column runs out of memory, removes
  // what was appended and returns -1, else returns the new record index. Allocates nothing
  // itself.
  template <typename ValueOf>
  int AppendRecord(ValueOf valueOf);
  std::u16string GetLocked(int index, int fieldIndex) const;
  bool IsMatching(int index, const std::vector<std::u16string>& fieldNames,
                  const std::vector<std::u16string>& values) const;
  void MarkDeleted(const std::vector<int>& list);
  void PurgeDeleted();

  mutable std::recursive_mutex section;  // the table's lock; guards everything below
  std::vector<std::unique_ptr<TQivFastStrings>> dataLists;  // column j = field j
  std::vector<std::u16string> fields;                       // names as given
  std::vector<std::u16string> lowFields;                    // the same, lower-cased
};
