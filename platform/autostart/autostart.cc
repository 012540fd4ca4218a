// Desktop autostart entries mirroring the current user's Run values.
#include "platform/autostart/autostart.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/files/paths.h"
#include "platform/process/programs.h"
#include "platform/registry/registry.h"

namespace vlt {
namespace {

// The errno of a file step as a Windows error code; the one place this service converts one.
DWORD ErrorOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The user's configuration home: the folder that holds this system's own configuration folder.
std::string ConfigHome() {
  std::string dir = UserConfigDir();
  return dir.substr(0, dir.find_last_of('/'));
}

std::string EncodedName(std::u16string_view valueName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Utf16ToUtf8(Downcase(valueName))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One argument of an Exec line: double-quoted, with the characters that quoting leaves special
// escaped by a backslash and "%" doubled (it would begin a field code).
std::string QuotedArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      out += '\\';
    else if (c == '%')
      out += '%';
    out += c;
  }
  return out + "\"";
}

// A value of a desktop entry: backslashes and the characters a line cannot hold escaped.
// False for a control character that has no escape.
bool EscapeValue(const std::string& text, std::string* out) {
  out->clear();
  for (char c : text) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
        *out += c;
    }
  }
  return true;
}

DWORD RemoveEntry(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrorOfErrno(errno);
  return ERROR_SUCCESS;
}

DWORD WriteEntry(const std::string& path, const std::string& content) {
  if (int rc = MakeDirs(path.substr(0, path.find_last_of('/')), 0700)) return ErrorOfErrno(rc);
  const std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrorOfErrno(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp.c_str());
      return ErrorOfErrno(err);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return ErrorOfErrno(err);
  }
  return ERROR_SUCCESS;
}

// The text of a string value: UTF-16LE up to its first NUL; false for another type.
bool StringData(DWORD type, const std::string& bytes, std::u16string* text) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  text->clear();
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (c == 0) break;
    *text += c;
  }
  if (type == REG_EXPAND_SZ) *text = ExpandEnvironmentStrings(*text);
  return true;
}

}  // namespace

std::string AutostartEntryPath(std::u16string_view valueName) {
  return ConfigHome() + "/autostart/vaultine-run-" + EncodedName(valueName) + ".desktop";
}

DWORD DesktopExecLine(std::u16string_view commandLine, std::string* exec) {
  std::vector<std::u16string> argv = CommandLineToArgv(commandLine);
  if (argv.empty() || argv[0].empty()) return ERROR_INVALID_DATA;
  std::string program = Utf16ToUtf8(argv[0]);
  if (argv[0].find_first_of(u"\\/:") != std::u16string::npos) {
    LinuxPath p;
    if (DWORD rc = ResolvePath(argv[0], &p)) return rc;
    program = p.path;
  }
  std::string line = QuotedArgument(program);
  for (size_t i = 1; i < argv.size(); ++i) line += " " + QuotedArgument(Utf16ToUtf8(argv[i]));
  return EscapeValue(line, exec) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD SyncAutostartEntry(std::u16string_view valueName) {
  const std::string path = AutostartEntryPath(valueName);
  HKEY key = kNoKey;
  LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return RemoveEntry(path);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD type = REG_NONE;
  std::string bytes;
  rc = RegQueryValueBytes(key, valueName, &type, &bytes);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return RemoveEntry(path);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);

  std::u16string commandLine;
  std::string exec, name;
  DWORD made = StringData(type, bytes, &commandLine) ? DesktopExecLine(commandLine, &exec)
                                                     : ERROR_INVALID_DATA;
  if (made == ERROR_SUCCESS && !EscapeValue(Utf16ToUtf8(valueName), &name))
    made = ERROR_INVALID_DATA;
  if (made != ERROR_SUCCESS) {
    // An entry that no longer says what the value says must not start anything.
    (void)RemoveEntry(path);
    return made;
  }
  return WriteEntry(path,
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Version=1.0\n"
                    "Name=" +
                        name +
                        "\n"
                        "Exec=" +
                        exec +
                        "\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n");
}

uint32_t PkexecDesktopUid() {
  if (geteuid() != 0) return 0;
  const char* text = getenv("PKEXEC_UID");
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long uid = strtoul(text, &end, 10);
  if (errno || *end || uid == 0 || uid > 0xFFFFFFFEul) return 0;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &res) != 0 || !res) return 0;
  return static_cast<uint32_t>(uid);
}

namespace {

// In the child: becomes the user and does the work; the exit code carries the result.
[[noreturn]] void RunValueChild(uint32_t uid, std::u16string_view valueName,
                                std::u16string_view commandLine) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) _exit(ERROR_ACCESS_DENIED);
  if (initgroups(res->pw_name, res->pw_gid) != 0 ||
      setresgid(res->pw_gid, res->pw_gid, res->pw_gid) != 0 || setresuid(uid, uid, uid) != 0 ||
      geteuid() != uid)
    _exit(ERROR_ACCESS_DENIED);
  setenv("HOME", res->pw_dir, 1);
  DWORD rc = ERROR_SUCCESS;
  if (commandLine.empty()) {
    HKEY key = kNoKey;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      LONG del = RegDeleteValue(key, valueName);
      if (del != ERROR_SUCCESS && del != ERROR_FILE_NOT_FOUND) rc = static_cast<DWORD>(del);
      RegCloseKey(key);
    }
  } else {
    HKEY key = kNoKey;
    rc = static_cast<DWORD>(
        RegCreateKeyEx(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key, nullptr));
    if (rc == ERROR_SUCCESS) {
      std::u16string data(commandLine);
      rc = static_cast<DWORD>(RegSetValueEx(key, valueName, REG_SZ, data.c_str(),
                                            static_cast<int64_t>((data.size() + 1) * 2)));
      RegCloseKey(key);
    }
  }
  DWORD synced = SyncAutostartEntry(valueName);
  if (rc == ERROR_SUCCESS) rc = synced;
  // Exit codes keep 8 bits: the common results fit, any other failure reads as a general one.
  _exit(rc <= 255 ? static_cast<int>(rc) : ERROR_GEN_FAILURE);
}

}  // namespace

DWORD SetRunValueAsUser(uint32_t uid, std::u16string_view valueName,
                        std::u16string_view commandLine) {
  pid_t pid = fork();
  if (pid < 0) return ErrorOfErrno(errno);
  if (pid == 0) RunValueChild(uid, valueName, commandLine);
  // The child works on its own files only; a child stuck on a lock another thread held when it
  // was forked is ended rather than waited for without end.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status)) return ERROR_GEN_FAILURE;
      return static_cast<DWORD>(WEXITSTATUS(status));
    }
    if (done < 0 && errno != EINTR) return ErrorOfErrno(errno);
    if (waited >= 10000) {
      kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      return ERROR_WAIT_TIMEOUT;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace vlt
