// The bin scanner: walks of a bin directory from user mode.
//
// A bin directory holds protected files in folders that mirror the folders they were deleted
// from. These routines list its folders and files, flat or recursively, list files with their
// sizes, tell whether a folder holds files of its own, and remove the folders left empty.
//
// Paths are full paths without trailing backslashes: the folder passed in (trailing backslashes
// removed), a backslash and the entry's name. A path list is ordered; the caller owns it and the
// routines only append. Order: depth first, each folder in the order the file system enumerates
// it; with recursion a folder's own entry comes first and is followed at once by everything
// below it. No sorting is done.
//
// Links are never walked into: a link to a folder is neither listed nor entered by
// qivListBinDirectory, and qivListBinFiles lists it as an entry of its own (size 0), so that
// deleting what it lists removes the link only, never what it leads to.
//
// The routines keep no state, raise no error and show no message; a volume that does not
// answer, a folder that cannot be searched or an entry that vanishes contributes nothing.
// They may run on any thread; nothing is locked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether the volume holding path answers: the volume information of its root ("C:\", a share
// root "\\server\share\", or the path itself with a final backslash) can be read.
bool qivIsVolumeAccessible(std::u16string_view path);

// Appends the folders (addDirs) and files (addFiles) found in path, and with recurse those
// below it. Folders that are links (reparse points) or virtual are skipped.
void qivListBinDirectory(std::u16string_view path, std::vector<std::u16string>* list, bool addDirs,
                         bool addFiles, bool recurse);

// Appends every folder below path, at any depth, exactly as qivListBinDirectory(path, list,
// addDirs on, addFiles off, recurse on) lists them, and, when noFiles is given, at the same
// index whether the folder holds no files of its own, as qivDirectoryHoldsNoFiles tells. Each
// folder is read once and its entries' kinds are taken from the folder itself (only links are
// looked at further), so this costs a fraction of those calls together. An empty path lists
// nothing.
void qivListBinFolders(std::u16string_view path, std::vector<std::u16string>* list,
                       std::vector<bool>* noFiles);

// Appends every entry that is not a folder to files and the decimal text of its size (64 bits)
// to sizes, in the same step; with recurse also those below path. Folders are never listed;
// links are entries, never entered.
void qivListBinFiles(std::u16string_view path, std::vector<std::u16string>* files,
                     std::vector<std::u16string>* sizes, bool recurse);

// True when no entry of the folder itself is a file (links followed); also when the folder
// cannot be searched. Looks at the folder's own entries only.
bool qivDirectoryHoldsNoFiles(std::u16string_view path);

// Removes every folder below binFolder that holds no files, deepest first, then tries the bin
// folder itself (not counted). Returns the number of folders removed below binFolder.
int qivRemoveEmptyBinDirectories(std::u16string_view binFolder);

// The name a bin entry stands for: decodedName (the name field qivDecodeBinEntryName read from
// the entry's name) unless the filter had to shorten the entry's name, in which case the full
// original name it kept with the entry (vlt::ReadBinEntryAttributes). The entry is read only
// when decodedName carries the mark of a shortened name ("~" and 8 hexadecimal digits), so that
// listing usual entries costs nothing more. entryPath is the entry's full path.
std::u16string qivBinEntryFullName(std::u16string_view entryPath, std::u16string_view decodedName);

// Whether a decoded name carries the mark of a shortened one, so that a caller builds the
// entry's path for qivBinEntryFullName only then.
bool qivMayBeShortenedName(std::u16string_view decodedName);

// The folder a bin entry came from, below its volume's root ("\Users\Bob", empty for the root):
// the folder the entry's bin folder mirrors (mirrored, in that form), unless the entry's name
// stores the original folders (stored: the folder field of qivDecodeBinEntryName, "Users\Bob\x")
// and they lie at or below mirrored; the filter stores them when it has to keep an entry higher
// up in the bin than the folder it came from. Whoever may put a file into a bin folder may
// change every name below the folder that bin folder mirrors, so a stored folder below it leads
// a recovery nowhere its maker could not reach already; a folder others may write in (the
// sticky bit: a shared folder) does not give that, and there only mirrored counts. entryFolder
// is the full path of the bin folder holding the entry; it is looked at only when stored says
// more than mirrored.
std::u16string qivEntryOriginFolder(std::u16string_view entryFolder, std::u16string_view mirrored,
                                    std::u16string_view stored);
