// Writing and reading bin entry names.
#include "driver/bin_naming.h"

#include <vector>

#include "driver/config_record.h"

namespace vlt {
namespace {

bool Occurs(char16_t c, WStringView a, WStringView b) {
  return a.find(c) != WStringView::npos || b.find(c) != WStringView::npos;
}

// A path being built in a bounded buffer; pieces go in whole or not at all.
class BoundedPath {
 public:
  BoundedPath() { path_.reserve(kBinPathMaxUnits); }

  void Add(WStringView piece) {
    if (path_.size() + piece.size() <= kBinPathMaxUnits)
      path_.append(piece);
    else
      complete_ = false;
  }
  void AddField(Separators sep, WStringView text) {
    if (path_.size() + text.size() + 2 > kBinPathMaxUnits) {
      complete_ = false;
      return;
    }
    path_.push_back(sep.open);
    path_.append(text);
    path_.push_back(sep.close);
  }
  bool complete() const { return complete_; }
  WString Take() { return std::move(path_); }

 private:
  WString path_;
  bool complete_ = true;
};

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// A half of the time field: up to 8 hexadecimal digits; empty or anything else reads as 0.
uint32_t ReadHexHalf(WStringView digits) {
  if (digits.empty()) return 0;
  uint32_t v = 0;
  for (char16_t c : digits) {
    int d = HexValue(c);
    if (d < 0) return 0;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// Splits an entry name into its parts. Every open separator is dropped; every close separator
// ends a part. When both are the same character, the occurrences after the first character
// alternate: the 1st, 3rd, 5th ... close a part, the others are dropped as openers. Empty parts
// are kept, except after a close separator at the very end.
std::vector<WString> SplitEntryName(WStringView entry, char16_t open, char16_t close) {
  std::vector<WString> parts;
  WString part;
  bool endsWithClose = false;
  size_t occurrences = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    char16_t c = entry[i];
    bool closes = false;
    if (open == close) {
      if (c == open) {
        if (i == 0) continue;
        if (++occurrences % 2 == 0) continue;
        closes = true;
      }
    } else if (c == open) {
      continue;
    } else if (c == close) {
      closes = true;
    }
    if (closes) {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
    endsWithClose = closes;
  }
  if (!endsWithClose) parts.push_back(std::move(part));
  return parts;
}

// The most parts SplitEntryNameInPlace hands back; a name of more parts is split by
// SplitEntryName.
constexpr size_t kMaxPartViews = 8;

// The parts of an entry name as SplitEntryName makes them, as views of the name itself: true
// when every part is one run of the name (no separator dropped inside a part) and there are at
// most kMaxPartViews of them, so that reading a usual entry name allocates nothing; false
// otherwise (SplitEntryName then does the work).
bool SplitEntryNameInPlace(WStringView entry, char16_t open, char16_t close, WStringView* parts,
                           size_t* count) {
  constexpr size_t kNone = WStringView::npos;
  size_t n = 0;
  size_t start = kNone, end = 0;  // the current part: [start, end), kNone while empty
  bool endsWithClose = false;
  size_t occurrences = 0;
  auto finish = [&]() {
    if (n == kMaxPartViews) return false;
    parts[n++] = start == kNone ? WStringView() : entry.substr(start, end - start);
    start = kNone;
    return true;
  };
  const size_t size = entry.size();
  for (size_t i = 0; i < size;) {
    const char16_t c = entry[i];
    if (c != open && c != close) {
      // A run of ordinary characters, all kept: it must continue the part (or start it).
      if (start == kNone)
        start = i;
      else if (end != i)
        return false;  // a separator was dropped inside the part
      while (i < size && entry[i] != open && entry[i] != close) ++i;
      end = i;
      endsWithClose = false;
      continue;
    }
    ++i;
    // A separator: dropped as an opener (the first character, or every other occurrence when
    // both are the same), else it closes the part.
    if (open == close ? (i == 1 || ++occurrences % 2 == 0) : c == open) continue;
    if (!finish()) return false;
    endsWithClose = true;
  }
  if (!endsWithClose && !finish()) return false;
  *count = n;
  return true;
}

// The close separator for an entry name opening with `open`: the character after it in the
// separators followed by the default ones, or `open` itself when it is not there or last.
char16_t CloseSeparatorOf(char16_t open, WStringView separators) {
  const WStringView defaults(kDefaultSeparationChars);
  size_t at = separators.find(open);
  if (at != WStringView::npos) {
    if (at + 1 < separators.size()) return separators[at + 1];
    return defaults.empty() ? open : defaults[0];
  }
  at = defaults.find(open);
  return (at == WStringView::npos || at + 1 >= defaults.size()) ? open : defaults[at + 1];
}

// Writes the outputs of a decoded entry name from its parts; false (nothing written) when the
// parts make no entry name.
bool WriteDecoded(const WStringView* parts, size_t count, WString* name, double* time,
                  WString* process, WString* folder, const Clock& clock) {
  if (count < 4 || parts[0] != parts[count - 1]) return false;
  if (name) name->assign(parts[0]);
  if (time) {
    WStringView digits = parts[1];
    uint64_t high = ReadHexHalf(digits.substr(0, 8));
    uint64_t low = ReadHexHalf(digits.size() > 8 ? digits.substr(8, 8) : WStringView());
    *time = FileTimeToDateTime(UtcToLocalFileTime(clock, high << 32 | low));
  }
  if (process) process->assign(parts[2]);
  if (folder) {
    WString joined;
    for (size_t i = 3; i + 1 < count; ++i) {
      if (i > 3) joined.push_back(u'\\');
      joined.append(parts[i]);
    }
    *folder = std::move(joined);
  }
  return true;
}

}  // namespace

Separators ChooseSeparators(WStringView fullPath, WStringView processName, WStringView pairs) {
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!Occurs(pairs[i], fullPath, processName) && !Occurs(pairs[i + 1], fullPath, processName))
      return {pairs[i], pairs[i + 1]};
  }
  for (char16_t c : WStringView(kFallbackSeparators)) {
    if (!Occurs(c, fullPath, processName)) return {c, c};
  }
  return {u'_', u'_'};
}

WString FormatBinTime(uint64_t fileTime) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  WString s(16, u'0');
  for (int i = 15; i >= 0; --i) {
    s[i] = kDigits[fileTime & 0xF];
    fileTime >>= 4;
  }
  return s;
}

std::optional<WString> BuildBinName(const FileNameInfo& file,
                                    std::optional<WStringView> processName,
                                    const ConfigViews& views, const Clock& clock, bool* complete) {
  BoundedPath path;
  path.Add(file.volume);
  path.Add(file.share);
  path.Add(views.backupMode ? views.backslash : views.undeleteDir);
  if ((views.keepDirectoryStructure || views.backupMode) && !file.parentDir.empty())
    path.Add(file.parentDir.substr(1));
  if (views.backupMode && !views.backupDir.empty()) path.Add(views.backupDir.substr(1));

  if (!processName) return std::nullopt;
  const Separators sep = ChooseSeparators(file.fullPath, *processName, views.separationChar);
  if (views.storeFileName) path.AddField(sep, file.finalComponent);
  if (views.storeDeletionTime) path.AddField(sep, FormatBinTime(clock.SystemTime()));
  if (views.storeProcess) path.AddField(sep, *processName);
  if (views.storePathName) {
    size_t start = 0;
    for (size_t i = 0; i < file.parentDir.size(); ++i) {
      if (file.parentDir[i] != u'\\') continue;
      if (i > start) path.AddField(sep, file.parentDir.substr(start, i - start));
      start = i + 1;
    }
  }
  path.Add(file.finalComponent);
  if (complete) *complete = path.complete();
  return path.Take();
}

size_t LinuxNameBytes(WStringView name) {
  size_t bytes = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
               name[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

WString NameHashTag(WStringView name) {
  uint32_t hash = 2166136261u;
  for (char16_t c : name) {
    hash ^= c & 0xFF;
    hash *= 16777619u;
    hash ^= c >> 8;
    hash *= 16777619u;
  }
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  WString tag(9, u'~');
  for (int i = 8; i >= 1; --i) {
    tag[i] = kDigits[hash & 0xF];
    hash >>= 4;
  }
  return tag;
}

WString FileNameVariant(WStringView name, WStringView tag, size_t maxBytes) {
  constexpr size_t kLongestKeptExtension = 16;
  WStringView extension;
  const size_t dot = name.rfind(u'.');
  if (dot != WStringView::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension)
    extension = name.substr(dot);
  const size_t fixed = LinuxNameBytes(tag) + LinuxNameBytes(extension);
  if (fixed > maxBytes) return WString();
  WStringView stem = name.substr(0, name.size() - extension.size());
  size_t room = maxBytes - fixed;
  size_t keep = 0;
  while (keep < stem.size()) {
    size_t units = 1;
    if (stem[keep] >= 0xD800 && stem[keep] <= 0xDBFF && keep + 1 < stem.size()) units = 2;
    const size_t bytes = LinuxNameBytes(stem.substr(keep, units));
    if (bytes > room) break;
    room -= bytes;
    keep += units;
  }
  WString out(stem.substr(0, keep));
  out.append(tag);
  out.append(extension);
  return out;
}

bool qivDecodeBinEntryName(WStringView entryName, WStringView separators, WString* name,
                           double* time, WString* process, WString* folder, const Clock& clock) {
  if (entryName.empty()) return false;
  const char16_t open = entryName[0];
  const char16_t close = CloseSeparatorOf(open, separators);

  WStringView parts[kMaxPartViews];
  size_t count = 0;
  if (SplitEntryNameInPlace(entryName, open, close, parts, &count))
    return WriteDecoded(parts, count, name, time, process, folder, clock);
  const std::vector<WString> texts = SplitEntryName(entryName, open, close);
  const std::vector<WStringView> views(texts.begin(), texts.end());
  return WriteDecoded(views.data(), views.size(), name, time, process, folder, clock);
}

bool qivDecodeBinEntryName(WStringView entryName, WStringView separators, WString* name,
                           double* time, WString* process, WString* folder) {
  return qivDecodeBinEntryName(entryName, separators, name, time, process, folder, SystemClock());
}

}  // namespace vlt
