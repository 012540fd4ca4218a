// The machine as installing and removing the system sees it: Linux calls.
#include "platform/installation/installation.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace vlt {

std::string RunningProgramFolder() {
  char buffer[4096];
  // readlink writes no terminating zero, so the length n marks the end of the path; a failure or
  // an empty result gives "/".
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "/";
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  // A program lying directly in the root (slash at 0) also gives "/"; for example "/usr/bin/x"
  // gives "/usr/bin".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool SystemdRunning() {
  struct stat st;
  // lstat, so a symbolic link at that path does not count as the folder.
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string ReadSmallFile(const std::string& path, size_t limit) {
  // O_NOFOLLOW makes opening fail when path is a symbolic link, which gives "".
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string text;
  char buffer[8192];
  // Reads in 8192-byte chunks until limit is reached; the last chunk can overshoot, so the text is
  // cut back afterwards. With limit 10000 and a long file, 16384 bytes are read and 10000 are
  // kept.
  while (text.size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (text.size() > limit) text.resize(limit);
  return text;
}

int RemovePath(const std::string& path) {
  struct stat st;
  // ENOENT from lstat or from the removal counts as success, so removing twice gives 0 both times.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  int rc = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
  return rc == 0 || errno == ENOENT ? 0 : errno;
}

int RemoveTree(const std::string& path) {
  struct stat st;
  // lstat reports a link to a folder as a link, so it is unlinked and never descended into.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  int first = 0;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : FolderNames(path)) {
      int rc = RemoveTree(path + "/" + name);
      // Keeps removing after a failure, so as much as possible goes, and remembers only the first
      // error.
      if (rc && !first) first = rc;
    }
  }
  // The folder itself goes last, after its entries; rmdir fails with ENOTEMPTY if one of them
  // remained.
  int rc = RemovePath(path);
  return first ? first : rc;
}

std::vector<std::string> AccountHomeFolders() {
  std::set<std::string> homes;
  // getpwent walks the user database; only this call site uses it in the process.
  setpwent();
  while (struct passwd* pw = getpwent())
    if (pw->pw_dir && pw->pw_dir[0] == '/') homes.insert(pw->pw_dir);
  endpwent();
  return std::vector<std::string>(homes.begin(), homes.end());
}

}  // namespace vlt
