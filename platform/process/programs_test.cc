/*
 * Tests the program-starting and folder functions against small shell scripts named tool and
 * xdg-open, written into a temporary bin folder that the fixture puts first on PATH. Each script
 * writes what it received to the file named by $OUT (or $OUT.open), and the tests read that file
 * back to see which arguments, working folder and exit code the started process got. Splitting,
 * expansion and the system folders are checked directly, without starting anything. Environment
 * variables changed by a test are put back in its tear-down or at its end.
 */
#include "platform/process/programs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

using vlt::testing::ReadFile;
using vlt::testing::TempDir;

// Each case pairs a command line with the arguments expected from it: backslashes are literal
// unless they stand before a quote, so a\\"b c" gives a\b c, and a doubled quote inside quotes
// gives one quote. The last case shows that ; and $HOME stay plain text.
TEST(CommandLine, SplitsTheWindowsWay) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"", {}},
      {u"  a   b\tc ", {u"a", u"b", u"c"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a\"b c\"d", {u"ab cd"}},
      {u"\"\"", {u""}},
      {u"a\\\\b", {u"a\\\\b"}},
      {u"a\\\"b", {u"a\"b"}},
      {u"a\\\\\"b c\"", {u"a\\b c"}},
      {u"\"C:\\dir\\\\\" x", {u"C:\\dir\\", u"x"}},
      {u"\"say \"\"hi\"\"\"", {u"say \"hi\""}},
      {u"c;rm -rf $HOME", {u"c;rm", u"-rf", u"$HOME"}},
  };
  for (const auto& c : cases) {
    // Names the failing input in the test output, since all cases run in one test.
    SCOPED_TRACE(Utf16ToUtf8(c.line));
    EXPECT_EQ(CommandLineToArgv(c.line), c.args);
  }
}

TEST(CommandLine, ExpandsEnvironmentStrings) {
  // The unset variable makes sure that name is unknown, so it must come back unchanged.
  setenv("VLT_TEST_VAR", "value", 1);
  unsetenv("VLT_TEST_UNSET");
  EXPECT_EQ(ExpandEnvironmentStrings(u"%VLT_TEST_VAR%\\x"), u"value\\x");
  EXPECT_EQ(ExpandEnvironmentStrings(u"a%VLT_TEST_UNSET%b"), u"a%VLT_TEST_UNSET%b");
  // A stray % followed by a blank must not swallow the variable after it, and a trailing lone %
  // stays.
  EXPECT_EQ(ExpandEnvironmentStrings(u"100% %VLT_TEST_VAR%"), u"100% value");
  EXPECT_EQ(ExpandEnvironmentStrings(u"50%"), u"50%");
}

// The text before the last '/'; with no slash, rfind gives npos and the whole string comes back.
// "/a/b/prog" gives "/a/b".
std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

TEST(SystemFolders, SystemWindowsAndTemp) {
  vlt::testing::ClearVolumeTable();
  char buf[4096];
  // readlink writes no terminating NUL, so n is used as the length; one byte is kept free.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  std::string bin = Folder(std::string(buf, size_t(n)));
  EXPECT_EQ(GetSystemDirectory(), Utf8ToUtf16(bin));
  // The Windows directory is expected to be the parent of the running program's folder.
  EXPECT_EQ(GetWindowsDirectory(), Utf8ToUtf16(Folder(bin)));
  TempDir t;
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  // TMPDIR is given with a trailing slash; the result must end in exactly one "\" and not keep the
  // slash.
  setenv("TMPDIR", (t.path() + "/").c_str(), 1);
  EXPECT_EQ(GetTempPath(), Utf8ToUtf16(t.path()) + u"\\");
  // Restores TMPDIR so that later tests see the caller's value.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// A folder of stand-in programs on PATH: "tool" writes its arguments and working folder to a
// file; "xdg-open" (the desktop's opener) writes its arguments.
class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlt::testing::ClearVolumeTable();
    bin_ = dir_.path() + "/bin";
    // tool prints each argument on its own line, then its working folder, and exits with 3 so a
    // nonzero exit code can be checked.
    Script("tool", "printf '%s\\n' \"$@\" > \"$OUT\"; pwd >> \"$OUT\"; exit 3");
    Script("xdg-open", "printf '%s\\n' \"$@\" > \"$OUT.open\"");
    dir_.WriteFile("plain.txt", "not a program");
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    // Putting bin_ first makes these scripts win over any program of the same name elsewhere on
    // PATH.
    setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
    out_ = dir_.path() + "/out";
    // $OUT reaches the scripts through the environment that the started processes inherit.
    setenv("OUT", out_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    vlt::testing::ClearVolumeTable();
  }
  void Script(const std::string& name, const std::string& body) {
    dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + body + "\n");
    // The scripts must be executable to be run as programs.
    chmod((bin_ + "/" + name).c_str(), 0755);
  }
  // Waits for a file that a program started without waiting writes.
  std::string Await(const std::string& path) {
    // Polls up to 250 times 20 ms, about 5 seconds; a file counts as complete once it ends in a
    // newline, and "" means it never did.
    for (int i = 0; i < 250; ++i) {
      std::string s = ReadFile(path);
      if (!s.empty() && s.back() == '\n') return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  TempDir dir_;
  std::string bin_, out_, oldPath_;
};

TEST_F(ProgramsTest, RunsAndWaitsWithArgumentsExitCodeAndFolder) {
  ShellExecuteInfo info;
  info.file = u"tool.exe";  // found on PATH without its suffix
  // Expected to give three arguments: "a b" kept as one, c;rm taken literally, and %VLT_ARG%
  // replaced because expandEnvironment is set.
  info.parameters = u"\"a b\" c;rm %VLT_ARG%";
  info.directory = Utf8ToUtf16(dir_.path());
  info.expandEnvironment = true;
  info.wait = true;
  // Set before the call, since the expansion happens when ShellExecuteEx runs.
  setenv("VLT_ARG", "expanded", 1);
  ShellExecuteResult r;
  ASSERT_EQ(ShellExecuteEx(info, &r), ERROR_SUCCESS);
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_GT(r.processId, 0u);
  char real[4096];
  // The folder is compared in its resolved form, since pwd in the child may report it with
  // symbolic links resolved.
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  EXPECT_EQ(ReadFile(out_), "a b\nc;rm\nexpanded\n" + std::string(real) + "\n");

  // By path, also through a drive; and ended by a signal.
  ASSERT_FALSE(vlt::testing::DeclareVolume(u'P', bin_).empty());
  // P: is declared on bin_, so P:\tool.exe names the same script as its Linux path. kill -9 ends
  // the shell by signal 9, giving 128 + 9 = 137.
  struct Case {
    std::u16string file, parameters;
    DWORD error, exitCode;
  } cases[] = {
      {u"P:\\tool.exe", u"", ERROR_SUCCESS, 3},
      {Utf8ToUtf16(bin_ + "/tool"), u"", ERROR_SUCCESS, 3},
      {u"/bin/sh", u"-c \"kill -9 $$\"", ERROR_SUCCESS, 137},
      {u"/bin/sh", u"-c \"exit 0\"", ERROR_SUCCESS, 0},
      {u"P:\\missing.exe", u"", ERROR_FILE_NOT_FOUND, 0},
      {u"no-such-program-anywhere.exe", u"", ERROR_FILE_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.file));
    ShellExecuteInfo i;
    i.file = c.file;
    i.parameters = c.parameters;
    i.wait = true;
    EXPECT_EQ(ShellExecuteEx(i, &r), c.error);
    // The exit code is checked only on success; r still holds values from an earlier case
    // otherwise.
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(r.exitCode, c.exitCode);
    }
  }
  info.verb = u"properties";
  // Any verb but "" or "open" has no handler.
  EXPECT_EQ(ShellExecuteEx(info, &r), ERROR_NO_ASSOCIATION);
  info.verb = u"open";
  info.directory = u"P:\\nope";
  // A working folder that does not exist is reported as ERROR_DIRECTORY, with the verb put back to
  // "open" so that only the folder is wrong.
  EXPECT_EQ(ShellExecuteEx(info, &r), ERROR_DIRECTORY);
}

TEST_F(ProgramsTest, DocumentsAndFoldersGoToTheDesktopOpener) {
  ASSERT_FALSE(vlt::testing::DeclareVolume(u'Q', dir_.path()).empty());
  char real[4096];
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  ShellExecuteInfo info;
  info.file = u"Q:\\plain.txt";
  info.wait = true;
  ShellExecuteResult r;
  ASSERT_EQ(ShellExecuteEx(info, &r), ERROR_SUCCESS);
  // A document is not run: xdg-open receives its Linux path, through the real path of the folder
  // behind Q:.
  EXPECT_EQ(ReadFile(out_ + ".open"), std::string(real) + "/plain.txt\n");

  info.file = u"explorer.exe";
  info.parameters = u"\"Q:\\bin\\\"";  // a folder with its final backslash, quoted
  ASSERT_EQ(ShellExecuteEx(info, &r), ERROR_SUCCESS);
  // The opener receives the Linux folder path without a trailing separator.
  EXPECT_EQ(ReadFile(out_ + ".open"), std::string(real) + "/bin\n");
}

TEST_F(ProgramsTest, WinExecStartsACommandLine) {
  ASSERT_FALSE(vlt::testing::DeclareVolume(u'Q', dir_.path()).empty());
  char real[4096];
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);
  // WinExec does not wait, so the script's output is polled for below.
  EXPECT_GT(WinExec("\"Q:\\bin\\tool.exe\" one \"two three\"", SW_SHOW), 31u);
  std::string out = Await(out_);
  // Only the first two lines (the arguments) are compared; the third is the working folder, which
  // this call does not set.
  EXPECT_EQ(out.substr(0, out.find('\n', out.find('\n') + 1) + 1), "one\ntwo three\n");

  EXPECT_GT(WinExec("explorer \"Q:\\bin\\\"", SW_SHOW), 31u);
  EXPECT_EQ(Await(out_ + ".open"), std::string(real) + "/bin\n");

  // A file that exists but is not executable gives ERROR_BAD_FORMAT; a missing program and an
  // empty line both give ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(WinExec("Q:\\plain.txt", SW_SHOW), ERROR_BAD_FORMAT);
  EXPECT_EQ(WinExec("no-such-program-anywhere", SW_SHOW), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WinExec("", SW_SHOW), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace vlt
