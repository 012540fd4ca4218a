// Making a missing chain of folders the way another chain of folders looks, and keeping a
// file's owner when it is moved, for putting protected files back where they came from.
//
// The bin folders of a volume mirror the folders the protected files were deleted from, with
// the same owner, group and mode. When a whole tree was deleted, the folders a file goes back
// to are gone as well: MakeFolderChain makes each missing one, from the volume root down, with
// the owner, group and mode of the bin folder that mirrors it, before the file is moved in.
// Folders are walked one at a time from the volume root; with followLinks off, a link on the way
// fails the operation (ERROR_PATH_NOT_FOUND), so that a program with an administrator's rights
// never makes a folder where a link put in place of one leads.
//
// Paths are Windows paths in any form paths.h accepts. Results are 0 or Windows error codes.
// Thread-safe; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/wintypes.h"

namespace vlt {

// Who owns an entry and its permission bits (the mode without the file type).
struct EntryOwnership {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;

  friend bool operator==(const EntryOwnership&, const EntryOwnership&) = default;
};

// The ownership of an entry; a link is looked at as itself.
[[nodiscard]] DWORD GetOwnershipNoFollow(std::u16string_view path, EntryOwnership* out);

// Gives an entry (a link as itself) the owner and group of ownership, then (not for a link) its
// permission bits, which a change of owner may have cleared. Changing the owner needs an
// administrator's rights (ERROR_ACCESS_DENIED otherwise, unless nothing changes).
[[nodiscard]] DWORD SetOwnershipNoFollow(std::u16string_view path, const EntryOwnership& ownership);

// Makes every missing folder of folder, from its volume root down. A missing folder whose name
// is also the name at the same distance from the end of modelFolder gets that model folder's
// owner, group and mode (it is made accessible to its creator only until then); any other
// missing folder is made as a plain new folder of the caller's. An empty modelFolder models
// nothing. A model folder that cannot be read (or a link on its way) models nothing either.
// A folder that exists already is left as it is. An owner the caller may not give (not an
// administrator) leaves the folder the caller's, with the model's mode.
// Errors: ERROR_PATH_NOT_FOUND when something on the way is no folder (or, with followLinks
// off, is a link); otherwise the code for the failure to make or open a folder.
[[nodiscard]] DWORD MakeFolderChain(std::u16string_view folder, std::u16string_view modelFolder,
                                    bool followLinks);

}  // namespace vlt
