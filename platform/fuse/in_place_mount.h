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
// Where the kernel offers it (Tuning::passthrough), the data of open files goes between programs
// and the files below without the host (kernel_passthrough.h); every other request comes here.
//
// Requests come through io_uring, one queue per CPU (fuse_ring.h), where the environment asks
// for it and the kernel offers it (its fuse module's enable_uring parameter is on); otherwise
// the workers read them from /dev/fuse. The workers serve the device
// in both cases: forgets and interrupts never travel through the ring.
//
// Unmount() (and the destructor) detach the mount lazily, so that a busy root is usable at
// once, stop the workers and close the connection. A host killed before that relies on the
// guard process (mount_guard.h), which is told about each mount.
//
// REQUIRES: the process runs as root (mount, allow_other, per-request credentials).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fltmgr/fltmgr.h"
#include "platform/fuse/fuse_ring.h"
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
    // A dead host's mount at mountPoint (its id) that this mount takes the place of: mounted
    // beneath it, which is then detached (mount_guard.h). mountPoint must be the kernel's
    // spelling, as the dead mount's path is never walked.
    uint64_t replacesDeadMount = 0;
    // Requests wait in the kernel until StartServing() (the mount is made, nothing is served): so
    // that no deletion reaches a volume before its filters are attached.
    bool holdRequests = false;
  };

  // Mounts and starts serving. Returns 0 or an errno value (the reason is logged).
  [[nodiscard]] static int Mount(const Options& options, std::unique_ptr<InPlaceMount>* mount);
  ~InPlaceMount();
  InPlaceMount(const InPlaceMount&) = delete;
  InPlaceMount& operator=(const InPlaceMount&) = delete;

  // Starts serving a mount made with holdRequests. Idempotent. Returns 0, or EAGAIN when not
  // even one worker thread can be started: the requests then keep waiting in the kernel (nothing
  // reaches the directory unfiltered) until the mount goes.
  int StartServing();
  // Detaches the mount and stops serving. Idempotent.
  void Unmount();

  const std::string& mountPoint() const { return options_.mountPoint; }
  uint64_t mountId() const { return mountId_; }
  PassthroughFs& fs() { return *fs_; }
  // Whether the kernel reads and writes the mount's open files straight from the files below.
  bool passthrough() const { return passthrough_; }
  // Whether the connection's requests go through io_uring (every queue was started).
  bool ring() const { return ringServing_; }
  // Requests answered through the ring, and requests other than forgets and interrupts read from
  // the device (what the ring does not carry, or everything without it).
  uint64_t ringRequests() const { return ring_ ? ring_->served() : 0; }
  uint64_t deviceRequests() const { return deviceRequests_.load(std::memory_order_relaxed); }

 private:
  explicit InPlaceMount(const Options& options);

  // The workers. The mount starts with one; the pool grows by one (up to Tuning::threads) when a
  // request has kept every worker busy for long, and shrinks after a quiet while
  // (in_place_mount.cc says why).
  struct Worker {
    std::thread thread;
    std::atomic<int64_t> busySince{0};  // steady-clock ns the current request began; 0: none
    bool done = false;                  // guarded by poolMu_: it has left its loop
  };
  void Serve(Worker* self);
  // Starts one more worker; false when the system gives no thread (the pool keeps the workers
  // it has, and the reason is logged). REQUIRES: poolMu_ held.
  bool StartWorker();
  // Joins the workers that left their loop and drops them from the pool, so that a retired
  // worker's stack is given back at once. REQUIRES: poolMu_ held (it is released while joining).
  void ReapWorkers(std::unique_lock<std::mutex>& lock);
  // The watchdog's loop: adds a worker when every worker has been busy with one request for long,
  // and reaps the workers that retired.
  void Watch();
  // Whether the calling worker may leave (the pool then counts it out).
  bool Shrink();

  Options options_;
  std::unique_ptr<PassthroughFs> fs_;
  struct fuse_session* session_ = nullptr;
  uint64_t mountId_ = 0;
  std::pair<unsigned, unsigned> mountDevice_;  // the mount's device (major, minor)
  bool passthrough_ = false;                   // set before the workers start
  std::unique_ptr<FuseRing> ring_;        // the connection asked for the ring (set before serving)
  size_t ringPayload_ = 0;                // the ring's payload buffers' size
  std::atomic<bool> ringServing_{false};  // set by StartServing
  std::atomic<uint64_t> deviceRequests_{0};
  std::mutex poolMu_;  // guards workers_, every Worker's done, live_, serving_ and startFailed_
  std::list<std::unique_ptr<Worker>> workers_;  // running or not yet joined
  bool startFailed_ = false;                    // the last thread creation failed (logged once)
  int live_ = 0;                                // workers in their loop
  bool serving_ = false;                        // the first worker (and the watchdog) were started
  std::atomic<int> waiting_{0};                 // workers blocked on the device
  std::thread watchdog_;
  std::condition_variable watchdogWake_;  // with poolMu_
  std::atomic<bool> stopping_{false};
  std::atomic<bool> unmounting_{false};  // the workers' end is ours, not news
  std::atomic<bool> endReported_{false};
  bool unmounted_ = false;
};

// Tests: called before each worker thread is created; when it returns false the creation fails
// as if the system had no thread to give. Null (the default): threads are created as usual.
void SetThreadStartCheckForTesting(std::function<bool()> check);

}  // namespace vlt::fuse
