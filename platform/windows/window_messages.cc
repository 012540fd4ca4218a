// Window mailboxes: one SOCK_SEQPACKET socket per window, one packet each way per message.
//   request: uint32 msg, uint32 0, uint64 wParam, int64 lParam
//   reply:   uint32 status (0, or the error the sender gets), uint32 0, int64 result
#include "platform/windows/window_messages.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/base/machine.h"

namespace vlt {
namespace {

struct Request {
  uint32_t msg;
  uint32_t reserved;
  uint64_t wParam;
  int64_t lParam;
};
struct Reply {
  uint32_t status;
  uint32_t reserved;
  int64_t result;
};

constexpr HWND kMaxHandle = 0x7FFFFFFF;
constexpr int kRequestWaitMs = 5000;  // a sender that connects but sends nothing is dropped
constexpr int kCandidates = 4096;     // handle numbers tried before giving up

// errno as the Windows error code callers expect; the one conversion of this service.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
    case ECONNRESET:
    case EPIPE:
      return ERROR_INVALID_WINDOW_HANDLE;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string Folder() {
  return VaultineRoot() + "/run/windows";
}

// The folder of the window sockets, open to every user (sticky: nobody removes another user's
// socket).
int EnsureFolder() {
  std::string dir = Folder();
  if (int err = MakeDirs(dir, 0755)) return err;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if ((st.st_mode & 07777) != 01777 && st.st_uid == geteuid()) chmod(dir.c_str(), 01777);
  return 0;
}

bool SocketAddress(HWND window, sockaddr_un* addr) {
  std::string path = Folder() + "/" + std::to_string(window);
  if (path.size() >= sizeof addr->sun_path) return false;
  *addr = {};
  addr->sun_family = AF_UNIX;
  path.copy(addr->sun_path, path.size());
  return true;
}

// Waits until fd is readable; false on timeout (timeoutMs < 0: no limit).
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

// Whether a live window serves the socket at addr.
bool Answers(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: treat as taken
  bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
              errno != ECONNREFUSED;
  close(fd);
  return live;
}

// The lock file of the handle counter: a write lock on it serializes handing out handles
// machine-wide; its first four bytes are the next number to try.
class CounterLock {
 public:
  CounterLock() {
    std::string path = Folder() + "/next";
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd_ >= 0) fchmod(fd_, 0666);
    }
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
  }
  ~CounterLock() {
    if (fd_ >= 0) close(fd_);  // closing the description drops the lock
  }
  int error() const { return err_; }
  HWND Next() const {
    uint32_t n = 0;
    if (pread(fd_, &n, sizeof n, 0) != sizeof n || n == 0 || n > kMaxHandle) n = 1;
    return n;
  }
  void Store(HWND n) const {
    uint32_t v = n;
    (void)!pwrite(fd_, &v, sizeof v, 0);
  }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// Binds listenFd to the next free handle's socket. 0 and *window, or an errno value.
int BindNewHandle(int listenFd, HWND* window) {
  CounterLock counter;
  if (counter.error()) return counter.error();
  HWND n = counter.Next();
  for (int tried = 0; tried < kCandidates; ++tried, n = n >= kMaxHandle ? 1 : n + 1) {
    sockaddr_un addr;
    if (!SocketAddress(n, &addr)) return ENAMETOOLONG;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EADDRINUSE) return errno;
      // A socket left by a window whose process died is removed; a live one is skipped.
      if (Answers(addr) || unlink(addr.sun_path) != 0 ||
          bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        continue;
    }
    chmod(addr.sun_path, 0666);  // any user may connect; the peer check decides
    counter.Store(n >= kMaxHandle ? 1 : n + 1);
    *window = n;
    return 0;
  }
  return EADDRINUSE;
}

}  // namespace

struct WindowMailbox::State {
  Handler handler;
  std::string path;
  int listenFd = -1;
  int wakeFd = -1;  // eventfd: written to stop the thread
  std::thread thread;

  ~State() {
    if (wakeFd >= 0) close(wakeFd);
    if (listenFd >= 0) close(listenFd);
  }

  // Serves one connection: reads a request, checks the sender, calls the handler, replies.
  void Serve(int fd) {
    Request req;
    if (!WaitReadable(fd, kRequestWaitMs)) return;
    if (recv(fd, &req, sizeof req, 0) != sizeof req) return;
    Reply reply = {};
    ucred peer = {};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0)) {
      reply.status = ERROR_ACCESS_DENIED;
    } else {
      reply.result = handler(req.msg, req.wParam, req.lParam);
    }
    (void)!send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
  }

  void Run() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }
};

WindowMailbox::WindowMailbox(HWND handle, std::unique_ptr<State> state)
    : handle_(handle), state_(std::move(state)) {}

WindowMailbox::~WindowMailbox() {
  uint64_t one = 1;
  (void)!write(state_->wakeFd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  unlink(state_->path.c_str());
}

DWORD WindowMailbox::Create(Handler handler, std::unique_ptr<WindowMailbox>* out) {
  out->reset();
  if (int err = EnsureFolder()) return ErrorFromErrno(err);
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  state->wakeFd = eventfd(0, EFD_CLOEXEC);
  if (state->listenFd < 0 || state->wakeFd < 0) return ErrorFromErrno(errno);
  HWND window = kNoWindow;
  if (int err = BindNewHandle(state->listenFd, &window))
    return err == EADDRINUSE ? ERROR_GEN_FAILURE : ErrorFromErrno(err);
  sockaddr_un addr;
  SocketAddress(window, &addr);
  state->path = addr.sun_path;
  if (listen(state->listenFd, 16) != 0) {
    int err = errno;
    unlink(state->path.c_str());
    return ErrorFromErrno(err);
  }
  State* s = state.get();
  s->thread = std::thread([s] { s->Run(); });
  out->reset(new WindowMailbox(window, std::move(state)));
  return ERROR_SUCCESS;
}

DWORD SendWindowMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result,
                        DWORD timeoutMs) {
  if (window == kNoWindow || window > kMaxHandle) return ERROR_INVALID_WINDOW_HANDLE;
  sockaddr_un addr;
  if (!SocketAddress(window, &addr)) return ERROR_FILENAME_EXCED_RANGE;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  DWORD rc = ERROR_SUCCESS;
  Request req = {msg, 0, wParam, lParam};
  Reply reply = {};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, &req, sizeof req, MSG_NOSIGNAL) != sizeof req) {
    rc = ErrorFromErrno(errno);
  } else if (!WaitReadable(fd, timeoutMs == kSendNoTimeout
                                   ? -1
                                   : static_cast<int>(std::min<DWORD>(timeoutMs, 0x7FFFFFFF)))) {
    rc = ERROR_TIMEOUT;
  } else {
    ssize_t got = recv(fd, &reply, sizeof reply, 0);
    if (got < 0) {
      rc = ErrorFromErrno(errno);
    } else if (got != sizeof reply) {
      rc = ERROR_INVALID_WINDOW_HANDLE;  // the window closed before it answered
    } else {
      rc = reply.status;
    }
  }
  close(fd);
  if (rc == ERROR_SUCCESS && result) *result = reply.result;
  return rc;
}

}  // namespace vlt
