// String list with file-name ordering.
#include "components/QivFsStringList.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/qivErrors.h"
#include "platform/base/text.h"

namespace {

// Get returns a reference to this for a bad index, so the reference stays valid for the caller.
const std::u16string kEmpty;

// Only a to z are folded. Every other code unit, including accented letters, is compared as is.
char16_t FoldAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c;
}

}  // namespace

// Compares code unit by code unit after folding. When one text is a prefix of the other, the
// shorter sorts first: "ab" is before "abc".
int TQivFsStringList::CompareStrings(std::u16string_view S1, std::u16string_view S2) {
  size_t n = std::min(S1.size(), S2.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t a = FoldAscii(S1[i]), b = FoldAscii(S2[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (S1.size() == S2.size()) return 0;
  return S1.size() < S2.size() ? -1 : 1;
}

// Reports through qivAssert with the operation's name and the index, then returns false so the
// caller does nothing.
bool TQivFsStringList::CheckIndex(int Index, const char16_t* operation) const {
  if (Index >= 0 && Index < Count()) return true;
  qivAssert(false, u"TQivFsStringList." + std::u16string(operation) +
                       u": list index out of bounds (" + vlt::U(std::to_string(Index)) + u")");
  return false;
}

int TQivFsStringList::AddObject(std::u16string_view S, Object AObject) {
  int at = Count();
  // While unsorted, the new entry is simply appended at Count().
  if (sorted) {
    // After any equal entries, so that equal texts stay in the order they were added.
    auto pos = std::upper_bound(
        items.begin(), items.end(), S,
        [](std::u16string_view s, const Item& it) { return CompareStrings(s, it.text) < 0; });
    // Example: adding "Delta" to alpha, Beta, BETA, beta, gamma, zeta lands at 4, after "beta" and
    // before "gamma".
    at = static_cast<int>(pos - items.begin());
  }
  items.insert(items.begin() + at, Item{std::u16string(S), AObject});
  return at;
}

const std::u16string& TQivFsStringList::Get(int Index) const {
  if (!CheckIndex(Index, u"Get")) return kEmpty;
  return items[Index].text;
}

void TQivFsStringList::Put(int Index, std::u16string_view S) {
  if (!CheckIndex(Index, u"Put")) return;
  items[Index].text = S;
  // A new text can break the order, so sorted mode ends.
  sorted = false;
}

TQivFsStringList::Object TQivFsStringList::GetObject(int Index) const {
  if (!CheckIndex(Index, u"GetObject")) return 0;
  return items[Index].object;
}

void TQivFsStringList::PutObject(int Index, Object AObject) {
  if (!CheckIndex(Index, u"PutObject")) return;
  items[Index].object = AObject;
}

void TQivFsStringList::Delete(int Index) {
  if (!CheckIndex(Index, u"Delete")) return;
  items.erase(items.begin() + Index);
}

void TQivFsStringList::Exchange(int Index1, int Index2) {
  if (!CheckIndex(Index1, u"Exchange") || !CheckIndex(Index2, u"Exchange")) return;
  std::swap(items[Index1], items[Index2]);
  sorted = false;
}

int TQivFsStringList::IndexOf(std::u16string_view S) const {
  if (sorted) {
    int index;
    // Find uses lower_bound, so a hit is the first of several equal entries.
    return Find(S, &index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(items[i].text, S) == 0) return i;
  return -1;
}

int TQivFsStringList::IndexOfObject(Object AObject) const {
  for (int i = 0; i < Count(); ++i)
    if (items[i].object == AObject) return i;
  return -1;
}

// The binary search is only meaningful on ordered entries. Example: "delta" among alpha, Beta,
// BETA, beta, gamma, zeta is absent, and *Index is 4.
bool TQivFsStringList::Find(std::u16string_view S, int* Index) const {
  auto pos = std::lower_bound(
      items.begin(), items.end(), S,
      [](const Item& it, std::u16string_view s) { return CompareStrings(it.text, s) < 0; });
  *Index = static_cast<int>(pos - items.begin());
  return pos != items.end() && CompareStrings(pos->text, S) == 0;
}

void TQivFsStringList::Sort() {
  // stable_sort keeps equal texts in their current order. The sorted flag is left as it was.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
}

void TQivFsStringList::SetSorted(bool value) {
  // Sorts only when switching from unsorted to sorted. Clearing the flag leaves the order as it
  // is.
  if (value && !sorted) Sort();
  sorted = value;
}
