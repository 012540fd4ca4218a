// The configuration as the protection rules and the bin naming read it: counted views over the
// texts of the record in force, its limits and its flags. A plain value type without ownership;
// the filter keeps the texts behind the views (see ProtectionState), tests point them at
// literals.
#pragma once

#include "platform/base/wintypes.h"

namespace vlt {

struct ConfigViews {
  WStringView undeleteDir;        // bin directory, "\" at both ends
  WStringView backupDir;          // folder-local bin name with its leading "\"
  WStringView processFilter;      // carried, not used
  WStringView fileFilterInclude;  // upper case; empty includes every name
  WStringView fileFilterExclude;  // upper case, with the bin pattern
  WStringView userExclude;        // the same list without the bin pattern
  WStringView backslash = u"\\";
  WStringView separationChar;  // the record's 16 code units: (open, close) pairs
  DWORD fileSizeMin = 0;
  DWORD fileSizeMax = 0;  // 0 = no limit
  bool backupMode = false;
  bool keepDirectoryStructure = false;
  bool storeFileName = false;
  bool storeDeletionTime = false;
  bool storeProcess = false;
  bool storePathName = false;
};

}  // namespace vlt
