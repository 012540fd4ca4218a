// The kernel's FUSE protocol where libfuse 3.14 does not reach: the passthrough flag of INIT, the
// backing-file ioctls of the device, and open and create replies that carry a backing id.
#include "platform/fuse/kernel_passthrough.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/fuse/fuse_wire.h"

namespace vlt::fuse {
namespace {

using wire::InHeader;
using wire::OutHeader;

// ---- Wire layout (little-endian host order, as the kernel speaks it) ---------------------------

constexpr uint32_t kOpInit = 26;
constexpr uint32_t kInitExt = 1u << 30;          // flags: flags2 is valid
constexpr uint32_t kPassthroughFlag2 = 1u << 5;  // flags2: file data passthrough
constexpr uint32_t kRingFlag2 = 1u << 9;         // flags2: requests through io_uring
constexpr uint32_t kMaxPagesFlag = 1u << 22;     // flags: max_pages is valid
// What the kernel assumes without max_pages, and the least it sizes a ring's payload for.
constexpr size_t kDefaultMaxPages = 32;
constexpr size_t kMinReadBuffer = 8192;
constexpr uint32_t kOpenPassthrough = 1u << 7;  // open_flags: serve data from the backing file
constexpr uint32_t kOpenNonSeekable = 1u << 2;
constexpr uint32_t kOpenNoFlush = 1u << 5;
// Files of the mount stack one level above the file system below.
constexpr uint32_t kStackDepth = 1;

// The start of the INIT request body after the header; it is read only when the request is long
// enough to hold it, and flags2 counts only when flags carries kInitExt.
struct InitIn {
  uint32_t major, minor, maxReadahead, flags, flags2;
};

// The session's INIT reply body, copied out, given the extra flags, and copied back in place; the
// static_assert keeps the memcpy sizes matched to the wire.
struct InitOut {
  uint32_t major, minor, maxReadahead, flags;
  uint16_t maxBackground, congestionThreshold;
  uint32_t maxWrite, timeGran;
  uint16_t maxPages, mapAlignment;
  uint32_t flags2, maxStackDepth;
  uint32_t unused[6];
};
static_assert(sizeof(InitOut) == 64);

struct Attr {
  uint64_t ino, size, blocks, atime, mtime, ctime;
  uint32_t atimensec, mtimensec, ctimensec, mode, nlink, uid, gid, rdev, blksize, flags;
};
static_assert(sizeof(Attr) == 88);

struct EntryOut {
  uint64_t nodeid, generation, entryValid, attrValid;
  uint32_t entryValidNsec, attrValidNsec;
  Attr attr;
};
static_assert(sizeof(EntryOut) == 128);

// The open reply body with backingId in the slot that the kernel reads for passthrough.
struct OpenOut {
  uint64_t fh;
  uint32_t openFlags;
  int32_t backingId;
};
static_assert(sizeof(OpenOut) == 16);

// The argument of the backing-open ioctl; OpenBacking sets only fd and leaves flags and padding
// zero.
struct BackingMap {
  int32_t fd;
  uint32_t flags;
  uint64_t padding;
};

constexpr unsigned long kIocBackingOpen = _IOW(229, 1, BackingMap);
constexpr unsigned long kIocBackingClose = _IOW(229, 2, uint32_t);

// The device refuses reads into buffers smaller than the largest request it may send.
constexpr size_t kDeviceBuffer = (1u << 20) + 4096;

// Reads once and retries only on EINTR; a short read is not continued, so each call takes one
// message, and *n holds its length. Returns 0 or errno.
int ReadWhole(int fd, void* buffer, size_t size, ssize_t* n) {
  do {
    *n = read(fd, buffer, size);
  } while (*n < 0 && errno == EINTR);
  return *n < 0 ? errno : 0;
}

// A partial write counts as EIO instead of being continued, so a message is never sent split
// across writes.
int WriteWhole(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  return static_cast<size_t>(n) == size ? 0 : EIO;
}

// Seconds and nanoseconds of a cache timeout, as libfuse's own replies carry them.
void SplitTimeout(double t, uint64_t* sec, uint32_t* nsec) {
  if (!(t > 0)) {
    *sec = 0;
    *nsec = 0;
    return;
  }
  *sec = t >= static_cast<double>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(t);
  const double fraction = t - static_cast<double>(*sec);
  *nsec = fraction <= 0             ? 0
          : fraction >= 0.999999999 ? 999999999u
                                    : static_cast<uint32_t>(fraction * 1e9);
}

void FillAttr(const struct stat& st, Attr* a) {
  a->ino = st.st_ino;
  a->size = static_cast<uint64_t>(st.st_size);
  a->blocks = static_cast<uint64_t>(st.st_blocks);
  a->atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  a->mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  a->ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  a->atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  a->mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  a->ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  a->mode = st.st_mode;
  a->nlink = static_cast<uint32_t>(st.st_nlink);
  a->uid = st.st_uid;
  a->gid = st.st_gid;
  a->rdev = static_cast<uint32_t>(st.st_rdev);
  a->blksize = static_cast<uint32_t>(st.st_blksize);
  a->flags = 0;
}

// Only nonseekable and noflush are carried over from fi; the passthrough flag is always set.
OpenOut OpenReply(const fuse_file_info* fi, int backingId) {
  OpenOut out = {};
  out.fh = fi->fh;
  out.openFlags = kOpenPassthrough;
  if (fi->nonseekable) out.openFlags |= kOpenNonSeekable;
  if (fi->noflush) out.openFlags |= kOpenNoFlush;
  out.backingId = backingId;
  return out;
}

}  // namespace

// Order: read INIT from the device, write it to relayEnd, let the session read and answer it on
// sessionEnd, read the answer from relayEnd, add the flags, forward it to the device, then dup the
// device over sessionEnd.
int RelayInit(fuse_session* session, int device, int sessionEnd, int relayEnd,
              const InitOffer& offer, InitResult* result) {
  *result = InitResult{};
  // Sized kDeviceBuffer because the device refuses smaller reads.
  std::vector<char> request(kDeviceBuffer);
  ssize_t n = 0;
  if (int err = ReadWhole(device, request.data(), request.size(), &n)) return err;
  if (static_cast<size_t>(n) < sizeof(InHeader)) return EIO;
  InHeader header;
  memcpy(&header, request.data(), sizeof header);
  if (header.opcode != kOpInit) return EPROTO;
  uint32_t offered = 0;  // flags2 the kernel offers
  // A short INIT without the InitIn body leaves offered at 0, so nothing extra is granted.
  if (static_cast<size_t>(n) >= sizeof(InHeader) + sizeof(InitIn)) {
    InitIn init;
    memcpy(&init, request.data() + sizeof(InHeader), sizeof init);
    if (init.flags & kInitExt) offered = init.flags2;
  }

  // The session answers as it would on the device.
  if (int err = WriteWhole(relayEnd, request.data(), static_cast<size_t>(n))) return err;
  fuse_buf buffer = {};
  // The session reads from sessionEnd, which receives what was written to relayEnd. A return of 0
  // means no request arrived and maps to EIO; a negative return is -errno.
  int got = fuse_session_receive_buf(session, &buffer);
  if (got <= 0) {
    free(buffer.mem);
    return got < 0 ? -got : EIO;
  }
  // The session writes its reply to sessionEnd, and the reply arrives at relayEnd.
  fuse_session_process_buf(session, &buffer);
  free(buffer.mem);

  std::vector<char> reply(4096);
  if (int err = ReadWhole(relayEnd, reply.data(), reply.size(), &n)) return err;
  if (static_cast<size_t>(n) < sizeof(OutHeader)) return EIO;
  OutHeader out;
  memcpy(&out, reply.data(), sizeof out);
  InitResult granted;
  // An error reply or a short reply goes to the device unchanged, and granted stays empty.
  if (out.error == 0 && static_cast<size_t>(n) >= sizeof(OutHeader) + sizeof(InitOut)) {
    InitOut init;
    memcpy(&init, reply.data() + sizeof(OutHeader), sizeof init);
    // Granted only when the caller asks for it and the kernel offers it. maxStackDepth is set here
    // too.
    if (offer.passthrough && (offered & kPassthroughFlag2)) {
      init.flags |= kInitExt;
      init.flags2 |= kPassthroughFlag2;
      init.maxStackDepth = kStackDepth;
      granted.passthrough = true;
    }
    if (offer.ring && (offered & kRingFlag2)) {
      init.flags |= kInitExt;
      init.flags2 |= kRingFlag2;
      granted.ring = true;
    }
    // Example: a 4096-byte page without the max_pages flag gives 32 × 4096 = 131072; with maxWrite
    // 131072 the result is max(8192, 131072, 131072) = 131072. With max_pages 256 it becomes
    // 1048576.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages =
        (init.flags & kMaxPagesFlag) && init.maxPages ? init.maxPages : kDefaultMaxPages;
    granted.maxPayload =
        std::max({kMinReadBuffer, static_cast<size_t>(init.maxWrite), pages * page});
    memcpy(reply.data() + sizeof(OutHeader), &init, sizeof init);
  }
  // The reply is forwarded even when it is an error, so the kernel gets its INIT answer before
  // EPROTO is returned.
  if (int err = WriteWhole(device, reply.data(), static_cast<size_t>(n))) return err;
  if (out.error != 0) return EPROTO;
  // From here sessionEnd's number refers to the device, so the session serves the device; the
  // socket end it held is closed by dup3.
  if (dup3(device, sessionEnd, O_CLOEXEC) < 0) return errno;
  *result = granted;
  return 0;
}

// The ioctl returns the new id. A zero id is not valid and maps to -EIO, and a failure maps to
// -errno.
int OpenBacking(int device, int fd) {
  BackingMap map = {};
  map.fd = fd;
  int id = ioctl(device, kIocBackingOpen, &map);
  return id > 0 ? id : id == 0 ? -EIO : -errno;
}

// The id goes to the kernel as a uint32_t through a pointer, and the ioctl's result is ignored.
void CloseBacking(int device, int id) {
  uint32_t value = static_cast<uint32_t>(id);
  (void)ioctl(device, kIocBackingClose, &value);
}

int ReplyOpen(fuse_req_t req, const fuse_file_info* fi, int backingId) {
  const OpenOut out = OpenReply(fi, backingId);
  // The raw struct is sent as the reply body, so the kernel reads the backing id from it.
  return fuse_reply_buf(req, reinterpret_cast<const char*>(&out), sizeof out);
}

int ReplyCreate(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi,
                int backingId) {
  // The create reply is the entry followed directly by the open part; the static_assert rules out
  // padding between them.
  struct {
    EntryOut entry;
    OpenOut open;
  } out = {};
  static_assert(sizeof out == sizeof(EntryOut) + sizeof(OpenOut));
  out.entry.nodeid = e->ino;
  out.entry.generation = e->generation;
  SplitTimeout(e->entry_timeout, &out.entry.entryValid, &out.entry.entryValidNsec);
  SplitTimeout(e->attr_timeout, &out.entry.attrValid, &out.entry.attrValidNsec);
  FillAttr(e->attr, &out.entry.attr);
  out.open = OpenReply(fi, backingId);
  return fuse_reply_buf(req, reinterpret_cast<const char*>(&out), sizeof out);
}

}  // namespace vlt::fuse
