// Operations on entries below a volume whose folders other users may be able to change.
//
// A bin is listed first and its entries are deleted afterwards, one by one, by path. Between the
// two, anybody who may write in a bin folder could put a link in place of a listed folder, so
// that a delete by path would reach a file outside the bin. These operations walk a path from
// its volume root one folder at a time, each opened without following links, and act on the
// last name relative to the folder reached: a folder on the way that is a link (or stops being
// a folder) fails the operation, and the last name is acted on as itself (a link is removed,
// never what it leads to). The volume root itself (the drive's declared directory, a share
// root, or "/" for a Linux path) is trusted.
//
// Paths are Windows paths in any form paths.h accepts ("C:\bin\x", "\\?\C:\bin\x", "/dir/x").
// Results are 0 or Windows error codes: ERROR_PATH_NOT_FOUND (3) when a folder on the way is
// missing, is a link or is not a folder, otherwise the code the file service gives for the
// failure of the last step. Thread-safe; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/files/file_system.h"

namespace vlt {

// Deletes a file or a link. A folder gives ERROR_ACCESS_DENIED. A volume root is refused with
// ERROR_ACCESS_DENIED.
[[nodiscard]] DWORD DeleteFileNoFollow(std::u16string_view path);

// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise, ERROR_DIRECTORY for a file or a
// link). A volume root is refused with ERROR_ACCESS_DENIED.
[[nodiscard]] DWORD RemoveDirectoryNoFollow(std::u16string_view path);

// Moves a file or a link to target (its last name taken as itself, never followed), the folders
// of both paths reached as above. The folder of target is created when it is missing and its
// own folder exists. An existing target gives ERROR_ALREADY_EXISTS. Across file systems a file
// is copied with its mode and times and then removed (a link is made again), as MoveFileEx with
// MOVEFILE_COPY_ALLOWED; a folder gives ERROR_NOT_SAME_DEVICE there. A volume root is refused
// with ERROR_ACCESS_DENIED.
[[nodiscard]] DWORD MoveFileNoFollow(std::u16string_view source, std::u16string_view target);

// The time the entry itself last changed (its inode change time: a rename into a folder sets
// it), as a file time. The entry may be a link; it is not followed.
[[nodiscard]] DWORD GetChangeTimeNoFollow(std::u16string_view path, FILETIME* changeTime);

// What an entry itself is, reached as above (a link is described as itself).
struct EntryStat {
  uint64_t size = 0;       // apparent size in bytes
  uint64_t allocated = 0;  // bytes the file system holds for it (its allocated blocks)
  uint32_t ownerUid = 0;
  uint32_t mode = 0;        // its kind and permission bits (st_mode)
  FILETIME changeTime = 0;  // as GetChangeTimeNoFollow gives it
};
[[nodiscard]] DWORD GetEntryStatNoFollow(std::u16string_view path, EntryStat* stat);

// What the filter keeps with a bin entry besides its name, as extended attributes of the entry:
// "user.vaultine.name", the file's full original name (its Linux form; kept at least whenever
// the entry's name had to be shortened), and "user.vaultine.uid", the deleting user's uid as
// decimal text.
inline constexpr char kBinEntryFullNameAttribute[] = "user.vaultine.name";
inline constexpr char kBinEntryDeleterAttribute[] = "user.vaultine.uid";
inline constexpr uint32_t kUnknownDeleter = 0xFFFFFFFFu;

struct BinEntryAttributes {
  // The full original name in its Windows form (as every name crosses the file API), empty when
  // the entry carries none: then its decoded name is the full name.
  std::u16string fullName;
  // The deleting user's uid; kUnknownDeleter when the entry carries none (or no number).
  uint32_t deleterUid = kUnknownDeleter;
};

// Reads both attributes of the bin entry at path (the entry itself, a link never followed; the
// folders on the way reached as above). An attribute that is missing, unreadable or where the
// file system keeps none leaves its default and is no error. The entry's owner can write the
// attributes: a full name that is not one single name ("/" in it, ".", "..") is not taken. Returns
// 0, or the error of reaching the entry (ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND, ...);
// *attributes is reset first.
[[nodiscard]] DWORD ReadBinEntryAttributes(std::u16string_view path,
                                           BinEntryAttributes* attributes);

// Only the deleting user of the bin entry at linuxPath (a Linux path), or kUnknownDeleter: one
// attribute read, for listings of many entries. For what is shown only: the folders on the way
// are not checked for links, unlike ReadBinEntryAttributes, which every use that acts on the
// answer takes.
uint32_t ReadBinEntryDeleter(const std::string& linuxPath);

// Writes the attributes that are set (a non-empty fullName, a deleterUid other than
// kUnknownDeleter) to the entry at path, reached as above. 0 or the Windows error code
// (ERROR_NOT_SUPPORTED where the file system keeps no such attributes).
[[nodiscard]] DWORD WriteBinEntryAttributes(std::u16string_view path,
                                            const BinEntryAttributes& attributes);

}  // namespace vlt
