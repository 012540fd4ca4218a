// The table of pending deletions: dispositions the filter diverted whose handle is still open,
// so that a disposition reset can move the file back.
#include <cstring>

#include "driver/filter.h"
#include "driver/qivklib.h"

namespace vlt {
namespace {

// Holds pendingMutex for the lifetime of a scope; copying is deleted so each lock is released
// exactly once, by the destructor.
class PendingLock {
 public:
  PendingLock() {
    KeWaitForSingleObject(&Globals->pendingMutex, Executive, KernelMode, FALSE, nullptr);
  }
  ~PendingLock() { KeReleaseMutex(&Globals->pendingMutex, FALSE); }
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
};

// A copy of name in a new paged buffer of exactly its length; Buffer is null on failure.
UNICODE_STRING CopyName(const UNICODE_STRING& name) {
  UNICODE_STRING copy;
  copy.Buffer = static_cast<char16_t*>(QivAllocPaged(name.Length));
  if (copy.Buffer) {
    std::memcpy(copy.Buffer, name.Buffer, name.Length);
    copy.Length = copy.MaximumLength = name.Length;
  }
  return copy;
}

}  // namespace

// Reuses the cell at index pendingCount under the lock, first freeing the name left there by its
// last user, and stores its own copy of originalName. If the copy cannot be allocated, the cell is
// left zeroed, pendingCount does not move and false is returned.
bool RecordPendingDelete(ULONG slot, PFILE_OBJECT fileObject, const UNICODE_STRING* originalName) {
  FILTER_GLOBALS* g = Globals;
  PendingLock lock;
  const LONG index = g->pendingCount.load();
  PENDING_DELETE& entry = g->pending[index];
  QivFreePaged(entry.originalName.Buffer);
  entry = PENDING_DELETE{};
  UNICODE_STRING name = CopyName(*originalName);
  if (!name.Buffer) return false;
  entry.fileObject = fileObject;
  entry.originalName = name;
  entry.slot = slot;
  // A full table starts over: every entry is forgotten, and later ones overwrite them.
  g->pendingCount.store(index + 1 == static_cast<LONG>(kPendingTableSize) ? 0 : index + 1);
  return true;
}

// Removes only the first entry for fileObject by moving the last live entry into its cell, so
// order is not kept. With 3 entries and a match at 0, entry 2 moves to 0 and the count becomes 2.
void ForgetPendingDelete(PFILE_OBJECT fileObject) {
  FILTER_GLOBALS* g = Globals;
  PendingLock lock;
  const LONG count = g->pendingCount.load();
  for (LONG i = 0; i < count; ++i) {
    if (g->pending[i].fileObject != fileObject) continue;
    QivFreePaged(g->pending[i].originalName.Buffer);
    const LONG last = count - 1;
    g->pending[i] = g->pending[last];
    // Zeroing the last cell drops the name pointer that cell i now owns, so RecordPendingDelete,
    // which frees the name in the cell at pendingCount, does not free it a second time.
    g->pending[last] = PENDING_DELETE{};
    g->pendingCount.store(last);
    return;
  }
}

// Hands back a fresh copy of the name that stays usable after the lock is released and that the
// caller must free. Returns false both when no entry matches and when the copy fails.
bool FindPendingDelete(PFILE_OBJECT fileObject, PENDING_DELETE* copy) {
  FILTER_GLOBALS* g = Globals;
  PendingLock lock;
  const LONG count = g->pendingCount.load();
  for (LONG i = 0; i < count; ++i) {
    if (g->pending[i].fileObject != fileObject) continue;
    copy->fileObject = fileObject;
    copy->slot = g->pending[i].slot;
    copy->originalName = CopyName(g->pending[i].originalName);
    return copy->originalName.Buffer != nullptr;
  }
  return false;
}

bool IsPendingDelete(PFILE_OBJECT fileObject) {
  FILTER_GLOBALS* g = Globals;
  PendingLock lock;
  const LONG count = g->pendingCount.load();
  for (LONG i = 0; i < count; ++i)
    if (g->pending[i].fileObject == fileObject) return true;
  return false;
}

// Works on a copy of the entry, so the rename runs with neither mutex held. Only a successful
// rename lowers the slot's moved counter and drops the entry; after a failed rename the entry
// stays in the table.
void UndoPendingDelete(FLT_CALLBACK_DATA*, const FLT_RELATED_OBJECTS* objs) {
  FILTER_GLOBALS* g = Globals;
  PENDING_DELETE entry;
  if (!FindPendingDelete(objs->FileObject, &entry)) return;
  const ULONG nameBytes = entry.originalName.Length;
  const ULONG size = nameBytes + kRenameRequestExtra;
  auto* rename = static_cast<FILE_RENAME_INFORMATION*>(QivAllocPaged(size));
  if (rename) {
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = nameBytes;
    std::memcpy(rename->FileName, entry.originalName.Buffer, nameBytes);
    // nameBytes / 2 turns the byte length into an index of 16-bit units: the first unit after the
    // name.
    rename->FileName[nameBytes / 2] = 0;
    NTSTATUS s = FltSetInformationFile(objs->Instance, objs->FileObject, rename, size,
                                       FileRenameInformation);
    if (NT_SUCCESS(s)) {
      KeWaitForSingleObject(&g->volumeMutex, Executive, KernelMode, FALSE, nullptr);
      // The slot index is checked against the table size, and the counter is never taken below
      // zero.
      if (entry.slot < kVolumeSlotCount && g->slots[entry.slot].moved > 0)
        --g->slots[entry.slot].moved;
      KeReleaseMutex(&g->volumeMutex, FALSE);
      // volumeMutex is released before this call takes pendingMutex, so this path never holds both
      // at once.
      ForgetPendingDelete(objs->FileObject);
    }
    QivFreePaged(rename);
  }
  QivFreePaged(entry.originalName.Buffer);
}

}  // namespace vlt
