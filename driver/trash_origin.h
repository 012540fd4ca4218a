// Files deleted from a desktop trash: where they were trashed from.
//
// Desktops "delete" a file by moving it into a trash folder: the file goes to TOP\files\NAME and
// a description, TOP\info\NAME.trashinfo, says where it was:
//   [Trash Info]
//   Path=/home/al/docs/a%20b.txt      (percent-encoded; in a volume's own trash it may also be
//   DeletionDate=2026-12-15T12:00:00   relative to the volume's top: docs/a%20b.txt)
// TOP is \.Trash-UID or \.Trash\UID at the volume's top, or a home's .local\share\Trash.
// Emptying the trash deletes both. A file deleted from a trash is kept as if it had been deleted
// from where it was trashed from, and the description's own deletion needs no entry.
//
// The description is written by the user, so nothing in it is trusted: the place it names is
// used only when all of these hold, else the file is kept where it is.
//  - The trash folder is its user's: TOP and TOP\info belong to the user (the one the name gives,
//    for \.Trash-UID and \.Trash\UID) and nobody else may write them; \.Trash is a sticky folder.
//  - The description is a regular file of that user, at most kTrashInfoMaxBytes, and reads as a
//    description whose path lies on the same volume (".." never leaves it) outside the bin.
//  - The deleted file belongs to that user, and so does the folder it was trashed from, which
//    still exists. So an entry only ever goes into a folder of the trash's own user, where that
//    user had the file before; a description naming somebody else's folder is not followed.
// Nothing is followed through a link: every folder and the description are opened below the
// filter, without following links on the way, and a link is never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/fltmgr/fltmgr.h"

namespace vlt {

// The longest description that is read; a longer file is not one.
inline constexpr size_t kTrashInfoMaxBytes = 16384;

// Where a path below a volume ("\.Trash-1000\files\a.txt") lies in a desktop trash.
struct TrashPlace {
  WString top;                  // the trash's top folder below the volume ("\.Trash-1000")
  std::optional<uint32_t> uid;  // the user the trash's folder names, in a volume's own trash
  bool volumeTrash = false;     // at the volume's top: descriptions may give relative paths
  WString item;                 // the trashed item: the name below TOP\files
  WString below;                // the path below the item ("\sub\f.txt"), empty for the item
};
// The trash place of a file at relative, or nullopt when it is in no trash's files folder.
std::optional<TrashPlace> FindTrashPlace(WStringView relative);
// The description that tells where the trashed item came from
// ("\.Trash-1000\info\a.txt.trashinfo").
WString TrashInfoPath(const TrashPlace& place);
// Whether relative is a description in a trash (TOP\info\NAME.trashinfo, NAME not empty);
// *place then receives the trash's top and uid (item and below stay empty).
bool IsTrashInfoPath(WStringView relative, TrashPlace* place);

// The Path value of a description, percent-decoded (Linux bytes); nullopt when the text is not a
// description: its first group is not "[Trash Info]", a line of it is neither a key nor blank
// nor a comment, Path is missing or given twice or decodes to nothing or to a NUL,
// DeletionDate is missing or not YYYY-MM-DDThh:mm:ss.
std::optional<std::string> ParseTrashInfo(std::string_view text);

// The place below the volume ("\docs\a.txt", Windows names) that a description's decoded path
// names. An absolute path must lie below volumeRoot (the volume's Linux directory); a relative
// one is taken from the volume's top, and only where relativeAllowed. "." and empty components
// are dropped and ".." goes one folder up but never above the volume. nullopt when the path
// leaves the volume, names the volume itself, or lies in the bin (binDir, "\_VAULTINE_\").
std::optional<WString> TrashedFromOnVolume(std::string_view path, std::string_view volumeRoot,
                                           bool relativeAllowed, WStringView binDir);

// A file's place before it was trashed, as a name info's parts show it.
struct TrashOrigin {
  WString fullPath;        // \Device\V\docs\a.txt
  WString parentDir;       // \docs\ (leading and trailing backslash)
  WString finalComponent;  // a.txt
};
// Where the file being deleted (fileObject, named name) was trashed from, into *origin, when
// its trash's description vouches for it as said at the top; false otherwise, and on any
// failure (*origin is then left alone).
bool FindTrashOrigin(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, PFLT_VOLUME volume,
                     const FLT_FILE_NAME_INFORMATION* name, WStringView binDir,
                     TrashOrigin* origin);
// Whether the file being deleted is a trash description of the trash's own user, a regular
// file no longer than a description is read: its deletion needs no entry, since it only
// describes what is in the trash.
bool IsTrashDescription(PFLT_INSTANCE instance, PFILE_OBJECT fileObject,
                        const FLT_FILE_NAME_INFORMATION* name);

}  // namespace vlt
