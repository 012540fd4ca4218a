/*
 * Checks the /proc-backed process queries against the running test binary and a child it starts.
 * The snapshot test finds its own entry, its parent's id, a name for every entry and strictly
 * rising ids. The path test reads its own image with an empty volume table and again after
 * declaring its folder as drive B, expecting the Linux, device and drive forms. The last test
 * starts a copy of sleep, deletes the copy and expects the reported path to be the copy's own path
 * with no deleted marker. Tests that declare volumes clear the shared volume table before and
 * after.
 */
#include "platform/process/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/process/programs.h"
#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

std::string OwnImage() {
  char buf[4096];
  // A failed readlink gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

TEST(Processes, SnapshotHoldsThisProcess) {
  std::vector<ProcessEntry> all;
  ASSERT_EQ(CreateProcessSnapshot(&all), ERROR_SUCCESS);
  // More than one entry: at least this process and its parent.
  ASSERT_GT(all.size(), 1u);
  const ProcessEntry* self = nullptr;
  for (const auto& p : all) {
    if (p.processId == GetCurrentProcessId()) self = &p;
    EXPECT_FALSE(p.exeFile.empty()) << p.processId;
  }
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->exeFile, u"platform_process_test");
  EXPECT_EQ(self->parentProcessId, DWORD(getppid()));
  // Strict order also proves that no id appears twice.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].processId, all[i].processId);
}

TEST(Processes, ImagePathsInEveryForm) {
  vlt::testing::ClearVolumeTable();
  std::string image = OwnImage();
  std::u16string path;
  ASSERT_EQ(GetModuleFileNameEx(GetCurrentProcessId(), &path), ERROR_SUCCESS);
  EXPECT_EQ(path, Utf8ToUtf16(image));  // on no volume: the Linux path
  ASSERT_EQ(GetModuleBaseName(GetCurrentProcessId(), &path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"platform_process_test");

  std::u16string device = vlt::testing::DeclareVolume(u'B', Folder(image));
  ASSERT_FALSE(device.empty());
  ASSERT_EQ(GetProcessImageFileName(GetCurrentProcessId(), &path), ERROR_SUCCESS);
  EXPECT_EQ(path, device + u"\\platform_process_test");
  ASSERT_EQ(GetModuleFileNameEx(GetCurrentProcessId(), &path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"B:\\platform_process_test");
  vlt::testing::ClearVolumeTable();

  // An id this high is expected to name no process, and the output must come back empty.
  EXPECT_EQ(GetModuleFileNameEx(0x7FFFFFF0u, &path), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(path.empty());
}

TEST(Processes, ADeletedImageKeepsItsName) {
  vlt::testing::TempDir dir;
  std::string copy = dir.path() + "/sleeper";
  ASSERT_EQ(system(("cp /bin/sleep " + copy).c_str()), 0);
  ShellExecuteInfo info;
  info.file = Utf8ToUtf16(copy);
  info.parameters = u"30";
  ShellExecuteResult started;
  ASSERT_EQ(ShellExecuteEx(info, &started), ERROR_SUCCESS);
  // Deleting the running image makes the kernel append " (deleted)" to the exe link, which
  // ImagePath strips again.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  std::u16string path;
  // The child may still be between fork and exec for a moment.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(GetModuleFileNameEx(started.processId, &path), ERROR_SUCCESS);
    if (path == Utf8ToUtf16(copy)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(path, Utf8ToUtf16(copy));
  kill(static_cast<pid_t>(started.processId), SIGKILL);
}

}  // namespace
}  // namespace vlt
