// Status notes as files below the machine root's run folder.
#include "platform/base/status_notes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/machine.h"

namespace vlt {
namespace {

// A topic becomes a file name directly inside the notes folder. Allowing only 1 to 64 characters
// from [A-Za-z0-9_-] means no topic can hold "/" or start with ".", so "..", hidden names and the
// ".TOPIC.PID.tmp" files never pass. ReadStatusNotes uses the same test to filter the folder's
// entries.
bool IsPlainTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > 64) return false;
  for (char c : topic) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// write may accept fewer bytes than asked, so the loop resumes from done until the whole text is
// out. A call cut short by a signal (EINTR) is retried; any other failure returns its errno.
int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string StatusNotesDir() {
  return VaultineRoot() + "/run/status";
}

int WriteStatusNote(const std::string& topic, const std::string& text) {
  if (!IsPlainTopic(topic)) return EINVAL;
  const std::string dir = StatusNotesDir();
  if (int rc = MakeDirs(dir, 0755)) return rc;
  const std::string path = dir + "/" + topic;
  // The leading "." keeps the temporary file out of ReadStatusNotes, and the pid keeps writers in
  // different processes off each other's file: topic "restarts" written by pid 123 uses
  // ".restarts.123.tmp".
  const std::string tmp = dir + "/." + topic + "." + std::to_string(getpid()) + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  // The mode is set explicitly: the writer's umask must not hide the note from other users.
  int rc = fchmod(fd, 0644) == 0 ? 0 : errno;
  std::string body = text;
  if (body.empty() || body.back() != '\n') body += '\n';
  if (!rc) rc = WriteAll(fd, body);
  if (close(fd) != 0 && !rc) rc = errno;
  // The rename happens only after the write and close both succeeded, so a reader sees either the
  // old note or the complete new one. On any failure the temporary file is unlinked and the old
  // note is left untouched.
  if (!rc && rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
  if (rc) unlink(tmp.c_str());
  return rc;
}

int RemoveStatusNote(const std::string& topic) {
  if (!IsPlainTopic(topic)) return EINVAL;
  const std::string path = StatusNotesDir() + "/" + topic;
  // ENOENT counts as success, so removing a note twice returns 0 both times.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

std::vector<std::pair<std::string, std::string>> ReadStatusNotes() {
  std::vector<std::pair<std::string, std::string>> notes;
  const std::string dir = StatusNotesDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return notes;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!IsPlainTopic(name)) continue;  // also skips ".", ".." and ".TOPIC.PID.tmp"
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    std::string text;
    char buf[4096];
    ssize_t n;
    // The size check runs after each read, so the last chunk read can carry the text up to 4095
    // bytes past 1 MiB. A chunk read once the limit is already reached is dropped. Because that
    // exit leaves n > 0, the cut-short note is still listed.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20))
      text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) continue;
    notes.emplace_back(name, text);
  }
  closedir(d);
  // readdir returns names in no fixed order, so the pairs are sorted, which orders them by topic.
  std::sort(notes.begin(), notes.end());
  return notes;
}

}  // namespace vlt
