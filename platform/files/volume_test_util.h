// Test helpers: a volume table made of temporary directories.
//
// Header only, for test programs. REQUIRES: an administrator (tests run as root) and the
// temporary machine of the test main.
#pragma once

#include <string>

#include "platform/base/text.h"
#include "platform/files/volume_table.h"

namespace vlt::testing {

// Removes every declared drive.
inline void ClearVolumeTable() {
  VolumeTable t;
  if (LoadVolumeTable(&t) != ERROR_SUCCESS) return;
  for (const auto& d : t.drives) (void)RemoveVolume(d.letter);
}

// Declares dir as drive letter; returns its device name, or "" (with the reason on stderr).
inline std::u16string DeclareVolume(char16_t letter, const std::string& dir,
                                    const std::u16string& label = u"", DWORD type = DRIVE_FIXED) {
  NewVolume v;
  v.letter = letter;
  v.root = dir;
  v.label = label;
  v.driveType = type;
  std::u16string device;
  std::string reason;
  if (AddVolume(v, &device, &reason) != ERROR_SUCCESS) {
    fprintf(stderr, "DeclareVolume: %s\n", reason.c_str());
    return u"";
  }
  return device;
}

}  // namespace vlt::testing
