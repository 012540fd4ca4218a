// TQivFsStringList: a list of texts, each with a stored value, ordered the way file names are
// compared.
//
// Texts compare ordinally by UTF-16 code unit, the ASCII letters A to Z and a to z treated
// alike (folded to upper case, as file names are, so "_" sorts after the letters). The record
// view keeps its sort order in one: entry k holds the sort value of row k and, as its stored
// value, the record index.
//
// While `Sorted` is set the list stays in order: Add inserts at its place and IndexOf searches
// by halves. Put and Exchange on a sorted list end the sorted mode. Sort() orders the list once
// without setting `Sorted`.
//
// An index outside 0 to Count() - 1 is reported as the assertion
// "TQivFsStringList.<operation>: list index out of bounds" and the operation does nothing.
// Not thread-safe; the owner serializes access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TQivFsStringList {
 public:
  // The value stored with an entry: an object reference or a number (the record view stores
  // record indexes); 0 when none was given.
  using Object = std::intptr_t;

  // <0, 0 or >0 as S1 sorts before, with or after S2.
  [[nodiscard]] static int CompareStrings(std::u16string_view S1, std::u16string_view S2);

  int Count() const { return static_cast<int>(items.size()); }
  void Clear() { items.clear(); }

  // Appends (or, while sorted, inserts at its place) and returns the entry's index.
  int Add(std::u16string_view S) { return AddObject(S, 0); }
  int AddObject(std::u16string_view S, Object AObject);

  const std::u16string& Get(int Index) const;
  void Put(int Index, std::u16string_view S);
  Object GetObject(int Index) const;
  void PutObject(int Index, Object AObject);
  void Delete(int Index);
  void Exchange(int Index1, int Index2);

  // First entry equal to S under CompareStrings, or -1: a linear search while unsorted, a
  // search by halves while sorted.
  [[nodiscard]] int IndexOf(std::u16string_view S) const;
  // First entry whose stored value is AObject, or -1.
  [[nodiscard]] int IndexOfObject(Object AObject) const;
  // REQUIRES: Sorted(). True when S is present; *Index is then its first entry, otherwise the
  // place where S would be inserted.
  bool Find(std::u16string_view S, int* Index) const;

  // Orders the entries by CompareStrings. Entries that compare equal keep their relative order,
  // so rows with equal sort values stay in record order.
  void Sort();
  bool Sorted() const { return sorted; }
  // Setting sorts the list.
  void SetSorted(bool value);

 private:
  struct Item {
    std::u16string text;
    Object object;
  };
  bool CheckIndex(int Index, const char16_t* operation) const;

  std::vector<Item> items;
  bool sorted = false;
};
