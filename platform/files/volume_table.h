// The volume table: which drive letters exist, their device names and their Linux directories.
//
// Kept in HKEY_LOCAL_MACHINE under "SYSTEM\Vaultine\Volumes" (kVolumeTableKey):
//   value  NextDevice  REG_DWORD  number of the next \Device\HarddiskVolumeN to hand out
//   value  NetworkRoot REG_SZ     directory below which \\server\share\... lives (optional;
//                                 default VAULTINE_ROOT/network)
//   key    <letter>    one per drive, named "A" to "Z", with
//     Target REG_SZ    DOS device target: "\Device\HarddiskVolumeN", or "\??\" + a Windows path
//                      for a drive that substitutes a folder
//     Root   REG_SZ    the volume's Linux directory (absolute, no links; none for a substitute)
//     Label  REG_SZ    volume label
//     Type   REG_DWORD drive type (DRIVE_FIXED, DRIVE_REMOVABLE, ...)
// Several letters may carry the same target (one device under two names). Device numbers are
// never handed out twice, so a device name stored elsewhere (the filter's volume list) can never
// come to mean another directory.
//
// Readers get an immutable snapshot, cached per process and read again when the machine hive
// changes (or at the latest after one second); writes made through this module are seen at once
// by the writing process. Editing needs an administrator (the hive refuses others with 5).
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

namespace vlt {

inline constexpr char16_t kVolumeTableKey[] = u"SYSTEM\\Vaultine\\Volumes";
// Device of every network path (\\server\share\... is \device\lanmanredirector\server\share\...).
inline constexpr char16_t kNetworkDevice[] = u"\\device\\lanmanredirector";
inline constexpr char16_t kHarddiskVolumePrefix[] = u"\\Device\\HarddiskVolume";
inline constexpr char16_t kDosDevicesPrefix[] = u"\\??\\";

// Drive types.
inline constexpr DWORD DRIVE_UNKNOWN = 0;
inline constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
inline constexpr DWORD DRIVE_REMOVABLE = 2;
inline constexpr DWORD DRIVE_FIXED = 3;
inline constexpr DWORD DRIVE_REMOTE = 4;
inline constexpr DWORD DRIVE_CDROM = 5;
inline constexpr DWORD DRIVE_RAMDISK = 6;

// "fixed", "removable", "remote", "cdrom", "ramdisk" <-> drive type; false/"" for others.
bool ParseDriveType(std::string_view text, DWORD* type);
std::string DriveTypeName(DWORD type);

struct VolumeEntry {
  char16_t letter = 0;    // 'A'..'Z'
  std::u16string target;  // DOS device target
  std::string root;       // Linux directory; empty for a substitute
  std::u16string label;
  DWORD driveType = DRIVE_FIXED;

  bool IsSubstitute() const;
  std::u16string DriveName() const { return {letter, u':'}; }
};

struct VolumeTable {
  std::vector<VolumeEntry> drives;  // in letter order
  std::string networkRoot;          // never empty

  // The drive of a letter (either case); null when there is none.
  const VolumeEntry* FindLetter(char16_t letter) const;
  // The first drive, in letter order, whose target is device (compared ignoring case); null
  // when there is none. Substitutes never match.
  const VolumeEntry* FindDevice(std::u16string_view device) const;
};

// The current table. On a registry failure the table is empty (no drives) and the network
// root is the default.
std::shared_ptr<const VolumeTable> CurrentVolumeTable();

// Reads the table afresh. 0, or the registry's error.
[[nodiscard]] DWORD LoadVolumeTable(VolumeTable* table);

// Declares a volume. root must be an existing directory; it is stored as its real path.
// Refused (ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER, ...) with a
// one-line reason when the letter is in use, the directory does not exist, or the directory
// lies inside another volume's root or holds one. *device receives the new device name.
struct NewVolume {
  char16_t letter = 0;
  std::string root;
  std::u16string label;
  DWORD driveType = DRIVE_FIXED;
};
[[nodiscard]] DWORD AddVolume(const NewVolume& volume, std::u16string* device, std::string* reason);

// Declares letter as a substitute for a folder given as a Windows path (a drive path or a
// network path), which must name an existing directory. The target becomes "\??\" + the path
// ("\??\UNC\server\share\..." for a network path).
[[nodiscard]] DWORD AddSubstitute(char16_t letter, std::u16string_view folder, std::string* reason);

// Declares letter as a second name of the device of drive existing (not a substitute).
[[nodiscard]] DWORD AddAlias(char16_t letter, char16_t existing, std::string* reason);

// Removes a drive letter. ERROR_FILE_NOT_FOUND when it is not declared.
[[nodiscard]] DWORD RemoveVolume(char16_t letter);

// Sets the directory below which network paths live (must exist; stored as its real path).
// An empty dir restores the default.
[[nodiscard]] DWORD SetNetworkRoot(const std::string& dir, std::string* reason);

// 'A'..'Z' for "c", "C:" or "c:\"; 0 for anything else.
char16_t ParseDriveLetter(std::u16string_view text);

}  // namespace vlt
