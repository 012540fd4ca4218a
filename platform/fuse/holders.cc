// Finding the processes that hold folders below a directory, from /proc.
#include "platform/fuse/holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fuse/volume_mounter.h"

namespace vlt::fuse {
namespace {

// The link's target, or empty when it cannot be read; readlink does not end the text with a null,
// so only its first n bytes are taken.
std::string ReadLink(const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Empty when the process has gone before its comm file is opened; the kernel's trailing newline is
// cut so the name fits inside the parentheses of DescribeHolder.
std::string ShortName(pid_t pid) {
  std::string name;
  int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return name;
  char text[64];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n > 0) name.assign(text, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether the link names a folder at dir or below it on the file system dev. The folder's
// status is the kernel's cached one (AT_STATX_DONT_SYNC): a FUSE mount is never asked.
bool HoldsBelow(const std::string& link, const std::string& dir, dev_t dev, std::string* path) {
  *path = ReadLink(link);
  // An unreadable link, as of a process that exited meanwhile, counts as holding nothing.
  if (path->empty() || !PathWithin(*path, dir)) return false;
  struct statx st;
  if (statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0) return false;
  // The device check leaves out folders of other file systems mounted at dir or below it.
  return S_ISDIR(st.stx_mode) && makedev(st.stx_dev_major, st.stx_dev_minor) == dev;
}

}  // namespace

std::vector<Holder> FindHolders(const std::string& dir, dev_t dev, const std::vector<pid_t>& skip) {
  std::vector<Holder> holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long number = strtol(e->d_name, &end, 10);
    // Only names made wholly of digits are processes: "1234" gives 1234, while "self" stops end at
    // 's' and is skipped.
    if (number <= 0 || !end || *end) continue;
    const pid_t pid = static_cast<pid_t>(number);
    if (std::find(skip.begin(), skip.end(), pid) != skip.end()) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    std::vector<std::string> what;
    std::string path;
    if (HoldsBelow(base + "/cwd", dir, dev, &path)) what.push_back("working directory " + path);
    if (HoldsBelow(base + "/root", dir, dev, &path)) what.push_back("root " + path);
    if (DIR* fds = opendir((base + "/fd").c_str())) {
      while (dirent* f = readdir(fds)) {
        // Skips "." and "..", which are not descriptors.
        if (f->d_name[0] == '.') continue;
        if (HoldsBelow(base + "/fd/" + f->d_name, dir, dev, &path))
          what.push_back("open folder " + path);
      }
      closedir(fds);
    }
    // The short name is read only for processes that hold something.
    if (what.empty()) continue;
    const std::string program = ShortName(pid);
    for (std::string& w : what) holders.push_back(Holder{pid, program, std::move(w)});
  }
  closedir(proc);
  // /proc lists processes in no promised order; the stable sort keeps each process's own order:
  // working directory, root, then open folders.
  std::stable_sort(holders.begin(), holders.end(),
                   [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

std::string DescribeHolder(const Holder& holder) {
  return "pid " + std::to_string(holder.pid) + " (" + holder.program + "): " + holder.what;
}

}  // namespace vlt::fuse
