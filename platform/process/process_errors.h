// errno to Windows error codes for the process service (one place for the whole service).
#pragma once

#include "platform/base/wintypes.h"
#include "platform/files/errors.h"

namespace vlt {

// What the failing call was about.
enum class ProcessOp {
  Lookup,  // a process by id: a missing one is ERROR_INVALID_PARAMETER
  Start,   // a program file: missing is ERROR_FILE_NOT_FOUND, not a program ERROR_BAD_FORMAT
};

DWORD ProcessErrorFromErrno(int err, ProcessOp op);

}  // namespace vlt
