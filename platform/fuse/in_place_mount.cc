// The in-place mount: the session, the worker threads and the request handlers. Each handler
// decodes its request, runs the operation of passthrough.cc and replies exactly once.
#include "platform/fuse/in_place_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "platform/fltmgr/credentials.h"
#include "platform/fuse/kernel_passthrough.h"
#include "platform/fuse/mount_guard.h"

namespace vlt::fuse {
namespace {

// When the pool grows and shrinks. A single reader serves callers best here: the kernel wakes
// waiting readers in turn, and where waking a thread on another CPU is costly, every extra
// reader makes a caller wait longer (bench_fuse_mount: several times slower with a pool of
// readers than with one). Whether requests queue up cannot be told apart from a caller that
// is merely quick (its next request is often there before the reader is back), so the pool
// grows only when a request has kept every worker busy for a while (it may be waiting on a slow
// disk), so that the requests behind it are not held up; a reader leaves after the mount was
// quiet for a while, since starting and ending threads is itself costly.
constexpr auto kLongRequest = std::chrono::milliseconds(10);
constexpr auto kQuiet = std::chrono::milliseconds(100);

// Requests the device carries whatever the transport.
constexpr uint32_t kOpForget = 2;
constexpr uint32_t kOpInterrupt = 36;
constexpr uint32_t kOpBatchForget = 42;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The signal that wakes a worker blocked on the device when its mount stops.
int WakeSignal() {
  return SIGRTMIN + 4;
}

void IgnoreWake(int) {}

// Tests' stand-in for a system that gives no more threads.
std::mutex threadCheckMu;
std::function<bool()> threadCheck;  // guarded by threadCheckMu

bool MayStartThread() {
  std::lock_guard lock(threadCheckMu);
  return !threadCheck || threadCheck();
}

void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_handler = IgnoreWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read must return
    sigaction(WakeSignal(), &sa, nullptr);
  });
}

PassthroughFs& Fs(fuse_req_t req) {
  return static_cast<InPlaceMount*>(fuse_req_userdata(req))->fs();
}

bool Passthrough(fuse_req_t req) {
  return static_cast<InPlaceMount*>(fuse_req_userdata(req))->passthrough();
}

// Gives the serving thread the file-system credentials of the request's caller.
int RunAsCaller(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  FsCredentials creds;
  creds.uid = ctx->uid;
  creds.gid = ctx->gid;
  // Root's rights do not depend on its groups (the host's are taken, so that a root caller
  // needs no switch at all); everybody else's may.
  if (ctx->uid == 0) {
    creds.groups = HostFsCredentials().groups;
  } else {
    std::vector<gid_t> groups(32);
    int n = fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    if (n > static_cast<int>(groups.size())) {
      groups.resize(static_cast<size_t>(n));
      n = fuse_req_getgroups(req, n, groups.data());
    }
    // A caller gone meanwhile has no groups left to grant anything.
    for (int i = 0; i < n && i < static_cast<int>(groups.size()); ++i)
      creds.groups.push_back(groups[static_cast<size_t>(i)]);
  }
  return SetThreadFsCredentials(creds);
}

// Gives the serving thread the host's own file-system credentials, for the requests that change
// an open file's data. The kernel has already cleared set-id bits and capabilities with the
// writer's rights before it sends them (as on the passthrough path, whose writes below run with
// the host's credentials too), so the file system below must not decide that again with the
// credentials of whichever caller the thread served last.
void RunAsHost() {
  ResetThreadFsCredentials();
}

Caller CallerOf(fuse_req_t req) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  Caller c;
  c.pid = static_cast<uint32_t>(ctx->pid);
  c.uid = ctx->uid;
  c.gid = ctx->gid;
  return c;
}

void ReplyEntry(fuse_req_t req, int err, const fuse_entry_param& e) {
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_entry(req, &e);
  }
}

// ---- Handlers --------------------------------------------------------------------------------

void OnInit(void* userdata, fuse_conn_info* conn) {
  const Tuning& t = static_cast<InPlaceMount*>(userdata)->fs().tuning();
  auto want = [conn](unsigned cap, bool on) {
    if (on && (conn->capable & cap)) {
      conn->want |= cap;
    } else {
      conn->want &= ~cap;
    }
  };
  want(FUSE_CAP_WRITEBACK_CACHE, t.writebackCache);
  want(FUSE_CAP_SPLICE_READ, t.spliceRead);
  want(FUSE_CAP_SPLICE_WRITE, t.spliceWrite);
  want(FUSE_CAP_SPLICE_MOVE, false);
  want(FUSE_CAP_PARALLEL_DIROPS, true);
  want(FUSE_CAP_ASYNC_READ, true);
  want(FUSE_CAP_AUTO_INVAL_DATA, true);
  // The kernel clears set-id bits on writes and truncation for the writing process; the worker
  // that passes a cached write on may run with another caller's credentials.
  want(FUSE_CAP_HANDLE_KILLPRIV, false);
  // The kernel applies the caller's umask before a create reaches us.
  want(FUSE_CAP_DONT_MASK, false);
  want(FUSE_CAP_POSIX_LOCKS, false);
  want(FUSE_CAP_FLOCK_LOCKS, false);
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e{};
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Lookup(parent, name, &e);
  ReplyEntry(req, err, e);
}

void OnForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Fs(req).Forget(ino, nlookup);
  fuse_reply_none(req);
}

void OnForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  PassthroughFs& fs = Fs(req);
  for (size_t i = 0; i < count; ++i) fs.Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OnGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  struct stat st;
  int err = Fs(req).GetAttr(ino, fi, &st);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_attr(req, &st, Fs(req).tuning().attrTimeout);
  }
}

void OnSetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  struct stat st;
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).SetAttr(ino, *attr, valid, fi, &st);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_attr(req, &st, Fs(req).tuning().attrTimeout);
  }
}

void OnReadLink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int err = Fs(req).ReadLink(ino, &target);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_readlink(req, target.c_str());
  }
}

void OnMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  fuse_entry_param e{};
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).MakeNode(parent, name, mode, rdev, nullptr, &e);
  ReplyEntry(req, err, e);
}

void OnMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  fuse_entry_param e{};
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).MakeNode(parent, name, S_IFDIR | mode, 0, nullptr, &e);
  ReplyEntry(req, err, e);
}

void OnSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  fuse_entry_param e{};
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).MakeNode(parent, name, S_IFLNK | 0777, 0, link, &e);
  ReplyEntry(req, err, e);
}

void OnLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  fuse_entry_param e{};
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Link(ino, newParent, newName, &e);
  ReplyEntry(req, err, e);
}

void OnUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Unlink(CallerOf(req), parent, name);
  fuse_reply_err(req, err);
}

void OnRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Rmdir(parent, name);
  fuse_reply_err(req, err);
}

void OnRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned flags) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Rename(CallerOf(req), parent, name, newParent, newName, flags);
  fuse_reply_err(req, err);
}

// Ends an open file whose reply did not arrive: nobody will release it.
void AbandonOpen(fuse_req_t req, fuse_ino_t ino, const fuse_file_info* fi) {
  Fs(req).Release(fi);
  if (Passthrough(req)) Fs(req).EndOpen(ino);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Open(ino, fi);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  const int backing = Passthrough(req) ? Fs(req).BackingFor(ino, static_cast<int>(fi->fh)) : 0;
  int sent = backing > 0 ? ReplyOpen(req, fi, backing) : fuse_reply_open(req, fi);
  if (sent == -ENOENT) AbandonOpen(req, ino, fi);
}

void OnCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  fuse_entry_param e{};
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).Create(parent, name, mode, fi, &e);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  const int backing = Passthrough(req) ? Fs(req).BackingFor(e.ino, static_cast<int>(fi->fh)) : 0;
  int sent = backing > 0 ? ReplyCreate(req, &e, fi, backing) : fuse_reply_create(req, &e, fi);
  if (sent == -ENOENT) {
    AbandonOpen(req, e.ino, fi);
    Fs(req).Forget(e.ino, 1);
  }
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = static_cast<int>(fi->fh);
  buffer.buf[0].pos = offset;
  fuse_reply_data(req, &buffer, static_cast<fuse_buf_copy_flags>(0));
}

void OnWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
  size_t written = 0;
  RunAsHost();
  int err = Fs(req).Write(fi, in, offset, &written);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_write(req, written);
  }
}

void OnRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Fs(req).Release(fi);
  if (Passthrough(req)) Fs(req).EndOpen(ino);
  fuse_reply_err(req, 0);
}

void OnFsync(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
  fuse_reply_err(req, Fs(req).Fsync(fi, dataOnly != 0));
}

void OnFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                 fuse_file_info* fi) {
  RunAsHost();
  fuse_reply_err(req, Fs(req).Fallocate(fi, mode, offset, length));
}

void OnLseek(fuse_req_t req, fuse_ino_t, off_t offset, int whence, fuse_file_info* fi) {
  off_t result = 0;
  int err = Fs(req).Lseek(fi, offset, whence, &result);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_lseek(req, result);
  }
}

void OnCopyFileRange(fuse_req_t req, fuse_ino_t, off_t inOffset, fuse_file_info* in, fuse_ino_t,
                     off_t outOffset, fuse_file_info* out, size_t length, int flags) {
  size_t copied = 0;
  RunAsHost();
  int err = Fs(req).CopyFileRange(in, inOffset, out, outOffset, length, flags, &copied);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_write(req, copied);
  }
}

void OnOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).OpenDir(ino, fi);
  if (err) {
    fuse_reply_err(req, err);
  } else if (fuse_reply_open(req, fi) == -ENOENT) {
    Fs(req).ReleaseDir(fi);
  }
}

void ReadDirEither(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                   bool plus) {
  thread_local std::vector<char> buffer;
  int err = plus ? RunAsCaller(req) : 0;
  if (!err) err = Fs(req).ReadDir(req, ino, size, offset, fi, plus, &buffer);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_buf(req, buffer.data(), buffer.size());
  }
}

void OnReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  ReadDirEither(req, ino, size, offset, fi, false);
}

void OnReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  ReadDirEither(req, ino, size, offset, fi, true);
}

void OnReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Fs(req).ReleaseDir(fi);
  fuse_reply_err(req, 0);
}

void OnFsyncDir(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
  fuse_reply_err(req, Fs(req).FsyncDir(fi, dataOnly != 0));
}

void OnStatFs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  int err = Fs(req).StatFs(ino, &st);
  if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_statfs(req, &st);
  }
}

void OnGetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  std::string value;
  size_t needed = 0;
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).GetXattr(ino, name, size, &value, &needed);
  if (err) {
    fuse_reply_err(req, err);
  } else if (size == 0) {
    fuse_reply_xattr(req, needed);
  } else {
    fuse_reply_buf(req, value.data(), value.size());
  }
}

void OnListXattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  std::string list;
  size_t needed = 0;
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).ListXattr(ino, size, &list, &needed);
  if (err) {
    fuse_reply_err(req, err);
  } else if (size == 0) {
    fuse_reply_xattr(req, needed);
  } else {
    fuse_reply_buf(req, list.data(), list.size());
  }
}

void OnSetXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).SetXattr(ino, name, value, size, flags);
  fuse_reply_err(req, err);
}

void OnRemoveXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  int err = RunAsCaller(req);
  if (!err) err = Fs(req).RemoveXattr(ino, name);
  fuse_reply_err(req, err);
}

fuse_lowlevel_ops MakeOps() {
  fuse_lowlevel_ops ops = {};
  ops.init = OnInit;
  ops.lookup = OnLookup;
  ops.forget = OnForget;
  ops.forget_multi = OnForgetMulti;
  ops.getattr = OnGetAttr;
  ops.setattr = OnSetAttr;
  ops.readlink = OnReadLink;
  ops.mknod = OnMknod;
  ops.mkdir = OnMkdir;
  ops.symlink = OnSymlink;
  ops.link = OnLink;
  ops.unlink = OnUnlink;
  ops.rmdir = OnRmdir;
  ops.rename = OnRename;
  ops.open = OnOpen;
  ops.create = OnCreate;
  ops.read = OnRead;
  ops.write_buf = OnWriteBuf;
  ops.release = OnRelease;
  ops.fsync = OnFsync;
  ops.fallocate = OnFallocate;
  ops.lseek = OnLseek;
  ops.copy_file_range = OnCopyFileRange;
  ops.opendir = OnOpenDir;
  ops.readdir = OnReadDir;
  ops.readdirplus = OnReadDirPlus;
  ops.releasedir = OnReleaseDir;
  ops.fsyncdir = OnFsyncDir;
  ops.statfs = OnStatFs;
  ops.getxattr = OnGetXattr;
  ops.listxattr = OnListXattr;
  ops.setxattr = OnSetXattr;
  ops.removexattr = OnRemoveXattr;
  // No flush: with nothing to do at close, the kernel stops sending it after the first ENOSYS.
  return ops;
}

const fuse_lowlevel_ops kOps = MakeOps();

// Mounts the device fd over mountPoint: our type and source, every caller allowed and checked by
// the kernel against the real modes, and the set-id, device and exec rules of the file system
// below, so that programs there behave as they did before. Returns 0 or an errno value.
int MountDevice(int fd, int rootFd, const std::string& mountPoint, uint64_t replaces) {
  struct stat root;
  if (fstat(rootFd, &root) != 0) return errno;
  char data[160];
  snprintf(data, sizeof data,
           "fd=%d,rootmode=%o,user_id=%u,group_id=%u,default_permissions,allow_other", fd,
           root.st_mode & S_IFMT, geteuid(), getegid());
  unsigned long flags = 0;
  struct statvfs below;
  if (fstatvfs(rootFd, &below) == 0) {
    if (below.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (below.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (below.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  }
  if (replaces) return MountReplacing(fd, mountPoint, replaces, root.st_mode & S_IFMT, flags);
  return mount(OwnMountSource().c_str(), mountPoint.c_str(), kMountType, flags, data) == 0 ? 0
                                                                                           : errno;
}

}  // namespace

InPlaceMount::InPlaceMount(const Options& options) : options_(options) {}

int InPlaceMount::Mount(const Options& options, std::unique_ptr<InPlaceMount>* mount) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  std::unique_ptr<InPlaceMount> m(new InPlaceMount(options));
  // The kernel's spelling of the path, as the mount table will show it.
  // A dead mount to replace is never walked into (its requests wait): its path is the kernel's
  // spelling already.
  char real[PATH_MAX];
  if (!options.replacesDeadMount && !realpath(options.mountPoint.c_str(), real)) {
    int err = errno;
    log("cannot mount over " + options.mountPoint + ": " + strerror(err));
    return err;
  }
  if (!options.replacesDeadMount) m->options_.mountPoint = real;
  m->fs_ = std::make_unique<PassthroughFs>(options.rootFd, options.volume, options.tuning);
  InPlaceMount* raw = m.get();
  m->fs_->invalidate = [raw](fuse_ino_t ino) {
    fuse_lowlevel_notify_inval_inode(raw->session_, ino, -1, 0);
  };

  // The mount is made here rather than by libfuse, so that this host alone decides when it
  // goes (libfuse would unmount by path, whatever is mounted there by then).
  const char* argv[] = {kMountSubtype};
  fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
  m->session_ = fuse_session_new(&args, &kOps, sizeof kOps, raw);
  fuse_opt_free_args(&args);
  if (!m->session_) {
    log("cannot start a FUSE session for " + m->options_.mountPoint);
    return EIO;
  }
  int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  int err = device < 0 ? errno
                       : MountDevice(device, options.rootFd, m->options_.mountPoint,
                                     options.replacesDeadMount);
  if (err) {
    log("cannot mount over " + m->options_.mountPoint + ": " + strerror(err));
    if (device >= 0) close(device);
    fuse_session_destroy(m->session_);
    m->session_ = nullptr;
    return err;
  }
  // The session is given one end of a socket pair in place of the device, so that its answer to
  // the kernel's first request can be completed on the way (kernel_passthrough.h); then the
  // device takes that end's place.
  int pair[2] = {-1, -1};
  err = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0 ? 0 : errno;
  const std::string sessionEnd = "/dev/fd/" + std::to_string(pair[0]);
  if (!err && fuse_session_mount(m->session_, sessionEnd.c_str()) != 0) err = EIO;
  // The ring's queues are made before the kernel is asked for it: a system that gives no
  // io_uring keeps /dev/fuse. libfuse cannot splice into a ring's buffers.
  const Tuning& t = options.tuning;
  if (RequestedTransport() == Transport::kRing && KernelOffersRing() && !t.spliceRead &&
      !t.spliceWrite) {
    std::string why;
    m->ring_ = FuseRing::Prepare(RingQueueCount(), &why);
    if (!m->ring_) log("the mount over " + m->options_.mountPoint + " uses /dev/fuse: " + why);
  }
  InitResult init;
  if (!err) {
    InitOffer offer;
    offer.passthrough = t.passthrough && !t.writebackCache;
    offer.ring = m->ring_ != nullptr;
    err = RelayInit(m->session_, device, pair[0], pair[1], offer, &init);
    m->passthrough_ = init.passthrough;
  }
  close(device);
  if (pair[1] >= 0) close(pair[1]);
  if (!err && init.ring) {
    // The session's replies are routed by its write hook from now on.
    err = -fuse_session_custom_io(m->session_, &RingSessionIo(), fuse_session_fd(m->session_));
    if (err) m->ring_->Decline(fuse_session_fd(m->session_));
  }
  if (err || !init.ring) m->ring_.reset();
  m->ringPayload_ = init.maxPayload;
  if (err) {
    // Without a session on the device, the mount goes again; the session closes its end. One
    // that replaced a dead mount stays, dead too, so the root never lies open.
    if (!options.replacesDeadMount)
      umount2(m->options_.mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    if (pair[0] >= 0 && fuse_session_fd(m->session_) != pair[0]) close(pair[0]);
    fuse_session_destroy(m->session_);
    m->session_ = nullptr;
    log("cannot serve the mount over " + m->options_.mountPoint + ": " + strerror(err));
    return err;
  }
  if (m->passthrough_) {
    const int fd = fuse_session_fd(m->session_);
    m->fs_->openBacking = [fd](int file) { return OpenBacking(fd, file); };
    m->fs_->closeBacking = [fd](int id) { CloseBacking(fd, id); };
  }
  std::vector<MountRecord> table = CurrentMounts();
  const MountRecord* top = TopMountAt(table, m->options_.mountPoint);
  if (top && top->type == kMountType && top->source == OwnMountSource()) {
    m->mountId_ = top->id;
    m->mountDevice_ = {top->major, top->minor};
    GuardMount(m->mountId_, m->options_.mountPoint, fuse_session_fd(m->session_), options.rootFd);
  }

  if (!options.holdRequests) {
    if (int err = m->StartServing()) return err;  // the destructor unmounts
  }
  *mount = std::move(m);
  return 0;
}

int InPlaceMount::StartServing() {
  InstallWakeHandler();
  std::lock_guard lock(poolMu_);
  if (serving_ || stopping_.load()) return 0;
  // Nobody would answer the kernel without a first worker.
  if (!StartWorker()) return EAGAIN;
  serving_ = true;
  if (ring_) {
    ringServing_ = ring_->Start(session_, fuse_session_fd(session_), ringPayload_, WakeSignal(),
                                options_.log, MayStartThread) == 0;
  }
  try {
    if (!MayStartThread()) throw std::system_error(EAGAIN, std::generic_category());
    watchdog_ = std::thread(&InPlaceMount::Watch, this);
  } catch (const std::system_error& e) {
    // The mount is served all the same, by one worker that never gets help.
    if (options_.log)
      options_.log("the mount over " + options_.mountPoint +
                   " has no watchdog: cannot start a thread: " + e.code().message());
  }
  return 0;
}

void InPlaceMount::Watch() {
  std::unique_lock lock(poolMu_);
  while (!stopping_.load()) {
    watchdogWake_.wait_for(lock, kLongRequest);
    ReapWorkers(lock);
    if (stopping_.load() || waiting_.load() > 0) continue;
    // Every worker is busy: one that has been so for long holds up the requests behind it.
    const int64_t since = NowNs() - std::chrono::nanoseconds(kLongRequest).count();
    bool stuck = false;
    for (const auto& w : workers_) {
      const int64_t busy = w->busySince.load();
      if (!w->done && busy != 0 && busy < since) stuck = true;
    }
    const int most = options_.tuning.threads > 0 ? options_.tuning.threads : 1;
    if (stuck && live_ < most) StartWorker();
  }
}

bool InPlaceMount::StartWorker() {
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  try {
    if (!MayStartThread()) throw std::system_error(EAGAIN, std::generic_category());
    worker->thread = std::thread(&InPlaceMount::Serve, this, raw);
  } catch (const std::system_error& e) {
    // Out of threads, memory or mappings: the workers there are go on serving. Said once until
    // a thread starts again, since the watchdog tries again every round.
    if (!startFailed_ && options_.log)
      options_.log("cannot start another worker for the mount over " + options_.mountPoint + ": " +
                   e.code().message() + "; serving with " + std::to_string(live_));
    startFailed_ = true;
    return false;
  }
  startFailed_ = false;
  ++live_;
  workers_.push_back(std::move(worker));
  return true;
}

void InPlaceMount::ReapWorkers(std::unique_lock<std::mutex>& lock) {
  std::list<std::unique_ptr<Worker>> gone;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if ((*it)->done) gone.splice(gone.end(), workers_, it);
    it = next;
  }
  if (gone.empty()) return;
  // A worker marks itself done as its last step under the lock: it is about to end, and
  // joining it takes no longer than its return.
  lock.unlock();
  for (const auto& w : gone) w->thread.join();
  lock.lock();
}

bool InPlaceMount::Shrink() {
  std::lock_guard lock(poolMu_);
  if (live_ <= 1 || stopping_.load()) return false;
  --live_;
  return true;
}

void InPlaceMount::Serve(Worker* self) {
  // This thread's own umask (0: the kernel already applied the caller's) and signals: only the
  // wake signal reaches it.
  unshare(CLONE_FS);
  umask(0);
  sigset_t mask;
  sigfillset(&mask);
  sigdelset(&mask, WakeSignal());
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  fuse_buf buffer = {};
  bool retired = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    waiting_.fetch_add(1);
    const int64_t start = NowNs();
    int n = fuse_session_receive_buf(session_, &buffer);
    const int64_t waited = NowNs() - start;
    waiting_.fetch_sub(1);
    if (n == -EINTR) continue;
    if (n <= 0) break;  // 0: unmounted, or the session was told to end
    if (!(buffer.flags & FUSE_BUF_IS_FD) && buffer.mem && n >= 8) {
      uint32_t opcode;
      memcpy(&opcode, static_cast<const char*>(buffer.mem) + 4, sizeof opcode);
      if (opcode != kOpForget && opcode != kOpBatchForget && opcode != kOpInterrupt)
        deviceRequests_.fetch_add(1, std::memory_order_relaxed);
    }
    self->busySince.store(NowNs());
    fuse_session_process_buf(session_, &buffer);
    self->busySince.store(0);
    // After a quiet while, with another worker waiting for requests: one reader is enough.
    if (waited > std::chrono::nanoseconds(kQuiet).count() && waiting_.load() > 0 && Shrink()) {
      retired = true;
      break;
    }
  }
  free(buffer.mem);
  ResetThreadFsCredentials();
  if (!retired && !unmounting_.load() && !endReported_.exchange(true) && options_.log)
    options_.log("the mount over " + options_.mountPoint + " ended from outside");
  std::lock_guard lock(poolMu_);
  if (!retired) --live_;
  self->done = true;
}

void InPlaceMount::Unmount() {
  if (unmounted_ || !session_) return;
  unmounted_ = true;
  unmounting_.store(true);
  // Detach first, while the workers still serve whatever the kernel asks on the way.
  std::vector<MountRecord> table = CurrentMounts();
  const MountRecord* top = TopMountAt(table, options_.mountPoint);
  // Mount ids and device numbers are given out again once a mount is gone: a record is ours
  // only with our id, device, type and place.
  auto ours = [this](const MountRecord& r) {
    return mountId_ != 0 && r.id == mountId_ && r.major == mountDevice_.first &&
           r.minor == mountDevice_.second && r.type == kMountType &&
           r.mountPoint == options_.mountPoint;
  };
  if (top && ours(*top)) {
    if (umount2(options_.mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && options_.log)
      options_.log("cannot unmount " + options_.mountPoint + ": " + strerror(errno));
  } else {
    // Gone already (unmounted from outside), or covered by a later mount, which must stay:
    // closing the connection below ends ours.
    for (const MountRecord& r : table)
      if (ours(r) && options_.log)
        options_.log("the mount over " + options_.mountPoint +
                     " is covered by another mount; its connection is closed instead");
  }
  if (mountId_) UnguardMount(mountId_);

  {
    std::lock_guard lock(poolMu_);
    stopping_.store(true, std::memory_order_release);
  }
  watchdogWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  fuse_session_exit(session_);
  // A worker blocked on the device returns with EINTR when signalled; one that is between two
  // reads sees the session end before it blocks again, or is signalled on the next round.
  for (;;) {
    {
      std::lock_guard lock(poolMu_);
      bool left = false;
      for (const auto& w : workers_) {
        if (w->done) continue;
        left = true;
        pthread_kill(w->thread.native_handle(), WakeSignal());
      }
      if (!left) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(poolMu_);
    workers.swap(workers_);
  }
  for (const auto& w : workers) w->thread.join();
  if (ring_) ring_->Stop();
  // Closes the device: the kernel ends the connection, and with it a mount still busy.
  fuse_session_destroy(session_);
  session_ = nullptr;
  // The entries' buffers go only once the connection is closed.
  ring_.reset();
}

InPlaceMount::~InPlaceMount() {
  Unmount();
}

void SetThreadStartCheckForTesting(std::function<bool()> check) {
  std::lock_guard lock(threadCheckMu);
  threadCheck = std::move(check);
}

}  // namespace vlt::fuse
