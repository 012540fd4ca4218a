// The command-line conventions of every program: --help on standard output with exit 0,
// --version, bad usage on standard error with exit 2, and errors as sentences with the code.
#include <gtest/gtest.h>
#include <stdio.h>

#include "platform/base/text.h"
#include "platform/scm/scm.h"
#include "platform/users/users.h"
#include "tests/e2e_util.h"

namespace vlt::e2e {
namespace {

TEST(CommandLineTest, HelpAndVersionOnStandardOutput) {
  // One row per program; an empty badUsage skips the refusal check.
  const struct {
    const char* program;
    const char* usage;     // how its help begins
    const char* badUsage;  // an argument it refuses ("" when it ignores unknown ones)
  } cases[] = {
      {"vaultinectl", "Usage: vaultinectl COMMAND", "nosuchcommand"},
      {"VaultineService", "Usage: VaultineService [/install | /uninstall]", "/bogus"},
      {"qivVlt64", "Usage: qivVlt64 \\Registry\\", "not-a-registry-path"},
      {"rundll32", "Usage: rundll32 setupapi,InstallHinfSection", "bogus"},
      {"vaultine", "Usage: vaultine [/start]", ""},
      {"VaultView", "Usage: VaultView", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    RunResult help = RunProgram(c.program, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 returns 0 only when the output begins with usage.
    EXPECT_EQ(help.out.rfind(c.usage, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    RunResult version = RunProgram(c.program, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The version line must match exactly, trailing newline included.
    EXPECT_EQ(version.out, std::string(c.program) + " (Vaultine) 1.0.0\n");
    if (*c.badUsage) {
      RunResult bad = RunProgram(c.program, {c.badUsage});
      EXPECT_EQ(bad.exitCode, 2) << bad.err;
      EXPECT_EQ(bad.out, "");
      EXPECT_NE(bad.err, "");
    }
  }
  // The usage of one command of vaultinectl.
  RunResult filter = RunProgram("vaultinectl", {"filter", "--help"});
  EXPECT_EQ(filter.exitCode, 0);
  EXPECT_EQ(filter.out, "Usage: vaultinectl filter load NAME | unload NAME | status\n");
}

TEST(CommandLineTest, ErrorsAreSentencesWithTheCodeAfterThem) {
  if (!IsAdministrator()) GTEST_SKIP() << "loading a filter needs root";
  // Setup must succeed before the filter commands are tried.
  ASSERT_EQ(RunProgram("vaultinectl", {"setup"}).exitCode, 0);
  RunResult none = RunProgram("vaultinectl", {"filter", "load", "qivVaultine"});
  EXPECT_EQ(none.exitCode, 1);
  // 0x80070002 is the HRESULT form of Win32 error 2, file not found.
  EXPECT_EQ(none.err,
            "vaultinectl: cannot load qivVaultine: there is no service key of that name "
            "(install it from qivVlt64.inf) (0x80070002)\n");
  // A service key without ImagePath.
  ServiceEntry entry;
  entry.name = u"qivVaultine";
  entry.type = SERVICE_FILE_SYSTEM_DRIVER;
  ASSERT_EQ(WriteServiceEntry(entry, false), 0);
  RunResult noImage = RunProgram("vaultinectl", {"filter", "load", "qivVaultine"});
  EXPECT_EQ(noImage.err,
            "vaultinectl: cannot load qivVaultine: the service key has no ImagePath "
            "(0x80070002)\n");
  RunResult notLoaded = RunProgram("vaultinectl", {"filter", "unload", "qivVaultine"});
  EXPECT_EQ(notLoaded.err,
            "vaultinectl: cannot unload qivVaultine: it is not loaded (0x801F0013)\n");
}

// The sources' folder, from this file's name (relative to the build folder when relative).
std::string SourceDir() {
  // When __FILE__ is relative, it is taken from the parent of VAULTINE_BIN_DIR: with "/b/out/bin"
  // it becomes "/b/out/" plus the file.
  std::string file = __FILE__;
  if (file[0] != '/') {
    const std::string bin = VAULTINE_BIN_DIR;
    file = bin.substr(0, bin.find_last_of('/')) + "/" + file;
  }
  const size_t tests = file.rfind("/tests/");
  // The path is cut at the last "/tests/", so "/src/tests/command_line_test.cc" gives "/src".
  return file.substr(0, tests);
}

// The words bash offers after the words typed (the last one being completed).
std::string Completions(const std::string& typed) {
  // The build folder goes first in PATH so the completion runs the programs just built. COMP_WORDS
  // takes the typed words and COMP_CWORD the last index, as bash sets them. typed sits inside the
  // single quotes of bash -c, so it cannot hold a single quote; "" is an empty word to complete.
  const std::string script = "PATH=" + std::string(VAULTINE_BIN_DIR) + ":$PATH; . " + SourceDir() +
                             "/packaging/bash-completion/vaultinectl; COMP_WORDS=(" + typed +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vaultinectl; " +
                             "echo ${COMPREPLY[@]}";
  std::string out;
  FILE* p = popen(("bash -c '" + script + "'").c_str(), "r");
  if (!p) return "";
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CommandLineTest, BashCompletesCommandsAndVerbsFromTheUsage) {
  const struct {
    const char* typed;
    const char* offered;
  } cases[] = {
      {"vaultinectl fil", "filter"},
      {"vaultinectl un", "uninstall"},
      {"vaultinectl filter \"\"", "load status unload --help"},
      {"vaultinectl filter load q", "qivVaultine"},
      {"vaultinectl config boot \"\"", "on off"},
      {"vaultinectl volume add X: /tmp --type r", "removable remote ramdisk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // echo joins COMPREPLY with single spaces in its own order, so offered must list the words in
    // that order.
    EXPECT_EQ(Completions(c.typed), c.offered);
  }
}

}  // namespace
}  // namespace vlt::e2e
