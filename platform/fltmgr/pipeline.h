// The request pipeline: one plain function per request kind, each running the request through
// the volume's filter instances (before-callbacks top down, the file system, after-callbacks
// bottom up) in the calling thread, as the requesting process, and returning its status.
//
// A frontend (the FUSE handlers, tests, benchmarks) drives files with these functions, without
// any mount: a Linux unlink is RequestDelete (open, disposition, cleanup, close). Paths are
// relative to the volume (or, on the network device, begin with \server\share), begin with a
// backslash and use backslashes; "\" is the root. Names a Linux name can hold but a Windows
// name cannot travel as U+F000 + c (platform/files/names.h). An empty component, "." or "..",
// and "/" or NUL in a name are STATUS_OBJECT_NAME_INVALID.
//
// A file object returned by RequestCreate belongs to the caller: RequestCleanup when its handle
// is closed, then RequestClose, which releases it.
#pragma once

#include "platform/fltmgr/fltmgr.h"
#include "platform/fltmgr/runtime.h"

namespace vlt {

struct CreateRequest {
  WStringView path;
  ACCESS_MASK desiredAccess = GENERIC_READ;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
  USHORT fileAttributes = 0;
  USHORT shareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  uint32_t newFileMode = 0644;  // Linux mode of a file or folder it creates (umask applies)
};

// Opens or creates. *information (optional) receives FILE_OPENED, FILE_CREATED, ...
[[nodiscard]] NTSTATUS RequestCreate(PFLT_VOLUME volume, const Requestor& who,
                                     const CreateRequest& request, PFILE_OBJECT* fileObject,
                                     ULONG_PTR* information = nullptr);

// Set information of any class the file system knows (pipeline of FltSetInformationFile).
[[nodiscard]] NTSTATUS RequestSetInformation(PFILE_OBJECT fileObject, const Requestor& who,
                                             FILE_INFORMATION_CLASS infoClass, const void* info,
                                             ULONG length);
// The disposition (delete = 1 marks the file, 0 clears the mark).
[[nodiscard]] NTSTATUS RequestSetDisposition(PFILE_OBJECT fileObject, const Requestor& who,
                                             bool deleteFile);
// Rename; newName is a path of the same volume (as above) or a plain name in the same folder.
[[nodiscard]] NTSTATUS RequestRename(PFILE_OBJECT fileObject, const Requestor& who,
                                     WStringView newName, bool replaceIfExists);
// The standard information of an open file (not seen by filters).
[[nodiscard]] NTSTATUS RequestQueryStandard(PFILE_OBJECT fileObject,
                                            FILE_STANDARD_INFORMATION* info);
// The handle's cleanup. When it was the last handle of a file marked for deletion the file is
// removed, and the status is that of the removal.
NTSTATUS RequestCleanup(PFILE_OBJECT fileObject, const Requestor& who);
// Closes the handle (cleaning it up first if that was not done) and releases the file object.
void RequestClose(PFILE_OBJECT fileObject, const Requestor& who);

// A deletion as a program makes it: open for delete (a directory when directory is set),
// disposition delete, cleanup, close. The status of the first step that failed, else of the
// cleanup.
[[nodiscard]] NTSTATUS RequestDelete(PFLT_VOLUME volume, const Requestor& who, WStringView path,
                                     bool directory = false);

// A new descriptor of an open file for reading and writing data (open(2) flags), or -errno.
int RequestOpenData(PFILE_OBJECT fileObject, int flags);

// Whether a frontend's rename that replaces an existing file first offers that file to the
// filters as a deletion by the renaming process, so that one may keep it. The loaded filter sets
// it each time it receives its configuration; on until then. Machine-wide for the process.
void SetOfferReplacedFiles(bool offer);
bool OfferReplacedFiles();

}  // namespace vlt
