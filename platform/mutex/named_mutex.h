// Machine-wide named mutexes.
//
// A named mutex is shared by every process of the machine (every user alike) that creates or
// opens one of the same name; names are compared exactly, as the system compares object names.
// Creating one reports ERROR_ALREADY_EXISTS when another handle of that name is open anywhere
// on the machine, in this process or another live one; a handle of a process that died no
// longer counts. Ownership belongs to a thread: the owning thread may wait again (each wait
// needs one release), other threads and processes wait until it releases. When the owner's
// process dies (or its last handle closes) while it owns the mutex, the next wait succeeds with
// WAIT_ABANDONED and takes ownership.
//
// Each name is one lock file below VAULTINE_ROOT/run/mutex (a folder every user may write, with
// the sticky bit), held with open-file-description locks: byte 0 serializes creation, byte 1 is
// read-locked by every open handle (so "exists" is a lock test), byte 2 is write-locked by the
// owner, and bytes 8..15 hold the owner's process id while it owns the mutex (a non-zero id
// found by the next owner means the previous one never released).
//
// Thread-safe: a handle may be used by several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace vlt {

// Results of a wait.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

class NamedMutex {
 public:
  struct Shared;  // this process's state of one name; defined in named_mutex.cc

  ~NamedMutex();  // closes the handle; ownership held by a thread is not released
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits until the calling thread owns the mutex, at most timeoutMs milliseconds (INFINITE:
  // no limit). WAIT_OBJECT_0, WAIT_ABANDONED (owned now, the previous owner died owning it),
  // WAIT_TIMEOUT, or WAIT_FAILED (an I/O failure).
  [[nodiscard]] DWORD Wait(DWORD timeoutMs);

  // Releases one level of ownership. ERROR_NOT_OWNER when the calling thread does not own it.
  [[nodiscard]] DWORD Release();

  const std::u16string& name() const { return name_; }

 private:
  friend DWORD CreateNamedMutex(std::u16string_view, bool, std::unique_ptr<NamedMutex>*);
  friend DWORD OpenNamedMutex(std::u16string_view, std::unique_ptr<NamedMutex>*);
  NamedMutex(std::u16string name, std::shared_ptr<Shared> shared, int handleFd);

  std::u16string name_;
  std::shared_ptr<Shared> shared_;
  int handleFd_;  // holds the read lock on byte 1 while the handle is open
};

// Creates or opens the mutex name. Returns 0 (created: no other handle existed) or
// ERROR_ALREADY_EXISTS, both with *out set; with initialOwner and a new mutex the calling
// thread owns it on return (an existing mutex ignores initialOwner). Errors, with *out null:
// ERROR_INVALID_NAME (empty name), ERROR_FILENAME_EXCED_RANGE (longer than 260), or the
// error of the lock file (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ...).
[[nodiscard]] DWORD CreateNamedMutex(std::u16string_view name, bool initialOwner,
                                     std::unique_ptr<NamedMutex>* out);

// Opens an existing mutex: ERROR_FILE_NOT_FOUND when no handle of that name is open anywhere.
[[nodiscard]] DWORD OpenNamedMutex(std::u16string_view name, std::unique_ptr<NamedMutex>* out);

}  // namespace vlt
