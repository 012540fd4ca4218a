// Per-thread file-system credentials.
#include "platform/fltmgr/credentials.h"

#include <errno.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace vlt {
namespace {

struct ThreadState {
  bool asCaller = false;
  FsCredentials creds;  // valid while asCaller
};
thread_local ThreadState threadState;

// The process's own credentials, read once (the host never changes them).
const FsCredentials& HostCredentials() {
  static const FsCredentials host = [] {
    FsCredentials c;
    c.uid = geteuid();
    c.gid = getegid();
    int n = getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> list(static_cast<size_t>(n));
      n = getgroups(n, list.data());
      for (int i = 0; i < n; ++i) c.groups.push_back(list[static_cast<size_t>(i)]);
    }
    return c;
  }();
  return host;
}

// Applies creds to the calling thread only: the raw system call, not the C library's setgroups,
// which would apply the list to every thread of the process.
int Apply(const FsCredentials& c) {
  std::vector<gid_t> groups(c.groups.begin(), c.groups.end());
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return errno;
  setfsgid(c.gid);
  if (static_cast<uint32_t>(setfsgid(static_cast<gid_t>(-1))) != c.gid) return EPERM;
  setfsuid(c.uid);
  if (static_cast<uint32_t>(setfsuid(static_cast<uid_t>(-1))) != c.uid) return EPERM;
  return 0;
}

}  // namespace

int SetThreadFsCredentials(const FsCredentials& creds) {
  ThreadState& t = threadState;
  if (t.asCaller && t.creds == creds) return 0;
  if (!t.asCaller && creds == HostCredentials()) return 0;
  if (int err = Apply(creds)) {
    Apply(HostCredentials());
    t.asCaller = false;
    return err;
  }
  t.asCaller = true;
  t.creds = creds;
  return 0;
}

void ResetThreadFsCredentials() {
  ThreadState& t = threadState;
  if (!t.asCaller) return;
  Apply(HostCredentials());
  t.asCaller = false;
}

bool ThreadRunsAsCaller() {
  return threadState.asCaller;
}

const FsCredentials& HostFsCredentials() {
  return HostCredentials();
}

FsCredentials CurrentThreadFsCredentials() {
  return threadState.asCaller ? threadState.creds : HostCredentials();
}

ScopedHostCredentials::ScopedHostCredentials() {
  if (threadState.asCaller) {
    restore_ = true;
    saved_ = threadState.creds;
    ResetThreadFsCredentials();
  }
}

ScopedHostCredentials::~ScopedHostCredentials() {
  // The caller's credentials were accepted a moment ago; should the kernel refuse them now, the
  // thread stays with the host's and the frontend sees that at its next request.
  if (restore_) (void)SetThreadFsCredentials(saved_);
}

}  // namespace vlt
