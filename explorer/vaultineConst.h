// Values the explorer's windows share.
#pragma once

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
