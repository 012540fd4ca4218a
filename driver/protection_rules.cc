// Mask matching and the protection decision.
//
// The matcher runs the mask as a nondeterministic automaton: one state per mask position, all
// live states advanced together for each character of the name. File names come from any user,
// so a backtracking matcher would let a crafted name or mask cost exponential time; this one
// costs at most (name length + 1) x (mask length) steps.
#include "driver/protection_rules.h"

#include <memory>
#include <utility>

#include "platform/base/text.h"

namespace vlt {
namespace {

inline char16_t Fold(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return UpcaseChar(c);
}

// Two state sets of mask.size() + 1 flags: on the stack for masks of list size, on the heap
// beyond.
class StateSets {
 public:
  explicit StateSets(size_t states) {
    if (states <= kInline) {
      cur_ = inline_;
      next_ = inline_ + kInline;
    } else {
      heap_ = std::make_unique<uint8_t[]>(2 * states);
      cur_ = heap_.get();
      next_ = heap_.get() + states;
    }
    for (size_t i = 0; i < states; ++i) cur_[i] = next_[i] = 0;
  }
  uint8_t* cur() { return cur_; }
  uint8_t* next() { return next_; }
  void Swap() { std::swap(cur_, next_); }

 private:
  static constexpr size_t kInline = 1280;
  uint8_t inline_[2 * kInline];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* cur_;
  uint8_t* next_;
};

bool IsWildcard(char16_t c) {
  return c == u'*' || c == u'?' || c == u'<' || c == u'>' || c == u'"';
}

// A quick necessary test: the literal characters before the mask's first wildcard must begin the
// name and those after its last wildcard must end it (every wildcard covers one contiguous run
// of the name). Most masks of a list ("*.TMP", "\TEMP\*") are decided here.
bool LiteralEndsFit(WStringView name, WStringView mask) {
  size_t head = 0;
  while (head < mask.size() && !IsWildcard(mask[head])) ++head;
  if (head == mask.size()) {  // no wildcard: the whole name must equal the mask
    if (name.size() != mask.size()) return false;
  } else if (name.size() < head) {
    return false;
  }
  for (size_t i = 0; i < head; ++i)
    if (Fold(mask[i]) != Fold(name[i])) return false;
  size_t tail = 0;
  while (tail < mask.size() - head && !IsWildcard(mask[mask.size() - 1 - tail])) ++tail;
  if (name.size() < head + tail && head != mask.size()) return false;
  for (size_t i = 1; i <= tail; ++i)
    if (Fold(mask[mask.size() - i]) != Fold(name[name.size() - i])) return false;
  return true;
}

}  // namespace

bool MatchMask(WStringView name, WStringView mask) {
  if (!LiteralEndsFit(name, mask)) return false;
  const size_t m = mask.size();
  const size_t n = name.size();
  const size_t lastDot = name.rfind(u'.');  // npos when the name has no period

  // Live states lie in [lo, hi]; only that range is visited and cleared.
  StateSets sets(m + 1);
  uint8_t* cur = sets.cur();
  cur[0] = 1;
  size_t lo = 0, hi = 0;
  for (size_t pos = 0;; ++pos) {
    // Moves that consume nothing at this position; they only go forward, so one pass closes.
    const bool atEnd = pos == n;
    const bool atDot = !atEnd && name[pos] == u'.';
    for (size_t i = lo; i <= hi && i < m; ++i) {
      if (!cur[i]) continue;
      bool skip = false;
      switch (mask[i]) {
        case u'*':
        case u'<':
          skip = true;
          break;
        case u'>':
          skip = atEnd || atDot;
          break;
        case u'"':
          skip = atEnd;
          break;
        default:
          break;
      }
      if (skip) {
        cur[i + 1] = 1;
        if (i + 1 > hi) hi = i + 1;
      }
    }
    if (atEnd) return cur[m] != 0;

    // Moves that consume name[pos].
    const char16_t c = name[pos];
    const char16_t fc = Fold(c);
    uint8_t* next = sets.next();
    size_t nextLo = m + 1, nextHi = 0;
    auto set = [&](size_t state) {
      next[state] = 1;
      if (state < nextLo) nextLo = state;
      if (state > nextHi) nextHi = state;
    };
    for (size_t i = lo; i <= hi && i < m; ++i) {
      if (!cur[i]) continue;
      const char16_t mc = mask[i];
      switch (mc) {
        case u'*':
          set(i);
          break;
        case u'<':
          if (lastDot == WStringView::npos || pos <= lastDot) set(i);
          break;
        case u'?':
          set(i + 1);
          break;
        case u'>':
          if (c != u'.') set(i + 1);
          break;
        case u'"':
          if (c == u'.') set(i + 1);
          break;
        default:
          if (Fold(mc) == fc) set(i + 1);
          break;
      }
    }
    for (size_t i = lo; i <= hi; ++i) cur[i] = 0;
    if (nextLo > nextHi) return false;
    sets.Swap();
    cur = sets.cur();
    lo = nextLo;
    hi = nextHi;
  }
}

bool MatchMaskList(WStringView name, WStringView list) {
  size_t p = 0;
  while (p < list.size()) {
    size_t sep = list.find(u';', p + 1);
    if (sep == WStringView::npos) return MatchMask(name, list.substr(p));
    if (MatchMask(name, list.substr(p, sep - p))) return true;
    p = sep + 1;
  }
  return false;
}

bool PassesNameFilters(WStringView openName, const ConfigViews& views) {
  if (!views.fileFilterExclude.empty() && MatchMaskList(openName, views.fileFilterExclude))
    return false;
  if (!views.fileFilterInclude.empty()) return MatchMaskList(openName, views.fileFilterInclude);
  return true;
}

bool PassesSizeLimits(std::optional<int64_t> size, const ConfigViews& views) {
  if (!size) return true;
  if (*size < static_cast<int64_t>(views.fileSizeMin)) return false;
  if (views.fileSizeMax != 0 && *size > static_cast<int64_t>(views.fileSizeMax)) return false;
  return true;
}

bool PassesFilters(WStringView openName, std::optional<int64_t> size, const ConfigViews& views) {
  return PassesNameFilters(openName, views) && PassesSizeLimits(size, views);
}

RequestClass ClassifyRequest(const FilterRequest& request) {
  switch (request.operation) {
    case RequestOperation::Create:
      return (request.createOptions & FILE_DELETE_ON_CLOSE) ? RequestClass::CandidateOnOpen
                                                            : RequestClass::NotCandidate;
    case RequestOperation::SetInformation:
      if (request.informationClass == FileDispositionInformation &&
          request.information != nullptr && request.informationLength >= 1 &&
          request.information[0] == 1)
        return RequestClass::CandidateOnDisposition;
      return RequestClass::NotCandidate;
    default:
      return RequestClass::NotCandidate;
  }
}

}  // namespace vlt
