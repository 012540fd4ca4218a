// The explorer as a program: one instance per user. A second start hands over to the running
// explorer and ends without a window of its own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qivRegistry.h"
#include "common/qivSysUtils.h"
#include "platform/registry/registry.h"
#include "platform/windows/window_messages.h"
#include "tests/e2e_util.h"

extern char** environ;

namespace vlt {
namespace {

constexpr char16_t kSettings[] = u"Software\\Lumivane\\Vaultine\\Settings";

// A started program that is killed when the test ends without it having ended.
class Program {
 public:
  explicit Program(const std::string& path) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      execve(path.c_str(), argv, environ);
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, -1 for an abnormal end, -2 when it still runs after the time given.
  int Wait(int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -2;
  }
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
};

bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The explorer's window handle stored for this user; kNoWindow when none is stored.
HWND StoredWindow() {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettings, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return kNoWindow;
  std::string bytes;
  DWORD type = 0;
  uint32_t value = kNoWindow;
  if (RegQueryValueBytes(key, u"qivVaultViewWindowHandle" + qivUserName(), &type, &bytes) ==
          ERROR_SUCCESS &&
      bytes.size() == 4)
    std::memcpy(&value, bytes.data(), 4);
  RegCloseKey(key);
  return value;
}

TEST(ExplorerProgramTest, ASecondStartActivatesTheFirstAndEnds) {
  if (!std::filesystem::exists(e2e::BinPath("VaultView")))
    GTEST_SKIP() << "the explorer is not built (no GUI build)";
  ASSERT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, kSettings));

  Program first(e2e::BinPath("VaultView"));
  ASSERT_TRUE(WaitFor([] { return StoredWindow() != kNoWindow; })) << "no window";
  const HWND window = StoredWindow();

  Program second(e2e::BinPath("VaultView"));
  EXPECT_EQ(second.Wait(60), 0);
  // The second start made no window: a window would have published a handle of its own.
  EXPECT_EQ(StoredWindow(), window);
  EXPECT_TRUE(first.Running());
  // The first still answers: the hand-off reached a live window and left it running.
  EXPECT_EQ(SendWindowMessage(window, 0x8880, 0, 0, nullptr), ERROR_SUCCESS);

  // A third start is handed over the same way while the first runs.
  Program third(e2e::BinPath("VaultView"));
  EXPECT_EQ(third.Wait(60), 0);
  EXPECT_EQ(StoredWindow(), window);

  first.Terminate();
  EXPECT_NE(first.Wait(60), -2);
  EXPECT_EQ(SendWindowMessage(window, 0x8880, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
}  // namespace vlt
