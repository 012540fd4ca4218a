// The protected files of a bin folder with their sizes, for the explorer's listing.
//
// ListBinEntries lists exactly the entries qivListBinDirectory(folder, addDirs off, addFiles
// on, recurse) lists, in the same order (depth first, each folder as the file system
// enumerates it; folders that are links are neither listed nor entered), and gives each the
// size its directory entry holds (a link's own size, 0) and the user who deleted it, when the
// filter kept that with the entry. Each folder is read once through its descriptor, with the
// status and the deleting user of each entry that is no folder read relative to it (none for
// the folders themselves), so a listing costs one pass over the bin instead of a further search
// or path lookup per entry. A folder below is entered relative to its parent and never through a
// link. An entry that cannot be read is left out, a folder that cannot be searched contributes
// nothing, and a volume that does not answer gives an empty list.
// Any thread; nothing is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entries of a listing, packed: the folders that hold them once each, the names one after
// the other in one text, so that a listing of many entries costs few allocations.
struct BinListing {
  struct Entry {
    uint32_t folder = 0;  // index into folders
    uint32_t nameLength = 0;
    size_t nameOffset = 0;  // where the name starts in names
    uint64_t size = 0;
    std::optional<uint32_t> deletedBy;  // the deleting user's uid, when the entry keeps it
  };
  std::vector<std::u16string> folders;  // full paths, without a trailing backslash
  std::u16string names;
  std::vector<Entry> entries;

  std::u16string_view Name(const Entry& e) const {
    return std::u16string_view(names.data() + e.nameOffset, e.nameLength);
  }
  // The entry's full path: its folder, a backslash and its name.
  std::u16string Path(const Entry& e) const;
};

// Appends the entries of folder (trailing backslashes ignored), with recurse also those below.
void ListBinEntries(std::u16string_view folder, bool recurse, BinListing* listing);
