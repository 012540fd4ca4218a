// File-system credentials of the calling thread.
//
// A frontend that serves other processes (the FUSE frontend) runs each request with its caller's
// file-system uid, gid and supplementary groups, so that what the request creates belongs to the
// caller and the file system checks its rights. The filter's own requests below its instance (bin
// folders, moves into the bin) run with the host's credentials: the pipeline switches back for
// them (ScopedHostCredentials) and returns to the caller's afterwards.
//
// Linux keeps these credentials per thread (setfsuid, setfsgid, and the raw setgroups call; the
// C library's setgroups would change every thread), so a switch affects the calling thread only.
// A thread keeps the credentials it was given until the next call, so that a thread serving one
// caller after another makes no system call while the caller stays the same. A new thread starts
// with the credentials of the thread that started it: start threads only from threads that run
// with the host's.
#pragma once

#include <cstdint>
#include <vector>

namespace vlt {

struct FsCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
  bool operator==(const FsCredentials&) const = default;
};

// Makes creds the calling thread's file-system credentials. Returns 0, or an errno value when
// the kernel refused (the thread then runs with the host's credentials again).
// REQUIRES: the process may change its credentials (it runs as root).
[[nodiscard]] int SetThreadFsCredentials(const FsCredentials& creds);

// Gives the calling thread the process's own credentials back. No system call when it has them.
void ResetThreadFsCredentials();

// Whether the calling thread runs with credentials other than the process's own.
bool ThreadRunsAsCaller();

// The credentials the calling thread runs with (the process's own when it runs as nobody else).
FsCredentials CurrentThreadFsCredentials();
// The process's own credentials.
const FsCredentials& HostFsCredentials();

// For the scope's lifetime the thread runs with the process's own credentials; afterwards with
// the caller's it had before (if any).
class ScopedHostCredentials {
 public:
  ScopedHostCredentials();
  ~ScopedHostCredentials();
  ScopedHostCredentials(const ScopedHostCredentials&) = delete;
  ScopedHostCredentials& operator=(const ScopedHostCredentials&) = delete;

 private:
  bool restore_ = false;
  FsCredentials saved_;
};

}  // namespace vlt
