// Windows paths over Linux directories.
//
// Accepted forms (a "/" separates components as well as "\"):
//   C:\dir\file            a drive of the volume table (letters in either case); "C:" alone and
//                          "C:dir" mean the drive's root and a name below it
//   \\?\C:\..., \\.\C:\..., \??\C:\...
//                          the same, and likewise before any other form (\\?\UNC\server\share)
//   \\server\share\...     below the network root: <network root>/server/share/...
//   \Device\HarddiskVolumeN\...        the volume with that device name
//   \Device\LanmanRedirector\server\share\...   a network path
//   /dir/file, \dir\file   an absolute Linux path
//   dir\file               relative to the current directory (taken as a Linux path)
// ".", ".." and empty components are removed before the path reaches Linux; ".." never climbs
// above the volume root (the drive's directory, the substituted folder, the share, or "/").
// Every name is mapped with WindowsNameToLinux (names.h). In all but the Linux forms a name that
// holds a character Windows names cannot hold (: * ? " < > | or a control character) is refused
// with ERROR_INVALID_NAME; such characters reach Linux only through their mapped form.
//
// Thread-safe. Resolution reads the volume table snapshot and, for relative paths, the current
// directory; it never touches the file system otherwise.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/files/volume_table.h"

namespace vlt {

enum class PathForm { Drive, Network, Device, Linux };

struct LinuxPath {
  std::string path;       // absolute; no trailing "/" except for "/" itself
  size_t rootLength = 0;  // path.substr(0, rootLength) is the volume root
  PathForm form = PathForm::Linux;

  std::string root() const { return path.substr(0, rootLength); }
  bool isRoot() const { return path.size() == rootLength; }
};

// Resolves a Windows path. Errors: ERROR_PATH_NOT_FOUND (empty path, unknown drive or device,
// substitutes nested too deep), ERROR_BAD_NETPATH (a network path without a share),
// ERROR_INVALID_NAME (a NUL, or a refused character).
[[nodiscard]] DWORD ResolvePath(std::u16string_view windowsPath, LinuxPath* out);
[[nodiscard]] DWORD ResolvePathIn(const VolumeTable& table, std::u16string_view windowsPath,
                                  LinuxPath* out);

// The Windows path of an absolute Linux path: below a volume root, the drive form ("C:\a\b",
// the earliest letter of that root) or the device form ("\Device\HarddiskVolume1\a\b"); below
// the network root, "\\server\share\a" or "\device\lanmanredirector\server\share\a"; otherwise
// the Linux path with its names mapped. Names are mapped with LinuxNameToWindows.
enum class WindowsPathStyle { Drive, Device };
std::u16string WindowsPathOf(std::string_view linuxPath, WindowsPathStyle style);
std::u16string WindowsPathOfIn(const VolumeTable& table, std::string_view linuxPath,
                               WindowsPathStyle style);

// Whether a Linux path names a directory, links followed.
bool IsLinuxDirectory(const std::string& path);

}  // namespace vlt
