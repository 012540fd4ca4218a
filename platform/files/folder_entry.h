// One entry of a folder being read with getdents: its kind, and its size where asked for.
#pragma once

#include "platform/files/file_system.h"

namespace vlt {

// Fills entry->kind, entry->size and entry->leadsToFolder for the name that the folder open as
// folderFd lists with the kind type (a dirent's d_type). A status is read only where the folder
// does not record the kind, or for a size (sizes): a folder's own entry is never looked at, and
// a link's target only to say whether it leads to a folder. False when the name is gone by the
// time its status is read (the entry is then to be skipped).
bool ClassifyFolderEntry(int folderFd, const char* name, unsigned char type, bool sizes,
                         FolderListing::Entry* entry);

}  // namespace vlt
