// TQivFastStrings: an ordered list of texts that keeps each distinct text once.
//
// Every column of the record table is one of these. A position holds an index into a pool of
// texts; a text repeated over thousands of rows (the same folder, the same process) costs one
// pool entry and four bytes per row. Texts are found through a table of 65536 buckets indexed by
// the low 16 bits of their check value (qivTextHash); a bucket remembers the pool entry added
// last with that value, so an Add of a repeated text costs one CRC pass and one lookup, and an
// Add of the text of the position before it (whose bucket still names it) only a comparison.
//
// Two texts share a pool entry only when they are equal: an equal check value is where the
// search starts, never the proof. The pool only grows (Delete never shrinks it) until Put finds
// it ten times larger than the list and rebuilds it.
//
// An index outside 0 to Count() - 1 is a caller error: it is reported as the assertion
// "TQivFastStrings.<operation>: list index out of bounds" and the operation does nothing (a read
// yields the empty text or null), so a program keeps running the way it does after any other
// assertion report.
//
// Not thread-safe: the owning table serializes every use under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TQivFastStrings {
 public:
  // An empty list (see Clear).
  TQivFastStrings();
  ~TQivFastStrings() = default;
  TQivFastStrings(const TQivFastStrings&) = delete;
  TQivFastStrings& operator=(const TQivFastStrings&) = delete;

  // Removes every position and resets the pool to the placeholder and the empty text.
  void Clear();

  int Count() const { return static_cast<int>(indexList.size()); }

  // Appends a position holding `str`; returns its index. When memory runs out the error window
  // reports it (caller "TQivFastStrings.Add"), the list is left as it was and the result is -1.
  int Add(std::u16string_view str);
  void AddStrings(const std::vector<std::u16string>& strings);

  // The text at `Index`. The reference is valid until the list next changes.
  const std::u16string& Get(int Index) const;
  // Replaces the text at `Index`; the position's object stays. May rebuild the pool (Pack), after
  // which every object is null. Throws std::bad_alloc when memory runs out, leaving the list as
  // it was.
  void Put(int Index, std::u16string_view S);

  void* GetObject(int Index) const;
  void PutObject(int Index, void* AObject);

  void Delete(int index);
  // Removes positions startIndex to endIndex, both included. Reports the assertion
  // "TQivFastStrings.Delete" when endIndex is not below Count(), and then removes the
  // positions from startIndex to the end. Does nothing when endIndex < startIndex.
  void Delete(int startIndex, int endIndex);
  // Removes, in one pass, every position i for which remove[i] is true; the others keep their
  // order. REQUIRES: remove.size() == Count().
  void DeletePositions(const std::vector<bool>& remove);

  // First position at or after startIndex holding `str`, or -1.
  [[nodiscard]] int IndexOf(std::u16string_view str, bool caseSensitive, int startIndex) const;
  // Finds by pool entry: resolves `str` to one pool entry (the entry in its bucket when that
  // holds `str`, else the first pool entry equal to `str` ignoring case) and returns the first
  // position at or after startIndex that uses that entry. A position holding the same text
  // through another pool entry is not found.
  [[nodiscard]] int IndexOfCaseSensitive(std::u16string_view str, int startIndex) const;
  // First position at or after startIndex whose lower-cased text equals the lower-cased `str`.
  [[nodiscard]] int IndexOfCaseInsensitive(std::u16string_view str, int startIndex) const;

  // Appends the text of every position, in order, to `list`.
  void GetStrings(std::vector<std::u16string>& list) const;

  // Appends every line of a text file (a byte-order mark selects UTF-8 or UTF-16, otherwise the
  // system code page, UTF-8). Lines end at CR LF, LF or CR. False, with nothing added, when the
  // file cannot be read.
  [[nodiscard]] bool LoadFromFile(std::u16string_view filename);

  // Number of pool entries, the placeholder included (for tests and benchmarks).
  int PoolSize() const { return static_cast<int>(strList.size()); }
  // The pool entry that position `Index` uses, or -1 for an index out of range.
  int PoolIndexAt(int Index) const;

  // The pool is rebuilt by Put when it holds at least this many entries ...
  static constexpr int kPackMinPool = 1000;
  // ... and more than this many times as many as there are positions.
  static constexpr int kPackRatio = 10;

 private:
  struct PoolEntry {
    std::u16string text;
    uint32_t crc;  // qivTextHash(text)
  };
  static constexpr int kBuckets = 65536;

  bool CheckIndex(int Index, const char16_t* operation) const;
  // The pool entry of the last position when it holds `str` and Intern would give that entry
  // for `str` (its bucket still names it), else 0. Costs a comparison, no check value.
  uint32_t RepeatedEntry(std::u16string_view str) const;
  // The pool entry of `str` when its bucket holds it, else 0.
  uint32_t SharedEntry(std::u16string_view str, uint32_t crc) const;
  // The pool entry for `str`, appended when no bucket holds it. Throws std::bad_alloc, leaving
  // the pool as it was.
  uint32_t Intern(std::u16string_view str, uint32_t crc);
  // Rebuilds the pool from the texts of the positions; objects become null.
  void Pack();

  std::vector<uint32_t> indexList;  // pool entry of each position
  std::vector<void*> objList;       // object of each position, null unless set
  std::vector<PoolEntry> strList;   // the pool: [0] placeholder, [1] the empty text
  // A bucket: the pool entry added last whose check value has the bucket's low 16 bits (0 for
  // none), with that check value, so that a text of another value is told apart without
  // reading the pool.
  struct Bucket {
    uint32_t entry = 0;
    uint32_t crc = 0;
  };
  std::vector<Bucket> buckets;  // kBuckets of them, by the low 16 bits of the check value
};
