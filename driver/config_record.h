// The filter's configuration record, VAULTINE_CONFIG, shared by the filter, the service, the
// Control Center and the explorer, and the building of a record from the Control Center's
// settings.
//
// The record is a packed little-endian layout of exactly 6453 bytes; its byte image is both the
// registry value "VaultineConfig" and port message 2. Text fields hold NUL-terminated UTF-16;
// booleans are one byte holding 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/wire.h"
#include "platform/base/wintypes.h"

namespace vlt {

struct VAULTINE_CONFIG {
  LeU32 command;                   // port message code; the record travels as message 2
  LeText<64> undeleteDir;          // bin directory below the volume root, "\" at both ends
  LeText<64> backupDir;            // folder-local bin (backup mode), leading "\" skipped
  LeText<1024> processFilter;      // carried, not used
  LeText<1024> fileFilterInclude;  // include masks, ";"-separated, upper case
  LeText<1024> fileFilterExclude;  // exclude masks, same form
  LeText<16> separationChar;       // 8 (open, close) separator pairs, no terminator
  LeU32 fileSizeMin;               // bytes
  LeU32 fileSizeMax;               // bytes, 0 = no limit
  uint8_t processFilterIsExclude;  // carried, not used
  uint8_t backupMode;
  uint8_t keepDirectoryStructure;
  uint8_t storeFileName;
  uint8_t storeDeletionTime;
  uint8_t storeProcess;
  uint8_t storePathName;
  uint8_t protectNewVolumes;  // carried, not used by the filter
  uint8_t doNotRecycle;       // reserved
};

inline constexpr size_t kConfigRecordSize = 6453;
static_assert(sizeof(VAULTINE_CONFIG) == kConfigRecordSize);
static_assert(alignof(VAULTINE_CONFIG) == 1);
static_assert(std::is_trivially_copyable_v<VAULTINE_CONFIG>);
static_assert(std::is_standard_layout_v<VAULTINE_CONFIG>);
static_assert(offsetof(VAULTINE_CONFIG, command) == 0);
static_assert(offsetof(VAULTINE_CONFIG, undeleteDir) == 4);
static_assert(offsetof(VAULTINE_CONFIG, backupDir) == 132);
static_assert(offsetof(VAULTINE_CONFIG, processFilter) == 260);
static_assert(offsetof(VAULTINE_CONFIG, fileFilterInclude) == 2308);
static_assert(offsetof(VAULTINE_CONFIG, fileFilterExclude) == 4356);
static_assert(offsetof(VAULTINE_CONFIG, separationChar) == 6404);
static_assert(offsetof(VAULTINE_CONFIG, fileSizeMin) == 6436);
static_assert(offsetof(VAULTINE_CONFIG, fileSizeMax) == 6440);
static_assert(offsetof(VAULTINE_CONFIG, processFilterIsExclude) == 6444);
static_assert(offsetof(VAULTINE_CONFIG, backupMode) == 6445);
static_assert(offsetof(VAULTINE_CONFIG, keepDirectoryStructure) == 6446);
static_assert(offsetof(VAULTINE_CONFIG, storeFileName) == 6447);
static_assert(offsetof(VAULTINE_CONFIG, storeDeletionTime) == 6448);
static_assert(offsetof(VAULTINE_CONFIG, storeProcess) == 6449);
static_assert(offsetof(VAULTINE_CONFIG, storePathName) == 6450);
static_assert(offsetof(VAULTINE_CONFIG, protectNewVolumes) == 6451);
static_assert(offsetof(VAULTINE_CONFIG, doNotRecycle) == 6452);

// The Control Center's defaults.
inline constexpr char16_t kDefaultBinDirectory[] = u"\\_VAULTINE_";
inline constexpr char16_t kDefaultSeparationChars[] = u"()[]{}##__!!$$~~";
inline constexpr char16_t kDefaultExclusionMasks[] =
    u"\\*recycle*;*\\temp\\*;*\\temporary internet files\\*;*\\prefetch\\*;"
    u"*\\system volume information\\*;*\\appdata\\*;*\\cookies\\*;*\\softwaredistribution\\*;"
    u"*.tmp;*.bak;*.log;*.lck;*.~*;*.vmem;*.db";

// The default exclusion masks, one per line.
std::vector<WString> DefaultExclusionLines();

// What the Control Center's pages hold, as the record builder takes it.
struct ConfigInputs {
  WString binDirectory = kDefaultBinDirectory;  // as typed, without the final "\"
  std::vector<WString> includeLines{u"*"};
  std::vector<WString> excludeLines = DefaultExclusionLines();
  WString separationChars = kDefaultSeparationChars;
  DWORD fileSizeMin = 0;
  DWORD fileSizeMax = 0;  // 0 = no limit
  bool keepDirectoryStructure = true;
  bool protectNewVolumes = true;
};

// Builds the record the Control Center stores and sends, and the boot set-up replays: zero
// filled, command 2, the bin directory with "\" appended, the mask lines joined with ";" and
// upper-cased, the separation characters completed to 8 pairs, the fixed flags (file name,
// deletion time and process stored; no folder fields; no backup mode).
//
// The record is always one CheckConfigRecord accepts: characters a folder name cannot hold are
// dropped from the bin directory, as are empty, "." and ".." folder names; a name left empty
// becomes the default. Characters a file name cannot hold are dropped from the separation text
// before it is completed.
//
// Texts longer than their fields are cut so that what is stored still works: the bin directory
// keeps its final "\" (the name itself is shortened), and a mask list keeps only the masks that
// fit whole (up to the first that does not), since a cut mask would match other names than
// the one typed. Empty mask lines are
// left out: in a list an empty mask would turn the next mask into one beginning with ";", which
// matches no file.
VAULTINE_CONFIG BuildConfigRecord(const ConfigInputs& inputs);

// Why a record cannot be honoured by the filter, kNone when it can. Every record that
// BuildConfigRecord makes is honoured.
enum class ConfigRecordFault {
  kNone,
  kSize,              // not exactly kConfigRecordSize bytes
  kCommand,           // command is not 2
  kUnterminatedText,  // a text field without its NUL
  kBytesAfterText,    // a text field with bytes other than NUL after its terminator
  kBinDirectory,      // undeleteDir is not "\" folder names "\"
  kBackupDirectory,   // backup mode with a backup folder that is not a folder name
  kSeparators,        // a separation character that cannot stand in a file name
  kFlag,              // a boolean byte other than 0 and 1
};

// Checks everything the filter relies on, so that a record it cannot honour is refused where
// it enters (port message 2, the stored value) instead of switching protection off or making
// every move fail:
//  - command 2; every text field NUL-terminated and zero-filled after the NUL (a list with NUL
//    separators would be read up to its first NUL only);
//  - undeleteDir "\" + one or more folder names separated by "\" + "\"; a folder name is not
//    "." or "..", and holds no control character and none of / : * ? " < > |;
//  - in backup mode, backupDir "\" + folder names as above (the driver skips the "\");
//  - the 16 separation characters all characters a file name may hold;
//  - every boolean byte 0 or 1.
// Sizes are not checked: every pair of limits means something.
ConfigRecordFault CheckConfigRecord(const VAULTINE_CONFIG& record);
// The same for raw bytes (a registry value, a message); kSize unless exactly one record.
ConfigRecordFault CheckConfigRecordBytes(const void* bytes, size_t size);
// A sentence for logs and messages, e.g. "the bin directory is not a folder name between
// backslashes".
const char* ConfigRecordFaultText(ConfigRecordFault fault);

// Whether c may stand in a file or folder name: no control character, none of / : * ? " < > |
// and not the backslash.
bool IsFileNameChar(char16_t c);

// The separation text completed to 16 code units (8 pairs): while shorter than 16, an odd last
// code unit is dropped and "()" is appended if the text lacks it, else "[]" if it lacks that,
// else "__" if it holds "##", else "##". Longer texts are cut to 16.
WString CompleteSeparationChars(WStringView text);

// Mask lines joined with ";" and upper-cased, empty lines left out, stopping before the first
// mask that would not fit whole in maxUnits code units.
WString JoinMaskLines(const std::vector<WString>& lines, size_t maxUnits);

}  // namespace vlt
