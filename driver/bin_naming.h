// Bin entry names: where a protected file goes and how its new name decodes back.
//
// A protected file is renamed into the bin directory of its volume (volume root + undeleteDir),
// below a copy of its original folders when keepDirectoryStructure is set. The entry name is
//   O name C  O time C  O process C  [O folder C ...]  name
// with each field present when its store flag is set: the original file name, the deletion time
// as 16 upper-case hexadecimal digits (file time, high half first), the deleting process's short
// image name, and with storePathName every folder of the original path; then the original name
// again. O and C are separators that occur in neither the full path nor the process name, so
// the fields can be split again. The filter writes names with BuildBinName; the explorer, the
// maintenance worker and the Control Center read them with qivDecodeBinEntryName.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/config_views.h"
#include "platform/base/wintypes.h"
#include "platform/clock/clock.h"

namespace vlt {

// Longest target path BuildBinName produces, in code units.
inline constexpr size_t kBinPathMaxUnits = 1024;
// Separators tried when every configured pair occurs in the path or the process name; each is
// used as both O and C. None is a hexadecimal digit, so the time field never holds one.
inline constexpr char16_t kFallbackSeparators[] = u"_-#$!@%&~;GHIJKLMNOPQRSTUVWXYZ";

struct Separators {
  char16_t open;
  char16_t close;
  bool operator==(const Separators&) const = default;
};

// The first pair of pairs (code units 2i, 2i+1; an odd last unit is ignored) of which neither
// character occurs in fullPath or processName; else the first fallback character that occurs in
// neither, as both; else the underscore as both. Exact, case-sensitive comparison.
Separators ChooseSeparators(WStringView fullPath, WStringView processName, WStringView pairs);

// The deletion time field: 16 upper-case hexadecimal digits, high 32 bits first.
WString FormatBinTime(uint64_t fileTime);

// The platform's parsed normalized name of a file.
struct FileNameInfo {
  WStringView volume;          // \Device\HarddiskVolume2
  WStringView share;           // empty on local volumes
  WStringView parentDir;       // \Users\Bob\ (leading and trailing backslash)
  WStringView finalComponent;  // report.doc
  WStringView fullPath;        // \Device\HarddiskVolume2\Users\Bob\report.doc
};

// The target path of a protected file: volume, share, the bin (undeleteDir; in backup mode "\"
// and, after the parent folders, backupDir without its first character), the parent folders
// without their leading backslash when keepDirectoryStructure or backup mode is set, then the
// entry name. The deletion time is read once from clock when storeDeletionTime is set.
// Each piece (a path part, or a whole O field C) goes in whole or not at all: one that would
// take the path past kBinPathMaxUnits is left out and the next ones are still tried.
// nullopt when processName is nullopt (the process name could not be obtained): the file is then
// not protected. *complete (when given) tells whether every piece went in.
std::optional<WString> BuildBinName(const FileNameInfo& file,
                                    std::optional<WStringView> processName,
                                    const ConfigViews& views, const Clock& clock,
                                    bool* complete = nullptr);

// Bytes of the Linux form of a name, counted as its UTF-8 length. A character that crosses the
// layer as U+F000 + c counts 3 bytes, more than it takes on disk, so a name that fits by this
// count fits on disk.
size_t LinuxNameBytes(WStringView name);

// "~" and 8 upper-case hexadecimal digits of a hash (FNV-1a over the code units) of name: what
// tells apart two long names that were shortened to the same start.
WString NameHashTag(WStringView name);

// A stand-in for a file name that must take at most maxBytes (LinuxNameBytes): as much of the
// name's start as fits (never splitting a surrogate pair), then tag, then the extension (the
// last "." and what follows, when that is at most 16 code units and not the whole name). The
// decoder reads an entry name made with it like any other. Empty when tag and extension alone
// do not fit.
WString FileNameVariant(WStringView name, WStringView tag, size_t maxBytes);

// Decodes a bin entry name (its final component only). The separation text tried for the close
// separator is separators followed by the default "()[]{}##__!!$$~~"; when the close separator
// equals the open one, odd occurrences close a field and even ones open the next. Succeeds when
// the name splits into at least 4 parts whose first equals the last: name = part 1, time = part
// 2 (two halves of 8 hexadecimal digits, a half that does not read gives 0) converted to local
// time with clock's zone rules as a date-time value, process = part 3, folder = parts 4 to the
// next-to-last joined with "\" (empty with exactly 4 parts). On failure the outputs are not
// written. Any output may be null.
bool qivDecodeBinEntryName(WStringView entryName, WStringView separators, WString* name,
                           double* time, WString* process, WString* folder, const Clock& clock);
// The same with the process's system clock.
bool qivDecodeBinEntryName(WStringView entryName, WStringView separators, WString* name,
                           double* time, WString* process, WString* folder);

}  // namespace vlt
