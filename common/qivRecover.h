// Recovering protected files: moving bin entries back, without a window.
//
// RecoverEntries moves each entry out of the bin to its target and says, for every one, what
// became of it. Before the move, the target's missing folders are made; when the file goes back
// to the folder it was deleted from, each missing folder is made like the bin folder that
// mirrors it (its owner, group and mode), so that a tree deleted as a whole comes back as it
// was. A name already taken at the target is a conflict, which the caller's resolver answers
// (leave the file in the bin, give it a new name ".recovered.000" to ".recovered.999", or
// replace the existing file; for this file or for the rest). An administrator's recovery walks
// every path without following links and gives the recovered file the owner and group it had in
// the bin (a move to another volume copies the file, and the copy would otherwise be the
// administrator's); anybody else's recovery acts with that user's own rights and follows the
// links the user keeps.
//
// Used by the explorer (its conflict dialog answers) and by the command line (a fixed answer).
// Any thread (the resolver is called on the caller's thread); nothing is kept between calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"

// The answer to a name conflict while recovering: what to do with the file whose target name is
// taken, and whether the answer also holds for the conflicts that follow in the same recovery.
enum TOverwriteResult {
  orNothing = 0,        // no answer
  orCancelThis = 1,     // do not recover this file
  orNewNameThis = 2,    // recover this file under a new name
  orOverwriteThis = 3,  // recover this file over the existing one
  orCancelAll = 4,      // do not recover this file and stop the recovery
  orNewNameAll = 5,     // new name, also for the next conflicts
  orOverWriteAll = 6    // overwrite, also for the next conflicts
};

// One file to recover.
struct RecoverRequest {
  std::u16string source;    // the entry's full path in the bin
  std::u16string folder;    // the destination folder, without its final backslash
  std::u16string name;      // the file's own name
  bool toOriginal = false;  // the destination is the folder the file was deleted from
};

// What became of one file.
struct RecoverOutcome {
  enum Kind {
    kRecovered,      // at target (its own name, or a new one)
    kFailed,         // stays in the bin: error says why
    kKeptByChoice,   // stays in the bin: its name was taken and the user chose so
    kNotAttempted,   // stays in the bin: the user stopped the recovery before it
    kNoDestination,  // stays in the bin: the destination names no folder
  };
  Kind kind = kNotAttempted;
  vlt::DWORD error = 0;   // for kFailed
  std::u16string target;  // where it went, or where it was to go
  // A failure that happened after the file was moved (its owner could not be given back).
  vlt::DWORD afterMove = 0;
};

// Answers a name conflict: the entry's path and the target taken.
using ConflictResolver =
    std::function<TOverwriteResult(const std::u16string& source, const std::u16string& target)>;

// Recovers the files in order; one outcome per request, in the same order. asAdministrator
// chooses the way paths are walked and whether owners are given back (see above).
std::vector<RecoverOutcome> RecoverEntries(const std::vector<RecoverRequest>& requests,
                                           const ConflictResolver& resolve, bool asAdministrator);

// A sentence saying why a file stayed in the bin (empty for a recovered file).
std::u16string OutcomeReason(const RecoverOutcome& outcome);
