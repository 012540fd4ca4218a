// For the tests of the programs that read bins: the entry name the filter gives a file deleted
// from \Users\Bob\ of a volume under the default separators, with the name, the deletion time
// and the process stored.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/bin_naming.h"
#include "platform/clock/clock.h"

namespace vlt::testing {

// The entry name (last component of the bin path) of name deleted by process at fileTime;
// keepDirectoryStructure as the setting. nullopt when the filter would not name it.
inline std::optional<WString> FilterEntryName(const WString& name, const WString& process,
                                              uint64_t fileTime, bool keepDirectoryStructure) {
  const WString volume = u"\\Device\\HarddiskVolume9";
  const WString parent = u"\\Users\\Bob\\";
  const WString full = volume + parent + name;  // the file's fields are views of these texts
  FileNameInfo file;
  file.volume = volume;
  file.parentDir = parent;
  file.finalComponent = name;
  file.fullPath = full;
  ConfigViews views;
  views.undeleteDir = u"\\_VAULTINE_\\";
  views.separationChar = kDefaultSeparationChars;
  views.keepDirectoryStructure = keepDirectoryStructure;
  views.storeFileName = true;
  views.storeDeletionTime = true;
  views.storeProcess = true;
  std::optional<WString> target = BuildBinName(file, process, views, ManualClock(fileTime));
  if (!target) return std::nullopt;
  return target->substr(target->rfind(u'\\') + 1);
}

}  // namespace vlt::testing
