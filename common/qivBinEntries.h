// The bins from the command line: their entries decoded, and an entry recovered or purged.
//
// An entry is named by its path in the bin, as a Windows path ("C:\_VAULTINE_\Users\Bob\(a.txt)
// (01DAB...)(rm)a.txt") or a Linux path below a declared volume. Every operation first makes sure
// the path lies below the bin directory of its volume, so that nothing here ever moves or deletes
// a file outside a bin.
//
// An administrator moves and deletes through operations that never follow a link (a folder on
// the way that its owner replaced with a link must not take the file, or the removal of a file in
// the way, anywhere else); anybody else acts with the user's own rights and follows the user's
// links. Entries a user may not reach are simply not listed for that user.
//
// Called from one thread at a time (qivForEachBinEntry reads folders on threads of its own, which
// end before it returns); no state is kept between calls.
#pragma once

#include "common/qivRecover.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/config_record.h"
#include "platform/base/wintypes.h"

namespace vlt {
class FolderReader;
}

struct qivBinEntry {
  std::u16string entryPath;       // in the bin, Windows form
  std::string linuxEntryPath;     // in the bin, Linux form
  std::u16string drive;           // "C:"
  std::u16string binDir;          // the bin folder holding it: the drive's, or one at a mount's top
  std::u16string name;            // the original file name (the entry's own when undecoded)
  std::string linuxName;          // the same as the Linux name it was (see platform/files/names.h)
  std::u16string originalPath;    // where it was deleted from, Windows form ("C:\Users\Bob\a.txt")
  std::string linuxOriginalPath;  // the same as a Linux path
  uint64_t size = 0;              // bytes
  bool decoded = false;           // the entry's name carries its fields
  double deletedUtc = 0;          // deletion time, a UTC date-time value; 0 when not decoded
  std::u16string process;         // the deleting process's short name
  // The deleting user, when the filter recorded it with the entry. Unknown otherwise (the
  // owner of the entry is the file's owner, not who deleted it, and is not shown as such).
  std::optional<uint32_t> deletingUid;
};

// The bin directory of a drive under the stored record ("C:\_VAULTINE_"), empty when it has
// none that may be used (see qivBinDirectoryOfDrive).
std::u16string qivBinDirectoryFor(const std::u16string& drive, const vlt::VAULTINE_CONFIG& record);

// The other bin folders of drive (whose own is binDir): a file deleted on another file system
// mounted below the drive's directory is kept in a bin folder of the same name at the top folder
// of that mount. Each is a real folder owned by root (as the filter makes it) at the top of a
// mount that is not a FUSE mount, in mount order; none when binDir is empty.
std::vector<std::u16string> qivMountBinDirectories(const std::u16string& drive,
                                                   const std::u16string& binDir);

// Calls visit with each entry of a bin folder (the bin directory of drive, or a folder below it),
// at any depth, in listing order: a folder's entries, then each folder in it, depth first.
// separators: the record's separation characters. The folders are read by a few threads, one
// per processor, while visit is called on the calling thread only. An entry lives for its call
// only, and the readers keep at most a few folders ahead, so that a bin of any size is walked in
// little memory.
void qivForEachBinEntry(const std::u16string& drive, const std::u16string& binDir,
                        const std::u16string& folder, const std::u16string& separators,
                        const std::function<void(qivBinEntry&)>& visit);

// The deleting user the filter kept with entry index of a folder read, if any: one attribute
// read relative to the folder.
std::optional<uint32_t> qivBinEntryDeleter(const vlt::FolderReader& folder, size_t index);

// The names of the users who deleted entries, each looked up once per listing (a lookup reads
// the user database): the login name, or the uid in digits when it has none.
class qivDeletingUsers {
 public:
  const std::u16string& Name(uint32_t uid);
  const std::string& NameUtf8(uint32_t uid);

 private:
  struct Known {
    std::u16string name;
    std::string utf8;
  };
  const Known& Find(uint32_t uid);
  std::unordered_map<uint32_t, Known> known_;
};

// The entry a path names (Windows or Linux form): false, with the reason, when the path is not a
// file below the bin directory of a declared volume.
bool qivFindBinEntry(const std::u16string& path, const vlt::VAULTINE_CONFIG& record,
                     qivBinEntry* entry, std::string* reason);

// Whether a mask ("*.txt", "report?.doc") matches an entry's original name, ignoring case.
bool qivEntryMatches(const qivBinEntry& entry, const std::u16string& mask);

// What to do when the recovery target exists: the same answer for every entry.
enum class qivRecoverConflict { Skip, Overwrite, Rename };

// Moves an entry out of the bin into folder (a Windows or Linux path, without its final
// separator) under its original name, through the one recovery the explorer also uses
// (RecoverEntries): the folder chain is made (like the bin's when toOriginal), an
// administrator's moves follow no link and give the owner back, an existing target is
// skipped, replaced once or given a new name as conflict says.
RecoverOutcome qivRecoverBinEntry(const qivBinEntry& entry, const std::u16string& folder,
                                  bool toOriginal, qivRecoverConflict conflict);

// Deletes an entry for good. 0 or the error of the delete.
vlt::DWORD qivPurgeBinEntry(const qivBinEntry& entry);

// A UTC date-time value as "YYYY-MM-DDTHH:MM:SSZ".
std::string qivUtcTimeText(double dateTime);
// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS]" (UTC) or an age ("30d", "12h", "45m") counted back
// from nowUtc, into a UTC date-time value.
bool qivParseTimeOrAge(const std::string& text, double nowUtc, double* dateTime);
