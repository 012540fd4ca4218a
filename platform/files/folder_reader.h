// Reading a tree of folders one folder at a time through each folder's descriptor.
//
// A listing of many entries that looks at each entry by its full path has the kernel resolve the
// whole path again for every entry. A FolderReader opens its folder once, reads the folder's
// names, takes each entry's status relative to the open folder, and reads an entry's extended
// attributes relative to it too, so that an entry costs one status and one read per attribute
// asked for, however deep it lies. A folder below is read relative to the reader of its parent,
// its name never followed when it is a link.
//
// Entries come in the order the file system enumerates them, "." and ".." left out, each with its
// name in both forms (the Windows form as every name crosses the file API, see names.h), its kind
// as the entry itself is (a link is a link), and the size of each entry that is no folder or link.
// An entry that vanishes while it is read is left out.
//
// A reader is read (Read, ReadBelow into it, Close) by one thread at a time. Between reads its
// const members change nothing, so that several threads may use them at once: each may read a
// folder below it into a reader of its own, or read its entries' attributes. Readers share
// nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/files/file_system.h"

namespace vlt {

class FolderReader {
 public:
  FolderReader() = default;
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // Reads the folder at a Windows path (any form paths.h accepts; links on the way are followed
  // as by any open). The folder stays open until the next read or Close. Errors as ReadFolder
  // gives them (ERROR_PATH_NOT_FOUND for a missing folder or an empty path); the listing is then
  // empty.
  [[nodiscard]] DWORD Read(std::u16string_view folder);
  // Reads entry index of parent (a folder parent read last), relative to parent's open folder;
  // ERROR_PATH_NOT_FOUND when that entry is no longer a folder or has become a link.
  [[nodiscard]] DWORD ReadBelow(const FolderReader& parent, size_t index);
  // Closes the folder and empties the listing.
  void Close();

  // The entries read: names in their Windows form, kinds, sizes (kOther entries; 0 otherwise),
  // and for a link whether what it leads to is a folder.
  const FolderListing& listing() const { return listing_; }
  // The name of entry index as the folder holds it.
  std::string_view LinuxName(size_t index) const;
  // The folder's Linux path, as it was reached.
  const std::string& linuxPath() const { return path_; }

  // Reads the extended attribute named attribute (a Linux attribute name such as "user.x") of
  // entry index itself (a link is not followed) into *value. False, with *value empty, when the
  // entry carries none (or an empty one), it cannot be read, the file system keeps no such
  // attributes, or the value is longer than maxLength (at most 4,096) bytes. The kernel sets
  // aside maxLength bytes for every read, so a short value is best read with a small maxLength.
  // Where the kernel cannot read an attribute relative to a folder, the entry is reached by its
  // path instead.
  bool ReadAttribute(size_t index, const char* attribute, std::string* value,
                     size_t maxLength = 4096) const;

  // Tests only: whether attributes are read relative to the folder (true, the default where the
  // kernel can) or always by path; the previous setting is returned.
  static bool ReadAttributesRelativeForTesting(bool relative);

 private:
  DWORD ReadOpen(int fd, std::string path);

  int fd_ = -1;
  std::string path_;
  FolderListing listing_;
  std::string linuxNames_;            // every entry's Linux name, back to back
  std::vector<size_t> linuxOffsets_;  // where each entry's name starts; one more at the end
};

}  // namespace vlt
