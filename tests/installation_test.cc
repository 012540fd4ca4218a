// The installation as `cmake --install` makes it (into a staging folder, DESTDIR): everything
// below the prefix, units, desktop entries and policy naming the installed programs only, and
// the installed programs working from there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/installation/installation.h"
#include "platform/testing/temp_machine.h"
#include "tests/e2e_util.h"

namespace vlt::e2e {
namespace {

// The build tree: the folder above the programs' folder.
std::string BuildDir() {
  std::string bin = VAULTINE_BIN_DIR;
  return bin.substr(0, bin.find_last_of('/'));
}

// Runs a shell command line; its exit status, its output in *out.
int Shell(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  out->clear();
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below a folder, links and folders apart.
void Files(const std::string& dir, std::vector<std::string>* files) {
  for (const std::string& name : FolderNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Files(path, files);
    else if (S_ISREG(st.st_mode))
      files->push_back(path);
  }
}

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(Shell("DESTDIR=" + stage_.path() + " cmake --install " + BuildDir() + " --prefix " +
                        kPrefix,
                    &out),
              0)
        << out;
  }
  std::string Staged(const std::string& path) const { return stage_.path() + path; }

  static constexpr char kPrefix[] = "/opt/vlt";
  testing::TempDir stage_;
};

TEST_F(InstallationTest, EverythingNamesTheInstalledProgramsAndNeverTheBuildTree) {
  const std::string programs = std::string(kPrefix) + "/lib/vaultine";
  for (const char* program : {"qivVlt64", "VaultineService", "vaultinectl", "rundll32",
                              "qivVlt64.inf", "vaultine.chm/index.htm"}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(PathExists(Staged(programs + "/" + program)));
  }
  EXPECT_EQ(LinkTarget(Staged(std::string(kPrefix) + "/bin/vaultinectl")),
            "../lib/vaultine/vaultinectl");

  const std::string unit =
      testing::ReadFile(Staged(std::string(kPrefix) + "/lib/systemd/system/vaultine-boot.service"));
  EXPECT_NE(unit.find("\nExecStart=" + programs + "/vaultinectl boot\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nExecStop=-" + programs + "/vaultinectl filter unload qivVaultine\n"),
            std::string::npos)
      << unit;
  for (const char* server : {"smbd.service", "nmbd.service", "nfs-server.service"})
    EXPECT_NE(unit.find(server), std::string::npos) << server;
  // The policy goes where polkit reads it, whatever the prefix, and names the installed program.
  const std::string policy =
      testing::ReadFile(Staged("/usr/share/polkit-1/actions/com.lumivane.vaultine.policy"));
  EXPECT_NE(policy.find(">" + programs + "/vaultine</annotate>"), std::string::npos) << policy;
  const std::string entry =
      testing::ReadFile(Staged(std::string(kPrefix) + "/share/applications/vaultine.desktop"));
  EXPECT_NE(entry.find("\nExec=pkexec " + programs + "/vaultine\n"), std::string::npos) << entry;
  EXPECT_TRUE(PathExists(Staged(std::string(kPrefix) + "/share/man/man8/vaultinectl.8")));
  EXPECT_TRUE(
      PathExists(Staged(std::string(kPrefix) + "/share/bash-completion/completions/vaultinectl")));

  // No text file installed names the build tree (programs carry it in their debug information
  // only).
  std::vector<std::string> files;
  Files(stage_.path(), &files);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const std::string text = ReadSmallFile(file);
    if (text.compare(0, 4,
                     "\x7f"
                     "ELF") == 0)
      continue;
    EXPECT_EQ(text.find(BuildDir()), std::string::npos) << file;
  }
}

TEST_F(InstallationTest, InstalledCommandsAnswerHelpAndVersionFromThePrefix) {
  std::string out;
  EXPECT_EQ(Shell(Staged(std::string(kPrefix) + "/bin/vaultinectl") + " --version", &out), 0);
  EXPECT_EQ(out.rfind("vaultinectl (Vaultine) ", 0), 0u) << out;
  EXPECT_EQ(Shell(Staged(std::string(kPrefix) + "/bin/vaultinectl") + " --help", &out), 0);
  EXPECT_NE(out.find("vaultinectl uninstall"), std::string::npos) << out;
}

}  // namespace
}  // namespace vlt::e2e
