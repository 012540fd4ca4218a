// The protected files of a bin folder with their sizes, for the explorer's listing.
//
// ListBinEntries lists exactly the entries qivListBinDirectory(folder, addDirs off, addFiles
// on, recurse) lists, in the same order (depth first, each folder as the file system
// enumerates it; folders that are links are neither listed nor entered), and gives each the
// size its directory entry holds (a link's own size, 0). The size comes from the same read of
// the folder that finds the entry, so a listing costs one pass over the bin instead of a
// further search per entry. An entry that cannot be read is left out, a folder that cannot be
// searched contributes nothing, and a volume that does not answer gives an empty list.
// Any thread; nothing is locked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct BinEntry {
  std::u16string path;  // full path: the folder, a backslash and the entry's name
  uint64_t size = 0;
};

// Appends the entries of folder (trailing backslashes ignored), with recurse also those below.
void ListBinEntries(std::u16string_view folder, bool recurse, std::vector<BinEntry>* list);
