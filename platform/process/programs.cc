// Program start and the system folders.
#include "platform/process/programs.h"

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"
#include "platform/process/process_errors.h"

extern char** environ;

namespace vlt {
namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

bool EndsWithExe(std::u16string_view name) {
  return name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), u".exe");
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool ExistsAtAll(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string OwnProgramFolder() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "/";
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  return slash == 0 ? "/" : buf.substr(0, slash);
}

std::string ParentFolder(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The folders along PATH (absolute ones only).
std::vector<std::string> PathFolders() {
  std::vector<std::string> folders;
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') folders.emplace_back(dir);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return folders;
}

// Finds a program: a path, or a bare name in the system directory and then along PATH; a name
// ending in ".exe" also without the suffix. 0 or a Windows error.
DWORD FindProgram(std::u16string_view name, std::string* program) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::u16string_view candidates[2] = {name, name};
  size_t count = 1;
  if (EndsWithExe(name)) candidates[count++] = name.substr(0, name.size() - 4);

  bool isPath = name.find_first_of(u"\\/") != std::u16string_view::npos ||
                (name.size() >= 2 && name[1] == u':');
  if (isPath) {
    DWORD missing = ERROR_FILE_NOT_FOUND;
    for (size_t i = 0; i < count; ++i) {
      LinuxPath p;
      DWORD rc = ResolvePath(candidates[i], &p);
      if (rc != ERROR_SUCCESS) {
        missing = rc;
        continue;
      }
      if (IsExecutableFile(p.path)) {
        *program = p.path;
        return ERROR_SUCCESS;
      }
      if (ExistsAtAll(p.path)) missing = ERROR_ACCESS_DENIED;
    }
    return missing;
  }

  std::vector<std::string> folders{OwnProgramFolder()};
  for (auto& f : PathFolders()) folders.push_back(std::move(f));
  for (const auto& folder : folders) {
    for (size_t i = 0; i < count; ++i) {
      std::string candidate = folder + "/" + WindowsNameToLinux(candidates[i]);
      if (IsExecutableFile(candidate)) {
        *program = candidate;
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

bool IsExplorer(std::u16string_view name) {
  return EqualsNoCase(name, u"explorer") || EqualsNoCase(name, u"explorer.exe");
}

// The Linux path of an argument that names an existing file or folder; else the argument.
std::string PathArgument(std::u16string_view arg) {
  LinuxPath p;
  if (ResolvePath(arg, &p) == ERROR_SUCCESS && ExistsAtAll(p.path)) return p.path;
  return Utf16ToUtf8(arg);
}

// Splits a command line. With escapes, a backslash run before a double quote escapes it as
// the Windows C runtime does; without, backslashes are plain (the file explorer's own rule).
std::vector<std::u16string> SplitCommandLine(std::u16string_view s, bool escapes) {
  std::vector<std::u16string> args;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || !IsBlank(s[i]))) {
      char16_t c = s[i];
      if (c == u'\\' && escapes) {
        size_t k = 0;
        while (i < s.size() && s[i] == u'\\') ++k, ++i;
        if (i < s.size() && s[i] == u'"') {
          arg.append(k / 2, u'\\');
          if (k % 2) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(k, u'\\');
        }
      } else if (c == u'"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(c);
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Starts argv[0] with the arguments. 0 or a Windows error; *pid set on success.
DWORD Spawn(const std::vector<std::string>& argv, const std::string& directory, pid_t* pid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child inherits standard input and output only: no descriptor of ours leaks into it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  int err = posix_spawn(pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err ? ProcessErrorFromErrno(err, ProcessOp::Start) : ERROR_SUCCESS;
}

// Waits for a child; its exit status, or 128 + the signal that ended it (the shells' custom).
DWORD WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128 + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

// A child nobody waits for is reaped in the background, so it leaves no zombie behind.
void ReapLater(pid_t pid) {
  std::thread([pid] { WaitForExit(pid); }).detach();
}

}  // namespace

DWORD SearchPath(std::u16string_view fileName, std::u16string* found) {
  found->clear();
  if (fileName.empty() || fileName.find_first_of(u"\\/") != std::u16string_view::npos ||
      fileName == u"." || fileName == u"..")
    return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> folders{OwnProgramFolder()};
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) folders.emplace_back(cwd);
  for (auto& f : PathFolders()) folders.push_back(std::move(f));
  std::string name = WindowsNameToLinux(fileName);
  for (const auto& folder : folders) {
    std::string candidate = (folder == "/" ? "" : folder) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      *found = WindowsPathOf(candidate, WindowsPathStyle::Drive);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

std::vector<std::u16string> CommandLineToArgv(std::u16string_view commandLine) {
  return SplitCommandLine(commandLine, true);
}

std::u16string ExpandEnvironmentStrings(std::u16string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find(u'%', i);
    if (open == std::u16string_view::npos) break;
    size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::u16string_view name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : getenv(Utf16ToUtf8(name).c_str());
    if (value) {
      out += Utf8ToUtf16(value);
      i = close + 1;
    } else {
      // Unknown: keep the first "%" and look for a name again from the second one.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::u16string GetSystemDirectory() {
  return WindowsPathOf(OwnProgramFolder(), WindowsPathStyle::Drive);
}

std::u16string GetWindowsDirectory() {
  return WindowsPathOf(ParentFolder(OwnProgramFolder()), WindowsPathStyle::Drive);
}

std::u16string GetTempPath() {
  const char* t = getenv("TMPDIR");
  std::string dir = (t && *t == '/') ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::u16string out = WindowsPathOf(dir, WindowsPathStyle::Drive);
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return out;
}

DWORD ShellExecuteEx(const ShellExecuteInfo& info, ShellExecuteResult* result) {
  *result = ShellExecuteResult{};
  if (!info.verb.empty() && !EqualsNoCase(info.verb, u"open")) return ERROR_NO_ASSOCIATION;
  std::u16string file = info.expandEnvironment ? ExpandEnvironmentStrings(info.file) : info.file;
  std::u16string params =
      info.expandEnvironment ? ExpandEnvironmentStrings(info.parameters) : info.parameters;

  std::string directory;
  if (!info.directory.empty()) {
    LinuxPath d;
    if (ResolvePath(info.directory, &d) != ERROR_SUCCESS || !IsLinuxDirectory(d.path))
      return ERROR_DIRECTORY;
    directory = d.path;
  }

  std::vector<std::string> argv;
  std::string program;
  bool explorer = IsExplorer(file);
  DWORD rc = FindProgram(explorer ? u"xdg-open" : std::u16string_view(file), &program);
  if (rc == ERROR_SUCCESS) {
    argv.push_back(program);
    for (const auto& a : SplitCommandLine(params, !explorer))
      argv.push_back(explorer ? PathArgument(a) : Utf16ToUtf8(a));
  } else {
    // Not a program: a document or a folder goes to the desktop's opener.
    LinuxPath target;
    if (explorer || ResolvePath(file, &target) != ERROR_SUCCESS || !ExistsAtAll(target.path))
      return rc == ERROR_ACCESS_DENIED ? rc : ERROR_FILE_NOT_FOUND;
    if (FindProgram(u"xdg-open", &program) != ERROR_SUCCESS) return ERROR_NO_ASSOCIATION;
    argv = {program, target.path};
  }

  pid_t pid = 0;
  rc = Spawn(argv, directory, &pid);
  if (rc != ERROR_SUCCESS) return rc;
  result->processId = static_cast<DWORD>(pid);
  if (info.wait) {
    result->exitCode = WaitForExit(pid);
  } else {
    ReapLater(pid);
  }
  return ERROR_SUCCESS;
}

DWORD WinExec(std::string_view commandLine, DWORD show) {
  (void)show;  // Linux programs choose their own window state
  std::u16string line = Utf8ToUtf16(commandLine);
  // The program name: quotes group, backslashes are plain (it is a path).
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::u16string name;
  for (bool quoted = false; i < line.size() && (quoted || !IsBlank(line[i])); ++i) {
    if (line[i] == u'"')
      quoted = !quoted;
    else
      name.push_back(line[i]);
  }
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  bool explorer = IsExplorer(name);
  // The explorer's arguments keep their backslashes; programs split theirs the C runtime way.
  std::vector<std::u16string> words{name};
  for (auto& w : SplitCommandLine(std::u16string_view(line).substr(i), !explorer))
    words.push_back(std::move(w));
  std::string program;
  DWORD rc = FindProgram(explorer ? u"xdg-open" : std::u16string_view(words[0]), &program);
  if (rc == ERROR_ACCESS_DENIED) return ERROR_BAD_FORMAT;
  if (rc != ERROR_SUCCESS) return rc == ERROR_PATH_NOT_FOUND ? rc : ERROR_FILE_NOT_FOUND;
  std::vector<std::string> argv{program};
  for (size_t i = 1; i < words.size(); ++i)
    argv.push_back(explorer ? PathArgument(words[i]) : Utf16ToUtf8(words[i]));
  pid_t pid = 0;
  rc = Spawn(argv, "", &pid);
  if (rc == ERROR_NOT_ENOUGH_MEMORY) return 0;
  if (rc != ERROR_SUCCESS) return rc == ERROR_BAD_FORMAT ? rc : ERROR_FILE_NOT_FOUND;
  ReapLater(pid);
  return 33;
}

}  // namespace vlt
