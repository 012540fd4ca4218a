// Kernel-object handles of the platform layer.
//
// Objects a program holds by handle (port connections, mutexes, processes, ...) are registered
// here and addressed by an opaque HANDLE. A closed or never-issued handle looks up nothing, so
// a stale handle can never reach another object. CloseHandle drops the table's reference; the
// object itself lives on while a caller still holds it (for example a send in progress).
// Thread-safe.
#pragma once

#include <memory>

#include "platform/base/wintypes.h"

namespace vlt {

// Handle values are small positive integers cast to a pointer type, never null and never
// INVALID_HANDLE_VALUE.
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Base of every object held by handle. Close() runs when the last handle to it is closed.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual void Close() {}
};

HANDLE RegisterHandle(std::shared_ptr<HandleObject> object);

// The object of a handle, or null when the handle is closed or unknown.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Closes a handle: true when it was open (the object's Close() ran), false otherwise
// (the last error is then ERROR_INVALID_HANDLE).
bool CloseHandle(HANDLE handle);

}  // namespace vlt
