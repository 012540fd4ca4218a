/*
 * Works out a folder entry's kind from the dirent type. The entry's own status is read, without
 * following it, only when the type is unknown or a size is wanted for an entry that is neither
 * folder nor link. A link's target is read only to set leadsToFolder.
 */
#include "platform/files/folder_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace vlt {

bool ClassifyFolderEntry(int folderFd, const char* name, unsigned char type, bool sizes,
                         FolderListing::Entry* entry) {
  uint64_t size = 0;
  if (type == DT_UNKNOWN || (sizes && type != DT_DIR && type != DT_LNK)) {
    struct stat st;
    if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // vanished
    // Anything that is neither a folder nor a link counts as regular.
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    if (type == DT_REG) size = static_cast<uint64_t>(st.st_size);
  }
  entry->kind = type == DT_DIR   ? EntryKind::kFolder
                : type == DT_LNK ? EntryKind::kLink
                                 : EntryKind::kOther;
  entry->leadsToFolder = false;
  if (entry->kind == EntryKind::kLink) {
    struct stat target;
    entry->leadsToFolder = fstatat(folderFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  }
  entry->size = sizes ? size : 0;
  return true;
}

}  // namespace vlt
