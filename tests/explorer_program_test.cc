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

namespace vlt {
namespace {

constexpr char16_t kSettings[] = u"Software\\Lumivane\\Vaultine\\Settings";

using Program = e2e::StartedProgram;
using e2e::WaitUntil;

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
  ASSERT_TRUE(WaitUntil([] { return StoredWindow() != kNoWindow; })) << "no window";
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
