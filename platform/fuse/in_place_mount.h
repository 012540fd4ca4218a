// A volume's directory mounted in place: a FUSE file system (type "fuse.qivVlt64") mounted over
// the directory itself, served by worker threads through a descriptor of the directory taken
// before the mount (passthrough.h), so that every program that uses the directory goes through
// the filters.
//
// The mount is made with allow_other and default_permissions (the kernel checks each caller's
// rights against the real owners and modes), and mirrors the nosuid, nodev and noexec flags of
// the file system below so that programs behave as they did before. Each request runs with its
// caller's file-system uid, gid and supplementary groups; forgets, releases, reads and writes of
// open files run with whatever the thread has, as they check nothing.
//
// Unmount() (and the destructor) detach the mount lazily, so that a busy root is usable at
// once, stop the workers and close the connection. A host killed before that relies on the
// guard process (mount_guard.h), which is told about each mount.
//
// REQUIRES: the process runs as root (mount, allow_other, per-request credentials).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fltmgr/fltmgr.h"
#include "platform/fuse/passthrough.h"

namespace vlt::fuse {

class InPlaceMount {
 public:
  struct Options {
    std::string mountPoint;  // the directory mounted over (absolute)
    int rootFd = -1;         // a descriptor of it taken before the mount (duplicated)
    // The pipeline's volume for deletions (may be null); it must outlive the mount, as the
    // runtime's volumes do.
    PFLT_VOLUME volume = nullptr;
    Tuning tuning;
    std::function<void(const std::string&)> log;  // one line each, without a newline
  };

  // Mounts and starts serving. Returns 0 or an errno value (the reason is logged).
  [[nodiscard]] static int Mount(const Options& options, std::unique_ptr<InPlaceMount>* mount);
  ~InPlaceMount();
  InPlaceMount(const InPlaceMount&) = delete;
  InPlaceMount& operator=(const InPlaceMount&) = delete;

  // Detaches the mount and stops serving. Idempotent.
  void Unmount();

  const std::string& mountPoint() const { return options_.mountPoint; }
  uint64_t mountId() const { return mountId_; }
  PassthroughFs& fs() { return *fs_; }

 private:
  explicit InPlaceMount(const Options& options);
  void Serve();

  Options options_;
  std::unique_ptr<PassthroughFs> fs_;
  struct fuse_session* session_ = nullptr;
  uint64_t mountId_ = 0;
  std::vector<std::thread> workers_;
  std::atomic<int> running_{0};  // workers not yet ended
  std::atomic<bool> stopping_{false};
  std::atomic<bool> unmounting_{false};  // the workers' end is ours, not news
  std::atomic<bool> endReported_{false};
  bool unmounted_ = false;
};

}  // namespace vlt::fuse
