// Requests of a mount served through io_uring instead of reads and writes of /dev/fuse.
//
// Once the connection's INIT reply asked for it (kernel_passthrough.h), the kernel hands each
// request to one of its queues, one per possible CPU, picked by the CPU the calling program runs
// on. Each queue here is a thread pinned to that CPU with an io_uring of its own, on which it
// registers a few entries: an entry is a header area (the request's header, the operation's own
// header and the entry's bookkeeping) and a payload buffer. A completion on the ring means a
// request sits in an entry; the thread lays it out as libfuse reads it from the device, runs
// libfuse's dispatch on it (so the handlers are the same on both transports), and answers with
// one command that carries the reply back and waits for the next request in the same entry. A
// request is so served on the CPU that made it, with no thread woken on another CPU.
//
// Replies reach the entry through the session's write hook (RingSessionIo): a reply to the
// request the calling thread is serving goes into that thread's entry; everything else (replies
// on the device's own path, notifications) goes to the device as before. The device keeps its
// reader too: forgets and interrupts are never sent through the ring.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

namespace vlt::fuse {

// How the mount's requests travel, as the environment asks (VAULTINE_FUSE_TRANSPORT: "uring" for
// the ring wherever the kernel offers it; "dev" or unset for /dev/fuse alone). Read here only.
// The ring is not the default, because a host's death costs programs requests on it where on the
// device they wait for the next host (mount_guard.h):
// - A request the kernel is handing to an entry at the moment the entry's thread dies is ended
//   by the kernel itself with ECANCELED (the hand-over runs as the dying thread's io_uring work,
//   which is cancelled). Only a ring whose commands a process that outlives the host issues
//   (a polling thread of the guard's) would escape this.
// - The guard holds and re-sends only what waits on the device. The requests queued on the ring
//   or held in the dead host's entries stay in the kernel, but only a process with memory at the
//   dead entries' addresses can answer them (the kernel reads an answer from, and writes the next
//   request to, the entry's buffers in the answering process), and a queue whose entries all died
//   hands its queued requests out only once a new request on it is answered. So they end with an
//   error when the guard closes the device.
enum class Transport { kDevice, kRing };
Transport RequestedTransport();

// Whether the kernel offers the ring to new connections: built with it and its module parameter
// enable_uring switched on. VAULTINE_FUSE_RING_PARAMETER names another file to read and write in
// its place (for tests of the steps that switch it on).
bool KernelOffersRing();
// Switches the module parameter on. Returns 0 or an errno value (ENOENT: no such parameter, the
// kernel has no ring transport).
int EnableKernelRing();

// Threads (and entries) per queue.
constexpr int kRingThreadsPerQueue = 3;

// The number of queues the kernel expects (one per possible CPU), or 0 when it cannot be told.
int RingQueueCount();

struct RingEntry;
struct RingThread;

class FuseRing {
 public:
  // Rings for every queue, made before the connection is asked for the ring, so that a system
  // that gives no io_uring (or not the large entries the commands need) never asks for it.
  // Returns null and the reason in *error when they cannot be made.
  static std::unique_ptr<FuseRing> Prepare(int queues, std::string* error);
  ~FuseRing();
  FuseRing(const FuseRing&) = delete;
  FuseRing& operator=(const FuseRing&) = delete;

  // Starts the queues' threads on the connection of device, whose INIT reply asked for the ring;
  // payloadSize is the largest request or reply body the connection may carry (from the same
  // reply). wakeSignal interrupts a thread's wait when Stop() is called. log: one line each.
  // Returns 0, or an errno value when not every queue could be started: the kernel has then been
  // told to keep using the device (which must be served), and the queues that did start stay
  // idle until Stop().
  // mayStart (may be null) is asked before each thread is made; false: as if the system gave
  // no thread.
  int Start(fuse_session* session, int device, size_t payloadSize, int wakeSignal,
            std::function<void(const std::string&)> log, const std::function<bool()>& mayStart);
  // Tells the kernel to keep using the device instead of the ring (in place of Start()).
  void Decline(int device);
  // Stops and joins the threads and closes the rings. Idempotent. The connection's requests that
  // the ring held end with an error once the device is closed.
  void Stop();

  // Requests answered through the ring so far.
  uint64_t served() const { return served_.load(std::memory_order_relaxed); }

  struct Queue;

 private:
  FuseRing() = default;
  // Starts one more thread on queue; false when the system gives none. REQUIRES: its poolMu.
  bool StartThread(Queue* queue);
  void Serve(Queue* queue, RingThread* self);
  // A command of entry came back with the error res. REQUIRES: queue's cqMu.
  void Failed(Queue* queue, RingEntry* entry, int res);
  // Serves the request in entry and answers it.
  void Answer(Queue* queue, RingEntry* entry);
  // Asks the kernel, with a command it must refuse, to drop the ring and send every request
  // through the device again.
  void Refuse(Queue* queue);

  std::vector<std::unique_ptr<Queue>> queues_;
  fuse_session* session_ = nullptr;
  int device_ = -1;
  size_t payloadSize_ = 0;
  int wakeSignal_ = 0;
  std::function<void(const std::string&)> log_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> served_{0};
  std::atomic<bool> reportedRefusal_{false};
  std::function<bool()> mayStart_;
  bool started_ = false;
};

// The session's device hooks while the ring serves it: reads are the device's, writes of a reply
// to the request the calling ring thread serves go into its entry.
const fuse_custom_io& RingSessionIo();

}  // namespace vlt::fuse
