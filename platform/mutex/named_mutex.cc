// Named mutexes over open-file-description locks on one lock file per name.
#include "platform/mutex/named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/machine.h"
#include "platform/base/text.h"

namespace vlt {

// This process's view of one name: the descriptor that carries the owner lock and which
// thread owns the mutex. Every handle of the name in this process shares it, so that a thread
// owning the mutex through one handle owns it through all of them.
struct NamedMutex::Shared {
  std::string path;
  pid_t process = 0;       // a forked child shares the parent's descriptors: it makes its own
  int ownFd = -1;          // write-locks byte 2 while a thread of this process owns the mutex
  std::timed_mutex local;  // held by the owning thread: keeps the other threads out
  std::mutex m;            // guards owner and count
  std::thread::id owner;
  int count = 0;

  ~Shared() {
    if (ownFd >= 0) close(ownFd);
  }
};

namespace {

constexpr off_t kCreateByte = 0;  // write-locked while a handle is created or opened
constexpr off_t kHandleByte = 1;  // read-locked by every open handle
constexpr off_t kOwnerByte = 2;   // write-locked by the owner
constexpr off_t kOwnerPid = 8;    // 8 bytes: the owner's process id, 0 when released
constexpr size_t kMaxName = 260;

// errno as the Windows error code callers expect; the one conversion of this service.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link planted in place of a lock file
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The lock file's name: the UTF-8 name with every byte but letters, digits, "_" and "-"
// written as %XX, so that no name can become a path; long names keep a prefix and a hash.
std::string FileNameOf(std::u16string_view name) {
  std::string utf8 = Utf16ToUtf8(name);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole name
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    std::string tail;
    for (int i = 0; i < 16; ++i) tail += kHex[(h >> (60 - 4 * i)) & 15];
    out = out.substr(0, 180) + "~" + tail;
  }
  return out + ".lock";
}

// The folder of the lock files, made on first use and open to every user (sticky, so that
// nobody removes another user's lock file).
DWORD EnsureFolder(std::string* dir) {
  *dir = VaultineRoot() + "/run/mutex";
  int err = MakeDirs(*dir, 0755);
  if (err) return ErrorFromErrno(err);
  struct stat st;
  if (stat(dir->c_str(), &st) != 0) return ErrorFromErrno(errno);
  if ((st.st_mode & 07777) != 01777 && st.st_uid == geteuid()) chmod(dir->c_str(), 01777);
  return ERROR_SUCCESS;
}

// Opens the lock file, creating it readable and writable by everybody. An existing file is
// opened without O_CREAT, which a sticky folder refuses for files of other users.
int OpenLockFile(const std::string& path, int* err) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return fd;
    if (errno != ENOENT) break;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);  // the umask must not keep other users out
      return fd;
    }
    if (errno != EEXIST) break;
  }
  *err = errno;
  return -1;
}

int Lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whether another open file description holds a lock on byte that conflicts with type.
bool OthersHold(int fd, short type, off_t byte) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

std::mutex g_tableMutex;                                           // guards g_table
std::map<std::string, std::weak_ptr<NamedMutex::Shared>> g_table;  // by lock file path

std::shared_ptr<NamedMutex::Shared> SharedOf(const std::string& path, int* err) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  if (auto s = g_table[path].lock(); s && s->process == getpid()) return s;
  auto s = std::make_shared<NamedMutex::Shared>();
  s->path = path;
  s->process = getpid();
  s->ownFd = OpenLockFile(path, err);
  if (s->ownFd < 0) return nullptr;
  g_table[path] = s;
  return s;
}

// Opens a handle of name: mustExist refuses a name nobody holds. *existed tells whether
// another handle was open.
DWORD OpenHandle(std::u16string_view name, bool mustExist, bool* existed, int* handleFd,
                 std::shared_ptr<NamedMutex::Shared>* shared) {
  if (name.empty()) return ERROR_INVALID_NAME;
  if (name.size() > kMaxName) return ERROR_FILENAME_EXCED_RANGE;
  std::string dir;
  if (DWORD rc = EnsureFolder(&dir)) return rc;
  std::string path = dir + "/" + FileNameOf(name);
  int err = 0;
  int fd = OpenLockFile(path, &err);
  if (fd < 0) return ErrorFromErrno(err);
  if ((err = Lock(fd, F_WRLCK, kCreateByte, true)) != 0) {
    close(fd);
    return ErrorFromErrno(err);
  }
  *existed = OthersHold(fd, F_WRLCK, kHandleByte);
  if (mustExist && !*existed) {
    close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  err = Lock(fd, F_RDLCK, kHandleByte, false);
  Lock(fd, F_UNLCK, kCreateByte, false);
  if (err == 0) *shared = SharedOf(path, &err);
  if (err) {
    close(fd);
    return ErrorFromErrno(err);
  }
  *handleFd = fd;
  return ERROR_SUCCESS;
}

}  // namespace

NamedMutex::NamedMutex(std::u16string name, std::shared_ptr<Shared> shared, int handleFd)
    : name_(std::move(name)), shared_(std::move(shared)), handleFd_(handleFd) {}

NamedMutex::~NamedMutex() {
  close(handleFd_);
}

DWORD CreateNamedMutex(std::u16string_view name, bool initialOwner,
                       std::unique_ptr<NamedMutex>* out) {
  out->reset();
  bool existed = false;
  int fd = -1;
  std::shared_ptr<NamedMutex::Shared> shared;
  if (DWORD rc = OpenHandle(name, false, &existed, &fd, &shared)) return rc;
  out->reset(new NamedMutex(std::u16string(name), std::move(shared), fd));
  if (existed) return ERROR_ALREADY_EXISTS;
  if (initialOwner) {
    DWORD w = (*out)->Wait(INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
      out->reset();
      return ERROR_GEN_FAILURE;
    }
  }
  return ERROR_SUCCESS;
}

DWORD OpenNamedMutex(std::u16string_view name, std::unique_ptr<NamedMutex>* out) {
  out->reset();
  bool existed = false;
  int fd = -1;
  std::shared_ptr<NamedMutex::Shared> shared;
  if (DWORD rc = OpenHandle(name, true, &existed, &fd, &shared)) return rc;
  out->reset(new NamedMutex(std::u16string(name), std::move(shared), fd));
  return ERROR_SUCCESS;
}

DWORD NamedMutex::Wait(DWORD timeoutMs) {
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.m);
    if (s.count > 0 && s.owner == std::this_thread::get_id()) {
      ++s.count;
      return WAIT_OBJECT_0;
    }
  }
  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutMs == INFINITE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  if (forever) {
    s.local.lock();
  } else if (!s.local.try_lock_until(deadline)) {
    return WAIT_TIMEOUT;
  }
  // Other processes: a blocking lock without limit, else polling with a growing pause.
  int err = 0;
  if (forever) {
    err = Lock(s.ownFd, F_WRLCK, kOwnerByte, true);
  } else {
    auto pause = std::chrono::milliseconds(1);
    while ((err = Lock(s.ownFd, F_WRLCK, kOwnerByte, false)) == EAGAIN || err == EACCES) {
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  if (err) {
    s.local.unlock();
    return err == EAGAIN || err == EACCES ? WAIT_TIMEOUT : WAIT_FAILED;
  }
  int64_t previous = 0;
  ssize_t got = pread(s.ownFd, &previous, sizeof previous, kOwnerPid);
  int64_t self = getpid();
  if (pwrite(s.ownFd, &self, sizeof self, kOwnerPid) != sizeof self) {
    Lock(s.ownFd, F_UNLCK, kOwnerByte, false);
    s.local.unlock();
    return WAIT_FAILED;
  }
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.owner = std::this_thread::get_id();
    s.count = 1;
  }
  return got == sizeof previous && previous != 0 ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

DWORD NamedMutex::Release() {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> lock(s.m);
  if (s.count == 0 || s.owner != std::this_thread::get_id()) return ERROR_NOT_OWNER;
  if (--s.count > 0) return ERROR_SUCCESS;
  int64_t none = 0;
  DWORD rc = pwrite(s.ownFd, &none, sizeof none, kOwnerPid) == sizeof none ? ERROR_SUCCESS
                                                                           : ErrorFromErrno(errno);
  Lock(s.ownFd, F_UNLCK, kOwnerByte, false);
  s.owner = std::thread::id();
  s.local.unlock();
  return rc;
}

}  // namespace vlt
