// Kernel mutexes and shared/exclusive locks.
#include <stdio.h>

#include "platform/fltmgr/kernel.h"
#include "platform/fltmgr/runtime.h"
#include "platform/fltmgr/runtime_internal.h"

namespace vlt {
namespace {

// A misuse a real kernel would stop on: reported to the runtime when there is one.
void LockFault(const char* text) {
  // When a Runtime exists, the fault is recorded through its implementation, where tests read it
  // back from Faults(); otherwise it is printed to stderr.
  if (Runtime::Current()) {
    CurrentImpl().Fault(text);
  } else {
    fprintf(stderr, "vaultine: %s\n", text);
  }
}

}  // namespace

void KeInitializeMutex(KMUTEX* mutex, ULONG) {
  // A default std::thread::id means no owner, which KeReadStateMutex reports as signaled.
  mutex->owner.store(std::thread::id());
  mutex->depth = 0;
}

// Every parameter except the mutex and the timeout is ignored. The depth counts nested
// acquisitions by the owner, and each one must be matched by a KeReleaseMutex, which unlocks lock
// once per call.
NTSTATUS KeWaitForSingleObject(KMUTEX* mutex, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               const LARGE_INTEGER* timeout) {
  if (timeout) {
    // Only waits without a limit are made by the filter; a limit of 0 is a try.
    if (timeout->QuadPart != 0) return STATUS_INVALID_PARAMETER;
    // A zero timeout is a try: when another thread holds the lock, the call returns STATUS_TIMEOUT
    // and changes nothing.
    if (!mutex->lock.try_lock()) return STATUS_TIMEOUT;
  } else {
    mutex->lock.lock();
  }
  // depth and owner are written only after lock is held, so only the holding thread changes them.
  ++mutex->depth;
  mutex->owner.store(std::this_thread::get_id());
  return STATUS_SUCCESS;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN) {
  // A release from a thread that does not own the mutex is reported and leaves the depth, the
  // owner and lock untouched.
  if (mutex->owner.load() != std::this_thread::get_id()) {
    LockFault("KeReleaseMutex by a thread that does not own the mutex");
    return 0;
  }
  // For example, after two waits: the first release takes the depth from 2 to 1 and keeps the
  // owner; the second takes it from 1 to 0 and clears the owner.
  if (--mutex->depth == 0) mutex->owner.store(std::thread::id());
  mutex->lock.unlock();
  return 0;
}

LONG KeReadStateMutex(KMUTEX* mutex) {
  // Returns 1 when no thread owns the mutex and 0 when one does; owner is read without taking
  // lock.
  return mutex->owner.load() == std::thread::id() ? 1 : 0;
}

NTSTATUS ExInitializeResourceLite(ERESOURCE* resource) {
  resource->exclusiveOwner.store(std::thread::id());
  resource->exclusiveDepth = 0;
  resource->sharedHolders.store(0);
  return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(ERESOURCE* resource) {
  // A held resource is only reported; the call still returns success.
  if (ExResourceHolderCount(resource) != 0) LockFault("ExDeleteResourceLite of a held resource");
  return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceSharedLite(ERESOURCE* resource, BOOLEAN wait) {
  // The exclusive owner does not take lock shared, since it already holds it exclusively; the
  // release of this acquisition only lowers exclusiveDepth.
  if (resource->exclusiveOwner.load() == std::this_thread::get_id()) {
    // The exclusive owner may also read: count it as one more exclusive acquisition.
    ++resource->exclusiveDepth;
    return TRUE;
  }
  if (wait) {
    resource->lock.lock_shared();
  } else if (!resource->lock.try_lock_shared()) {
    return FALSE;
  }
  // sharedHolders is one count for all threads, so a release cannot tell which thread held the
  // shared access.
  resource->sharedHolders.fetch_add(1);
  return TRUE;
}

BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* resource, BOOLEAN wait) {
  if (resource->exclusiveOwner.load() == std::this_thread::get_id()) {
    ++resource->exclusiveDepth;
    return TRUE;
  }
  if (wait) {
    resource->lock.lock();
  } else if (!resource->lock.try_lock()) {
    return FALSE;
  }
  // A fresh exclusive hold starts at depth 1; further requests from the owner only raise the
  // depth.
  resource->exclusiveDepth = 1;
  resource->exclusiveOwner.store(std::this_thread::get_id());
  return TRUE;
}

void ExReleaseResourceLite(ERESOURCE* resource) {
  if (resource->exclusiveOwner.load() == std::this_thread::get_id()) {
    // Only the outermost release unlocks. For example, two exclusive requests plus one shared
    // request by the owner need three releases.
    if (--resource->exclusiveDepth == 0) {
      resource->exclusiveOwner.store(std::thread::id());
      resource->lock.unlock();
    }
    return;
  }
  // Any thread other than the exclusive owner is treated as a shared holder; a count of zero means
  // nobody holds the resource shared, which is reported.
  if (resource->sharedHolders.load() <= 0) {
    LockFault("ExReleaseResourceLite of a resource that is not held");
    return;
  }
  resource->sharedHolders.fetch_sub(1);
  resource->lock.unlock_shared();
}

BOOLEAN ExIsResourceAcquiredExclusiveLite(ERESOURCE* resource) {
  // Shared holders always get FALSE here.
  return resource->exclusiveOwner.load() == std::this_thread::get_id();
}

ULONG ExResourceHolderCount(ERESOURCE* resource) {
  // Exclusive ownership counts as one holder at any depth; otherwise the result is the shared
  // count, with a negative count read as 0.
  if (resource->exclusiveOwner.load() != std::thread::id()) return 1;
  int shared = resource->sharedHolders.load();
  return shared > 0 ? static_cast<ULONG>(shared) : 0;
}

}  // namespace vlt
