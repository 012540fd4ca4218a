// The Control Center as a program runs a maintenance pass as soon as it starts: an entry past
// the age limit leaves the bin, a young one stays, and the pass's figures are stored.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "driver/bin_naming.h"
#include "driver/config_record.h"
#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"
#include "platform/users/users.h"
#include "platform/windows/window_messages.h"
#include "tests/e2e_util.h"

extern char** environ;

namespace vlt {
namespace {

constexpr char16_t kSettings[] = u"Software\\Lumivane\\Vaultine\\Settings";

std::string EntryName(const std::u16string& name, uint64_t fileTime) {
  const std::u16string volume = u"\\Device\\HarddiskVolume9";
  const std::u16string parent = u"\\Users\\";
  const std::u16string full = volume + parent + name;
  FileNameInfo file;
  file.volume = volume;
  file.parentDir = parent;
  file.finalComponent = name;
  file.fullPath = full;
  ConfigViews views;
  views.undeleteDir = u"\\_VAULTINE_\\";
  views.separationChar = kDefaultSeparationChars;
  views.storeFileName = views.storeDeletionTime = views.storeProcess = true;
  std::optional<WString> target = BuildBinName(file, u"bash", views, ManualClock(fileTime));
  // If the name holds no backslash, rfind gives npos and npos + 1 wraps to 0, so the whole name is
  // kept; when BuildBinName yields nothing, the plain name is used.
  return Utf16ToUtf8(target ? target->substr(target->rfind(u'\\') + 1) : name);
}

// lstat is used so that a symlink counts as present even when its target does not exist.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(ControlMaintenanceTest, ProgramStartRunsAPassAtOnce) {
  if (!std::filesystem::exists(e2e::BinPath("vaultine")))
    GTEST_SKIP() << "the Control Center is not built (no GUI build)";
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: the volume table";
  testing::TempDir dir;
  // The table is cleared before C is declared, so the pass sees only the temporary directory as a
  // volume.
  testing::ClearVolumeTable();
  const std::string volume = dir.path() + "/c";
  mkdir(volume.c_str(), 0755);
  ASSERT_FALSE(testing::DeclareVolume(u'C', volume).empty());
  // Times are in file-time ticks: the old entry is 20 days back and the young one 1 day back,
  // against the 10-day limit set below.
  const uint64_t now = SystemClock().SystemTime();
  dir.WriteFile("c/_VAULTINE_/Users/" + EntryName(u"old.doc", now - 20 * kFileTimeTicksPerDay),
                "old");
  dir.WriteFile("c/_VAULTINE_/Users/" + EntryName(u"young.doc", now - kFileTimeTicksPerDay),
                "young");
  // The same inputs give the same name, so these paths match the files written above.
  const std::string old =
      volume + "/_VAULTINE_/Users/" + EntryName(u"old.doc", now - 20 * kFileTimeTicksPerDay);
  const std::string young =
      volume + "/_VAULTINE_/Users/" + EntryName(u"young.doc", now - kFileTimeTicksPerDay);

  // Only the age rule may delete here, whatever this machine's disk holds.
  HKEY key;
  // The key is dropped first so that values left by earlier runs cannot add other deletion rules.
  ASSERT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, kSettings));
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_ALL_ACCESS, &key, nullptr), 0);
  // The age rule is on at 10 days; the maximum-size and minimum-free-space values are set to 0, or
  // to 1 and 10 for the size figures, so only the age rule applies.
  const std::pair<const char16_t*, DWORD> limits[] = {
      {u"ALL VOLUMESAlwaysDeleteIfDaysOldEnabled", 1},
      {u"ALL VOLUMESAlwaysDeleteIfDaysOld", 10},
      {u"ALL VOLUMESMaintainMaximumSize", 0},
      {u"ALL VOLUMESMaximumSizeAsPercentage", 1},
      {u"ALL VOLUMESMaximumSize", 10},
      {u"ALL VOLUMESMinimumFreeSpace", 0},
      {u"ALL VOLUMESMinimumFreeSpaceAsPercentage", 0},
  };
  for (const auto& [name, value] : limits)
    ASSERT_EQ(RegSetValueEx(key, name, REG_DWORD, &value, sizeof value), 0);
  RegCloseKey(key);

  // The child sends its standard input and output to /dev/null, keeps standard error, and draws
  // its windows on Qt's offscreen platform; it exits with 127 if execve fails.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string path = e2e::BinPath("vaultine");
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execve(path.c_str(), argv, environ);
    _exit(127);
  }
  bool gone = false;
  // Polls every 50 ms for up to 60 s (1200 rounds); gone keeps the result of the last check.
  for (int i = 0; i < 1200 && !(gone = !Exists(old)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone) << "the first pass did not remove the old entry";
  EXPECT_TRUE(Exists(young));

  // The figures are written when the pass ends; then the program is asked to end.
  DWORD deleted = 0;
  // The value only appears when the pass ends, so opening and querying are retried for up to 60 s;
  // if it never appears, deleted stays 0 and the check below fails.
  for (int i = 0; i < 1200; ++i) {
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      DWORD size = sizeof deleted, type = 0;
      LONG rc = RegQueryValueEx(key, u"NumberOfDeletedFilesC:", &type, &deleted, &size);
      RegCloseKey(key);
      if (rc == ERROR_SUCCESS) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(deleted, 1u);
  HKEY settings;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &settings), 0);
  DWORD handle = 0, size = sizeof handle, type = 0;
  // The window handle is stored per user, under a value name that ends with the user name.
  ASSERT_EQ(RegQueryValueEx(settings, u"qivVaultineControlWindowHandle" + qivUserName(), &type,
                            &handle, &size),
            0);
  RegCloseKey(settings);
  // The message to the stored window is the request to end, and the process exit is awaited below.
  EXPECT_EQ(SendWindowMessage(static_cast<HWND>(handle), 0x8880, 0, 0, nullptr), ERROR_SUCCESS);
  int status = 0;
  for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A process still alive after 60 s is killed and reaped, so no zombie is left; its status then
  // shows a signal, and the exit check fails as well.
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Cleared again so later tests start without the C mapping.
  testing::ClearVolumeTable();
}

}  // namespace
}  // namespace vlt
