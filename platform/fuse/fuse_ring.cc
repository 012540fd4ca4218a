// The ring transport: the layout of the kernel's ring entries and commands (the installed
// kernel headers predate them, so they are written out here as the kernel reads them), the
// queues' threads, and the session's write hook.
#include "platform/fuse/fuse_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>

#include "platform/fltmgr/credentials.h"
#include "platform/fuse/fuse_wire.h"

namespace vlt::fuse {
namespace {

using wire::InHeader;
using wire::OutHeader;

// ---- Wire layout (host byte order, as the kernel speaks it) ------------------------------------

constexpr uint32_t kCmdRegister = 1;        // register an entry and wait for a request in it
constexpr uint32_t kCmdCommitAndFetch = 2;  // answer the entry's request, wait for the next one

// The command, in the large submission entry's command area.
struct CmdReq {
  uint64_t flags;
  uint64_t commitId;  // the request answered (its unique id)
  uint16_t qid;
  uint8_t padding[6];
};
static_assert(sizeof(CmdReq) == 24);

// The bookkeeping part of an entry's header area.
struct EntryInOut {
  uint64_t flags;
  uint64_t commitId;   // the request's id, to be given back with its reply
  uint32_t payloadSz;  // bytes of the payload buffer used (request, then reply)
  uint32_t padding;
  uint64_t reserved;
};
static_assert(sizeof(EntryInOut) == 32);

// An entry's header area: the request's header (its reply's header on the way back), the
// operation's own header, and the bookkeeping.
constexpr size_t kInOutArea = 128;
constexpr size_t kOpArea = 128;
struct HeaderArea {
  unsigned char inOut[kInOutArea];
  unsigned char op[kOpArea];
  EntryInOut entry;
};
static_assert(sizeof(HeaderArea) == 288);

// Entries per queue, and threads: a request that keeps its thread waiting (a deletion the filters
// hold, a slow disk) leaves the others serving the queue. Every thread stays until the ring
// stops: the kernel completes an entry's next request in the context of the thread that sent
// the entry's last command, and gives the entry up once that thread is gone.
constexpr unsigned kEntriesPerQueue = kRingThreadsPerQueue;

// A request is laid out for libfuse as it comes from the device: its header, the operation's
// header and the payload, one after the other. The payload buffer is placed after room for both
// headers, so that only the headers are copied.
constexpr size_t kLead = sizeof(InHeader) + kOpArea;

// A queue number the kernel never has: a registration with it is refused.
constexpr uint16_t kNoQueue = 0xffff;

const char kParameter[] = "/sys/module/fuse/parameters/enable_uring";

const char* Parameter() {
  const char* other = getenv("VAULTINE_FUSE_RING_PARAMETER");
  return other && *other ? other : kParameter;
}

}  // namespace

struct RingEntry {
  alignas(64) HeaderArea headers;
  std::unique_ptr<unsigned char[]> buffer;  // kLead + payload
  size_t payloadSize = 0;
  iovec iov[2];  // headers and payload, as registered (the kernel reads them at registration)
  uint64_t unique = 0;
  uint64_t commitId = 0;
  bool replied = false;
  bool committing = false;  // the last command sent was an answer (else a registration)
  bool dead = false;        // the kernel gave the entry up
  unsigned char* payload() { return buffer.get() + kLead; }
};

// A thread serving a queue.
struct RingThread {
  std::thread thread;
  std::atomic<bool> done{false};  // it has left its loop
};

// A queue's ring is shared by its threads: one at a time waits for completions (cqMu), any of
// them answers (sqMu), so that a request that keeps its thread long holds up nobody.
struct FuseRing::Queue {
  int qid = 0;
  io_uring ring{};
  bool ringMade = false;
  std::vector<std::unique_ptr<RingEntry>> entries;
  std::mutex sqMu;          // guards the ring's submission side and registered
  bool registered = false;  // the entries were handed to the kernel
  std::mutex cqMu;          // guards the ring's completion side, every entry's dead, and ended
  bool ended = false;       // every entry was given up: nothing more comes
  std::mutex poolMu;        // guards threads and live
  std::list<std::unique_ptr<RingThread>> threads;  // started, joined by Stop()
  int live = 0;                                    // threads started
};

namespace {

// The entry whose request the calling thread is serving (ring threads only).
thread_local RingEntry* servedEntry = nullptr;

ssize_t DeviceRead(int fd, void* buffer, size_t size, void*) {
  return read(fd, buffer, size);
}

// A reply to the served entry's request goes into the entry; anything else to the device.
ssize_t RingWritev(int fd, struct iovec* iov, int count, void*) {
  RingEntry* e = servedEntry;
  if (!e || e->replied || count < 1 || iov[0].iov_len < sizeof(OutHeader))
    return writev(fd, iov, count);
  OutHeader out;
  memcpy(&out, iov[0].iov_base, sizeof out);
  if (out.unique == 0 || out.unique != e->unique) return writev(fd, iov, count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  size_t body = total - sizeof out;
  if (body > e->payloadSize) {
    // Cannot happen within the sizes the connection agreed on; the caller gets an error rather
    // than a cut reply.
    out.error = -EIO;
    body = 0;
  } else {
    unsigned char* to = e->payload();
    size_t skip = sizeof out;
    for (int i = 0; i < count; ++i) {
      const auto* from = static_cast<const unsigned char*>(iov[i].iov_base);
      size_t len = iov[i].iov_len;
      const size_t s = std::min(skip, len);
      from += s;
      len -= s;
      skip -= s;
      memcpy(to, from, len);
      to += len;
    }
  }
  out.len = static_cast<uint32_t>(sizeof out + body);
  memcpy(e->headers.inOut, &out, sizeof out);
  e->headers.entry.payloadSz = static_cast<uint32_t>(body);
  e->replied = true;
  return static_cast<ssize_t>(total);
}

const fuse_custom_io kRingIo = {RingWritev, DeviceRead, nullptr, nullptr};

// Prepares a command for entry e of the queue on the device. REQUIRES: a free submission slot
// (each entry has at most one command in flight, and the ring has room for all).
void PrepareCommand(io_uring* ring, int device, uint32_t op, uint16_t qid, RingEntry* e) {
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (!sqe) return;                          // not while each entry has one command at most
  memset(sqe, 0, 2 * sizeof(io_uring_sqe));  // a large entry: two slots' worth
  sqe->opcode = IORING_OP_URING_CMD;
  sqe->fd = device;
  sqe->cmd_op = op;
  sqe->user_data = reinterpret_cast<uintptr_t>(e);
  CmdReq req = {};
  req.qid = qid;
  if (op == kCmdRegister) {
    sqe->addr = e ? reinterpret_cast<uintptr_t>(e->iov) : 0;
    sqe->len = 2;
  } else if (e) {
    req.commitId = e->commitId;
  }
  memcpy(sqe->cmd, &req, sizeof req);
  if (e) e->committing = op == kCmdCommitAndFetch;
}

bool Gone(int res) {
  return res == -ENOTCONN || res == -ECONNABORTED || res == -ECANCELED || res == -ENODEV;
}

}  // namespace

Transport RequestedTransport() {
  const char* value = getenv("VAULTINE_FUSE_TRANSPORT");
  return value && strcmp(value, "uring") == 0 ? Transport::kRing : Transport::kDevice;
}

bool KernelOffersRing() {
  std::ifstream in(Parameter());
  char c = 0;
  return in.get(c) && (c == 'Y' || c == 'y' || c == '1');
}

int EnableKernelRing() {
  int fd = open(Parameter(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = write(fd, "Y", 1) == 1 ? 0 : errno;
  close(fd);
  return err;
}

int RingQueueCount() {
  // "0-3", or "0,2-5": the kernel counts the possible CPUs.
  std::ifstream in("/sys/devices/system/cpu/possible");
  std::string list;
  if (!std::getline(in, list)) return 0;
  int count = 0;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    int lo = 0, hi = 0;
    if (sscanf(part.c_str(), "%d-%d", &lo, &hi) == 2) {
      count += hi - lo + 1;
    } else if (sscanf(part.c_str(), "%d", &lo) == 1) {
      ++count;
    }
    at = end + 1;
  }
  return count;
}

std::unique_ptr<FuseRing> FuseRing::Prepare(int queues, std::string* error) {
  std::unique_ptr<FuseRing> r(new FuseRing());
  if (queues <= 0 || queues >= kNoQueue) {
    *error = "the number of CPUs is unknown";
    return nullptr;
  }
  for (int q = 0; q < queues; ++q) {
    auto queue = std::make_unique<Queue>();
    queue->qid = q;
    int err = io_uring_queue_init(kEntriesPerQueue + 1, &queue->ring, IORING_SETUP_SQE128);
    if (err < 0) {
      *error = std::string("cannot make an io_uring: ") + strerror(-err);
      return nullptr;  // the rings made so far are closed with r
    }
    queue->ringMade = true;
    r->queues_.push_back(std::move(queue));
  }
  return r;
}

FuseRing::~FuseRing() {
  Stop();
}

int FuseRing::Start(fuse_session* session, int device, size_t payloadSize, int wakeSignal,
                    std::function<void(const std::string&)> log,
                    const std::function<bool()>& mayStart) {
  session_ = session;
  device_ = device;
  payloadSize_ = payloadSize;
  wakeSignal_ = wakeSignal;
  log_ = std::move(log);
  mayStart_ = mayStart;
  started_ = true;
  for (auto& q : queues_) {
    try {
      for (unsigned i = 0; i < kEntriesPerQueue; ++i) {
        auto e = std::make_unique<RingEntry>();
        e->payloadSize = payloadSize_;
        e->buffer.reset(new unsigned char[kLead + payloadSize_]);
        e->iov[0] = {&e->headers, sizeof e->headers};
        e->iov[1] = {e->payload(), payloadSize_};
        q->entries.push_back(std::move(e));
      }
    } catch (const std::bad_alloc&) {
      if (log_)
        log_("cannot start the ring's queues: out of memory; requests go through /dev/fuse");
      Refuse(q.get());
      return ENOMEM;
    }
    std::lock_guard lock(q->poolMu);
    for (int i = 0; i < kRingThreadsPerQueue; ++i)
      if (!StartThread(q.get())) break;
    if (q->live == 0) {
      // Every queue must have entries before the kernel sends anything through the ring, and
      // until then requests wait: the device must take them over.
      if (log_)
        log_("cannot start the ring's queue " + std::to_string(q->qid) +
             "; requests go through /dev/fuse");
      Refuse(q.get());
      return EAGAIN;
    }
  }
  return 0;
}

bool FuseRing::StartThread(Queue* q) {
  auto t = std::make_unique<RingThread>();
  try {
    if (mayStart_ && !mayStart_()) throw std::system_error(EAGAIN, std::generic_category());
    t->thread = std::thread(&FuseRing::Serve, this, q, t.get());
  } catch (const std::system_error&) {
    return false;
  }
  ++q->live;
  q->threads.push_back(std::move(t));
  return true;
}

void FuseRing::Decline(int device) {
  device_ = device;
  if (!queues_.empty()) Refuse(queues_.front().get());
}

void FuseRing::Refuse(Queue* q) {
  PrepareCommand(&q->ring, device_, kCmdRegister, kNoQueue, nullptr);
  io_uring_cqe* cqe = nullptr;
  if (io_uring_submit_and_wait(&q->ring, 1) >= 0 && io_uring_peek_cqe(&q->ring, &cqe) == 0)
    io_uring_cqe_seen(&q->ring, cqe);
}

void FuseRing::Serve(Queue* q, RingThread* self) {
  // The queue's CPU: the kernel picks the queue by the CPU of the calling program, so the
  // request is served where it was made. A CPU that is not online cannot be chosen; its queue
  // then runs anywhere (the kernel still expects it registered).
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(q->qid, &cpus);
  (void)pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
  // The thread's own umask (0: the kernel already applied the caller's) and signals: only the
  // wake signal reaches it.
  unshare(CLONE_FS);
  umask(0);
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, wakeSignal_);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  {
    std::lock_guard sq(q->sqMu);
    if (!q->registered) {
      for (auto& e : q->entries)
        PrepareCommand(&q->ring, device_, kCmdRegister, static_cast<uint16_t>(q->qid), e.get());
      io_uring_submit(&q->ring);
      q->registered = true;
    }
  }
  while (!stopping_.load(std::memory_order_acquire)) {
    RingEntry* e = nullptr;
    {
      std::lock_guard cq(q->cqMu);
      if (q->ended || stopping_.load()) break;
      io_uring_cqe* cqe = nullptr;
      const int ret = io_uring_wait_cqe(&q->ring, &cqe);
      if (ret == -EINTR) continue;
      if (ret < 0) {
        if (log_) log_("the ring's queue " + std::to_string(q->qid) + " stops: " + strerror(-ret));
        q->ended = true;
        break;
      }
      e = reinterpret_cast<RingEntry*>(cqe->user_data);
      const int res = cqe->res;
      io_uring_cqe_seen(&q->ring, cqe);
      if (!e) continue;
      if (res < 0) {
        Failed(q, e, res);
        continue;
      }
    }
    Answer(q, e);
  }
  ResetThreadFsCredentials();
  self->done = true;
}

void FuseRing::Failed(Queue* q, RingEntry* e, int res) {
  if (Gone(res) || stopping_.load()) {
    e->dead = true;
  } else if (e->committing) {
    // The answer was refused (its request no longer exists): the kernel dropped the entry with
    // it, so it is registered afresh.
    if (!reportedRefusal_.exchange(true) && log_)
      log_("the kernel refused an answer on the ring's queue " + std::to_string(q->qid) + ": " +
           strerror(-res));
    std::lock_guard sq(q->sqMu);
    PrepareCommand(&q->ring, device_, kCmdRegister, static_cast<uint16_t>(q->qid), e);
    io_uring_submit(&q->ring);
  } else {
    // The kernel then sends every request through the device again.
    if (log_)
      log_("cannot register an entry on the ring's queue " + std::to_string(q->qid) + ": " +
           strerror(-res) + "; requests go through /dev/fuse");
    e->dead = true;
  }
  if (std::all_of(q->entries.begin(), q->entries.end(), [](const auto& x) { return x->dead; }))
    q->ended = true;
}

void FuseRing::Answer(Queue* q, RingEntry* e) {
  // A request sits in the entry: laid out as libfuse reads it from the device, dispatched, and
  // answered.
  InHeader in;
  memcpy(&in, e->headers.inOut, sizeof in);
  const size_t payload = e->headers.entry.payloadSz;
  e->unique = in.unique;
  e->commitId = e->headers.entry.commitId;
  e->replied = false;
  if (in.len >= sizeof in + payload && in.len - sizeof in - payload <= kOpArea &&
      payload <= e->payloadSize) {
    const size_t op = in.len - sizeof in - payload;
    unsigned char* start = e->payload() - op - sizeof in;
    memcpy(start, &in, sizeof in);
    memcpy(start + sizeof in, e->headers.op, op);
    fuse_buf buffer = {};
    buffer.size = in.len;
    buffer.mem = start;
    servedEntry = e;
    fuse_session_process_buf(session_, &buffer);
    servedEntry = nullptr;
  }
  if (!e->replied) {
    // Malformed, or left unanswered: the caller would otherwise wait forever.
    OutHeader out = {sizeof(OutHeader), -EIO, e->unique};
    memcpy(e->headers.inOut, &out, sizeof out);
    e->headers.entry.payloadSz = 0;
    e->replied = true;
  }
  served_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard sq(q->sqMu);
  PrepareCommand(&q->ring, device_, kCmdCommitAndFetch, static_cast<uint16_t>(q->qid), e);
  io_uring_submit(&q->ring);
}

void FuseRing::Stop() {
  stopping_.store(true, std::memory_order_release);
  if (started_) {
    // A thread blocked on its ring returns when signalled; one between two waits sees stopping_
    // before it blocks again, or is signalled on the next round.
    for (;;) {
      bool left = false;
      for (auto& q : queues_) {
        std::lock_guard lock(q->poolMu);
        for (const auto& t : q->threads) {
          if (t->done.load()) continue;
          left = true;
          pthread_kill(t->thread.native_handle(), wakeSignal_);
        }
      }
      if (!left) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& q : queues_) {
      std::lock_guard lock(q->poolMu);
      for (const auto& t : q->threads) t->thread.join();
      q->threads.clear();
    }
  }
  // Closing a ring cancels the registrations still waiting for requests.
  for (auto& q : queues_) {
    if (q->ringMade) io_uring_queue_exit(&q->ring);
    q->ringMade = false;
  }
}

const fuse_custom_io& RingSessionIo() {
  return kRingIo;
}

}  // namespace vlt::fuse
