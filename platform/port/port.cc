// Ports over SOCK_SEQPACKET local sockets.
#include "platform/port/port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/port/wire.h"

namespace vlt::port {
namespace {

// Large replies (the volume statistics) exceed the default socket buffer.
constexpr int kSocketBuffer = 4 << 20;

// Both ends call this on every connection socket. SO_SNDBUFFORCE can go past the system maximum
// but needs privilege; when it fails, SO_SNDBUF is tried, which the kernel caps. The result of
// that fallback is not checked.
void SetBuffers(int fd) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  // An empty path is how PortSocketPath rejects a name. The path must also leave room for the
  // terminating NUL, which the memset provides.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Receives one whole packet; false on end of connection or error. A packet longer than
// maxSize is read and dropped without being stored: *oversize is set and packet left empty.
bool ReceivePacket(int fd, std::string* packet, size_t maxSize = SIZE_MAX,
                   bool* oversize = nullptr) {
  if (oversize) *oversize = false;
  for (;;) {
    // MSG_PEEK with MSG_TRUNC returns the full length of the next packet without consuming it.
    // This lets the buffer be sized exactly, or lets an oversized packet be detected before any
    // memory is allocated for it.
    ssize_t n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (n > 0 && static_cast<size_t>(n) > maxSize) {
      char c;
      // Example: with maxSize 16 bytes past the header, a packet 17 bytes past it is discarded by
      // this one-byte read and reported as oversize rather than as a failure, so the connection
      // stays usable.
      ssize_t r = recv(fd, &c, 1, 0);  // a sequenced packet is consumed whole
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      packet->clear();
      if (oversize) *oversize = true;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-length packet and the end of the connection both read as 0: tell them apart by
      // consuming it.
      if (n == 0) {
        char c;
        // A zero-length read takes the empty packet off the queue. A poll with no timeout then
        // tells a hang-up, which also reads as 0, apart from a real empty packet.
        ssize_t r = recv(fd, &c, 0, 0);
        if (r == 0) {
          struct pollfd p = {fd, POLLIN, 0};
          if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) return false;
          packet->clear();
          return true;
        }
      }
      return false;
    }
    // Sized from the peek so that one recv takes the packet whole; the resize keeps only what
    // actually arrived.
    packet->assign(static_cast<size_t>(n), '\0');
    ssize_t r = recv(fd, packet->data(), packet->size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    packet->resize(static_cast<size_t>(r));
    return true;
  }
}

bool SendPacket(int fd, const std::string& packet) {
  for (;;) {
    // MSG_NOSIGNAL makes a peer that has gone away produce an error here instead of SIGPIPE. A
    // partial send counts as failure.
    ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(packet.size());
  }
}

// Four bytes, lowest first: 0x1234 becomes 34 12 00 00. PortClient::Connect rebuilds the value in
// the reverse order.
std::string StatusPacket(NTSTATUS s) {
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<char>((static_cast<uint32_t>(s) >> (8 * i)) & 0xFF);
  return p;
}

}  // namespace

std::string PortSocketPath(std::u16string_view name) {
  while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  if (name.empty() || name.find_first_of(u"/\\") != std::u16string_view::npos ||
      name.find(u'\0') != std::u16string_view::npos ||
      name.find_first_not_of(u'.') == std::u16string_view::npos)
    return std::string();
  return VaultineRoot() + "/run/ports/" + Utf16ToUtf8(name);
}

// ---------------------------------------------------------------------------------------------
// Server

PortLimits DefaultPortLimits(int maxConnections) {
  PortLimits l;
  l.maxConnections = maxConnections;
  // Examples: 256 gives 16 per user and a reserve of 16; 8 gives 8/16 = 0, raised to 1 for each; 3
  // gives 3 per user and no reserve.
  if (maxConnections >= 8) {
    l.perUserConnections = maxConnections / 16 > 0 ? maxConnections / 16 : 1;
    l.adminReserve = l.perUserConnections;
  } else {
    l.perUserConnections = maxConnections;
    l.adminReserve = 0;
  }
  return l;
}

// Conn entries are created by AcceptLoop and marked done by their own Serve thread. They are then
// joined and removed either by ReapFinished or by Close, whichever takes them out of conns under
// mu.
struct PortServer::Impl {
  std::string path;
  ServerCallbacks callbacks;
  PortLimits limits;
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};  // a pipe that wakes the accept thread on Close
  std::thread acceptThread;

  struct Conn {
    int fd = -1;
    uint32_t uid = 0;
    std::thread thread;
    bool done = false;  // the thread has finished; guarded by mu
  };
  mutable std::mutex mu;  // guards conns, nextId, closing
  std::map<ConnectionId, std::unique_ptr<Conn>> conns;
  // Ids start at 1 and are never reused within one server.
  ConnectionId nextId = 1;
  bool closing = false;

  void AcceptLoop();
  void Serve(ConnectionId id, int fd, uint32_t uid);
  void ReapFinished();
  // Whether uid may open one more connection. REQUIRES: mu held.
  bool MayConnect(uint32_t uid) const;
};

bool PortServer::Impl::MayConnect(uint32_t uid) const {
  // Finished connections that have not been reaped are still counted; AcceptLoop reaps just before
  // calling this. Example with 6 total, 2 per user and a reserve of 2: users together get at most
  // 4, and an administrator may add connections until all 6 are in use.
  int total = 0, users = 0, sameUid = 0;
  for (const auto& [id, conn] : conns) {
    ++total;
    if (conn->uid != 0) ++users;
    if (conn->uid == uid) ++sameUid;
  }
  if (total >= limits.maxConnections) return false;
  if (uid == 0) return true;
  return sameUid < limits.perUserConnections && users < limits.maxConnections - limits.adminReserve;
}

void PortServer::Impl::ReapFinished() {
  // Finished entries are moved out under mu and joined after it is released, so the wait for a
  // thread never blocks other users of mu.
  std::vector<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second->done) {
        finished.push_back(std::move(it->second));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void PortServer::Impl::AcceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any event on the wake pipe ends the loop, even when a connection is also pending.
    if (n < 0 || p[1].revents) return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried on the next poll.
    if (fd < 0) continue;
    ReapFinished();
    SetBuffers(fd);
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    // When the peer's credentials cannot be read, the connection is treated as uid 65534, which is
    // never the administrator uid 0.
    uint32_t uid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.uid : 65534;
    // mu stays held from the closing check until the new Conn and its thread are in conns. Close
    // therefore either sees this connection or makes it be dropped here, never neither.
    std::lock_guard<std::mutex> lock(mu);
    if (closing) {
      close(fd);
      return;
    }
    if (!MayConnect(uid)) {
      // The refused client receives this status in place of the greeting packet, and
      // PortClient::Connect returns it.
      SendPacket(fd, StatusPacket(static_cast<NTSTATUS>(0xC0000246)));  // connection count limit
      close(fd);
      continue;
    }
    ConnectionId id = nextId++;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->uid = uid;
    Conn* raw = c.get();
    conns[id] = std::move(c);
    // The thread member is assigned while mu is held. Serve, ReapFinished and Close all take mu
    // before touching the entry, so none of them can move or join a Conn whose thread is not set
    // yet.
    raw->thread = std::thread(&Impl::Serve, this, id, fd, uid);
  }
}

void PortServer::Impl::Serve(ConnectionId id, int fd, uint32_t uid) {
  NTSTATUS st = callbacks.connect ? callbacks.connect(id, uid) : STATUS_SUCCESS;
  bool accepted = NT_SUCCESS(st);
  // The first packet on every connection is the connect callback's status. Only an accepted
  // connection goes on to serve messages.
  if (SendPacket(fd, StatusPacket(st)) && accepted) {
    const bool administrator = uid == 0;
    // Example: with a userInput of 16, a non-administrator's packet may be kRequestHeader + 16
    // bytes; one more byte makes it oversize.
    const size_t maxPacket =
        administrator ? SIZE_MAX : kRequestHeader + static_cast<size_t>(limits.userInput);
    std::string packet, out;
    bool oversize = false;
    while (ReceivePacket(fd, &packet, maxPacket, &oversize)) {
      Request req;
      NTSTATUS s = oversize ? STATUS_ACCESS_DENIED : ParseRequest(packet, &req);
      // Checked before out is sized, so an oversized reply request from a user allocates nothing.
      if (NT_SUCCESS(s) && !administrator && req.replyBufferLength > limits.userReplyBuffer)
        s = STATUS_ACCESS_DENIED;
      std::string reply;
      if (!NT_SUCCESS(s)) {
        reply = BuildReply(s, nullptr, 0);
      } else {
        // out is reused across messages and zero-filled each time, so bytes the callback did not
        // write are zero.
        out.assign(req.replyBufferLength, '\0');
        uint32_t returned = 0;
        s = callbacks.message
                ? callbacks.message(id, uid, req.input.data(),
                                    static_cast<uint32_t>(req.input.size()), req.hasInput,
                                    out.data(), req.replyBufferLength, &returned)
                : STATUS_NOT_SUPPORTED;
        // Clamped so that a callback that reports too many bytes cannot make BuildReply read past
        // out.
        if (returned > req.replyBufferLength) returned = req.replyBufferLength;
        reply = BuildReply(s, out.data(), returned);
      }
      if (!SendPacket(fd, reply)) break;
    }
  }
  // Only accepted connections get a disconnect, so every successful connect callback is paired
  // with exactly one disconnect.
  if (accepted && callbacks.disconnect) callbacks.disconnect(id);
  std::lock_guard<std::mutex> lock(mu);
  auto it = conns.find(id);
  if (it != conns.end()) {
    // Setting fd to -1 under mu stops Close and CloseConnection from shutting down a descriptor
    // number the process may already have reused. done lets ReapFinished collect the entry.
    close(it->second->fd);
    it->second->fd = -1;
    it->second->done = true;
  }
}

PortServer::PortServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortServer::~PortServer() {
  Close();
}

NTSTATUS PortServer::Create(std::u16string_view name, ServerCallbacks callbacks, int maxConnections,
                            std::unique_ptr<PortServer>* server) {
  return Create(name, std::move(callbacks), DefaultPortLimits(maxConnections), server);
}

NTSTATUS PortServer::Create(std::u16string_view name, ServerCallbacks callbacks,
                            const PortLimits& limits, std::unique_ptr<PortServer>* server) {
  auto impl = std::make_unique<Impl>();
  impl->path = PortSocketPath(name);
  sockaddr_un addr;
  if (!MakeAddress(impl->path, &addr)) return STATUS_OBJECT_NAME_INVALID;
  // The path always holds a '/', because PortSocketPath builds it below VaultineRoot()/run/ports.
  size_t slash = impl->path.find_last_of('/');
  // Any failure to make the folder is reported as access denied.
  if (MakeDirs(impl->path.substr(0, slash), 0755)) return STATUS_ACCESS_DENIED;
  // A live server keeps its name; a socket file nobody serves is stale.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    // connect succeeds only when a process is listening on the socket. A leftover file with no
    // listener fails, and it is removed below.
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    if (live) return STATUS_OBJECT_NAME_COLLISION;
  }
  // The old file must be removed first, or bind fails on the existing path.
  unlink(impl->path.c_str());
  impl->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  if (bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(impl->path.c_str(), 0666) != 0 || listen(impl->listenFd, 64) != 0 ||
      pipe2(impl->wakeFd, O_CLOEXEC) != 0) {
    // errno here is from whichever of bind, chmod, listen or pipe2 failed first.
    NTSTATUS st = errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
    close(impl->listenFd);
    unlink(impl->path.c_str());
    return st;
  }
  impl->callbacks = std::move(callbacks);
  impl->limits = limits;
  Impl* raw = impl.get();
  impl->acceptThread = std::thread(&Impl::AcceptLoop, raw);
  // new is used because the constructor is private.
  server->reset(new PortServer(std::move(impl)));
  return STATUS_SUCCESS;
}

void PortServer::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // The closing flag makes a second call, such as the destructor's after an explicit Close,
    // return at once.
    if (m.closing) return;
    m.closing = true;
  }
  char c = 1;
  (void)!write(m.wakeFd[1], &c, 1);
  m.acceptThread.join();
  close(m.listenFd);
  close(m.wakeFd[0]);
  close(m.wakeFd[1]);
  unlink(m.path.c_str());
  {
    std::lock_guard<std::mutex> lock(m.mu);
    for (auto& [id, conn] : m.conns)
      if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
  }
  // Threads end after their disconnect callbacks; no new ones start while closing.
  for (;;) {
    std::unique_ptr<Impl::Conn> conn;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      if (m.conns.empty()) break;
      // Each entry is taken out under mu and joined outside it, because Serve locks mu as its last
      // step and would otherwise never finish.
      conn = std::move(m.conns.begin()->second);
      m.conns.erase(m.conns.begin());
    }
    conn->thread.join();
  }
}

void PortServer::CloseConnection(ConnectionId id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->conns.find(id);
  // shutdown leaves closing the descriptor to the connection's thread, which sees the end of the
  // connection and then runs the disconnect callback.
  if (it != impl_->conns.end() && it->second->fd >= 0) shutdown(it->second->fd, SHUT_RDWR);
}

int PortServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  int n = 0;
  // Entries that are done but not yet reaped are not counted.
  for (const auto& [id, conn] : impl_->conns) n += conn->done ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Client

struct PortClient::State {
  std::mutex mu;  // serializes sends; guards fd
  int fd = -1;
};

PortClient::PortClient(int fd) : state_(std::make_unique<State>()) {
  state_->fd = fd;
}

PortClient::~PortClient() {
  Disconnect();
}

NTSTATUS PortClient::Connect(std::u16string_view name, std::unique_ptr<PortClient>* client) {
  std::string path = PortSocketPath(name);
  sockaddr_un addr;
  if (!MakeAddress(path, &addr)) return STATUS_OBJECT_NAME_INVALID;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    NTSTATUS st = errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND;
    close(fd);
    return st;
  }
  SetBuffers(fd);
  std::string hello;
  // The server's first packet must be exactly the four-byte status; anything else means the
  // connection failed.
  if (!ReceivePacket(fd, &hello) || hello.size() != 4) {
    close(fd);
    return STATUS_PORT_DISCONNECTED;
  }
  uint32_t st = 0;
  // Rebuilds the status from the little-endian bytes written by StatusPacket.
  for (int i = 3; i >= 0; --i) st = (st << 8) | static_cast<unsigned char>(hello[i]);
  if (!NT_SUCCESS(static_cast<NTSTATUS>(st))) {
    close(fd);
    return static_cast<NTSTATUS>(st);
  }
  client->reset(new PortClient(fd));
  return STATUS_SUCCESS;
}

NTSTATUS PortClient::SendRaw(const std::string& packet, std::string* reply) {
  // The lock is held across both the send and the receive, so with several threads each reply is
  // paired with the request that caused it.
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->fd < 0) return STATUS_PORT_DISCONNECTED;
  if (!SendPacket(state_->fd, packet) || !ReceivePacket(state_->fd, reply))
    return STATUS_PORT_DISCONNECTED;
  return STATUS_SUCCESS;
}

NTSTATUS PortClient::Send(const void* input, uint32_t inputLength, bool hasInput, void* output,
                          uint32_t outLength, uint32_t* returned) {
  if (returned) *returned = 0;
  // Checked on the client side before anything is built; SendRaw bypasses these bounds.
  if (inputLength > kMaxInput || outLength > kMaxReplyBuffer) return STATUS_INVALID_PARAMETER;
  std::string raw;
  NTSTATUS st = SendRaw(BuildRequest(outLength, input, inputLength, hasInput), &raw);
  if (!NT_SUCCESS(st)) return st;
  Reply reply;
  // A reply that cannot be parsed, or that is longer than the caller's buffer, is treated as a
  // lost connection rather than copied.
  if (!ParseReply(raw, &reply) || reply.data.size() > outLength) return STATUS_PORT_DISCONNECTED;
  if (!reply.data.empty()) std::memcpy(output, reply.data.data(), reply.data.size());
  if (returned) *returned = static_cast<uint32_t>(reply.data.size());
  // The server's status is returned as is, even when reply data was copied along with it.
  return reply.status;
}

void PortClient::Disconnect() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Once fd is -1, SendRaw reports STATUS_PORT_DISCONNECTED. The destructor calls this too, so an
  // explicit Disconnect followed by destruction closes the descriptor only once.
  if (state_->fd >= 0) {
    close(state_->fd);
    state_->fd = -1;
  }
}

}  // namespace vlt::port
