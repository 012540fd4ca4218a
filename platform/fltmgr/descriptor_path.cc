// Paths of descriptors below a root, beyond the page the kernel names them in.
#include "platform/fltmgr/descriptor_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fltmgr/credentials.h"

namespace vlt {
namespace {

std::string LinkText(int fd) {
  char link[40];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(link, buf, sizeof buf);
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The name of child in the folder parent, found by reading it. The inode number of its entry
// identifies it, unless another file system is mounted on it (the entry then carries the
// number of the folder below the mount): then every entry is compared.
int NameIn(int parent, const struct stat& child, std::string* name) {
  char link[40];
  snprintf(link, sizeof link, "/proc/self/fd/%d", parent);
  int fd = open(link, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return err;
  }
  int err = ENOENT;
  for (bool anyNumber : {false, true}) {
    rewinddir(dir);
    while (dirent* e = readdir(dir)) {
      if (IsDotOrDotDot(e->d_name) || (!anyNumber && e->d_ino != child.st_ino)) continue;
      struct stat st;
      if (fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == child.st_dev &&
          st.st_ino == child.st_ino) {
        *name = e->d_name;
        err = 0;
        break;
      }
    }
    if (err == 0) break;
  }
  closedir(dir);
  return err;
}

}  // namespace

int DescriptorPathBelow(int fd, int rootFd, const std::string& rootPath,
                        std::vector<std::string>* path) {
  path->clear();
  // The root's identity is only needed where the kernel cannot name the path: it is read then.
  struct stat root;
  bool rootKnown = false;
  std::vector<std::string> below;  // names under the folder reached, deepest first
  int at = fd;
  int owned = -1;
  std::string full;
  for (int depth = 0;; ++depth) {
    full = LinkText(at);
    if (!full.empty()) break;
    if (!rootKnown) {
      if (fstat(rootFd, &root) != 0) {
        const int err = errno;
        if (owned >= 0) close(owned);
        return err;
      }
      rootKnown = true;
    }
    struct stat st;
    int err = depth > PATH_MAX / 2 ? ELOOP : fstat(at, &st) == 0 ? 0 : errno;
    if (!err && st.st_dev == root.st_dev && st.st_ino == root.st_ino) break;
    if (!err && st.st_nlink == 0) err = ENOENT;
    int parent = -1;
    if (!err) {
      ScopedHostCredentials host;
      parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) err = errno;
      std::string name;
      if (!err) err = NameIn(parent, st, &name);
      if (!err) below.push_back(std::move(name));
    }
    if (owned >= 0) close(owned);
    owned = at = parent;
    if (err) {
      if (owned >= 0) close(owned);
      return err;
    }
  }
  if (owned >= 0) close(owned);
  if (!full.empty() && full != rootPath && !(rootPath.empty() && full == "/")) {
    if (full.size() <= rootPath.size() + 1 || full.compare(0, rootPath.size(), rootPath) != 0 ||
        full[rootPath.size()] != '/')
      return ENOENT;  // not below the root (or deleted)
    size_t start = rootPath.size() + 1;
    for (;;) {
      size_t slash = full.find('/', start);
      path->push_back(full.substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  path->insert(path->end(), below.rbegin(), below.rend());
  return 0;
}

}  // namespace vlt
