// Kernel passthrough of file data: the kernel reads and writes an open file of the mount straight
// from a file below it (a "backing file" the host registers on the connection), so that data never
// travels through the host. libfuse 3.14 knows nothing of it, so the pieces it lacks are here:
//
// - RelayInit negotiates it (and the io_uring transport, fuse_ring.h). The connection's first
//   request (INIT) is read from the device here and handed to the session through a socket, the
//   session's reply comes back the same way and is completed with the flags before it goes to
//   the device; then the device takes
//   the socket's place under the session's descriptor number, and the session serves the device
//   from then on without knowing.
// - OpenBacking / CloseBacking register and drop a backing file (the device's ioctls).
// - ReplyOpen / ReplyCreate answer an open or create with a backing id.
//
// The kernel keeps one backing file per inode: every open file of an inode must use the same id
// while any is open, and an inode's files are either all passthrough or none (PassthroughFs
// keeps that rule, passthrough.h).
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <stddef.h>

namespace vlt::fuse {

// What the connection's INIT reply asks for beyond what libfuse knows, and what it got.
struct InitOffer {
  bool passthrough = false;  // file data passthrough (the host may register backing files)
  bool ring = false;         // requests through io_uring (fuse_ring.h)
};
struct InitResult {
  bool passthrough = false;
  bool ring = false;
  // The largest request or reply body the connection may carry (the ring's payload buffers
  // must hold it).
  size_t maxPayload = 0;
};

// Serves the connection's INIT: reads it from device (a /dev/fuse descriptor of a mount that has
// not been answered yet), passes it to session through relayEnd (the other end of the socket
// pair whose end sessionEnd the session was given as its device), sends the session's reply to
// device with what offer asks for where the kernel offers it, and finally puts the device under
// sessionEnd's number. Returns 0 or an errno value; on failure the mount is unusable and must go.
// REQUIRES: no worker serves the session yet.
[[nodiscard]] int RelayInit(fuse_session* session, int device, int sessionEnd, int relayEnd,
                            const InitOffer& offer, InitResult* result);

// Registers the regular file open as fd as a backing file of the connection on device. Returns
// its id (> 0) or -errno. REQUIRES: CAP_SYS_ADMIN, passthrough negotiated.
int OpenBacking(int device, int fd);
void CloseBacking(int device, int id);

// Replies to an open (fi->fh and the flags of fi) or a create (e and fi) so that the kernel
// serves the file's data from the backing file backingId. Return as fuse_reply_open/_create
// (-ENOENT: the request was interrupted, nobody will release the file).
int ReplyOpen(fuse_req_t req, const fuse_file_info* fi, int backingId);
int ReplyCreate(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info* fi, int backingId);

}  // namespace vlt::fuse
