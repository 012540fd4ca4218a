/*
 * Tests the single-instance hand-off against a real settings store. A published handle receives
 * messages on the GUI thread, and the sender blocks until they are handled. A second start with a
 * stale stored handle still detects the running instance but reaches no window. A second process,
 * started from this same test binary, notifies the first. Each fixture test starts from a freshly
 * deleted and reopened store, and the disabled test is the child half of the two-process test.
 */
#include "common/desktop/qivInstance.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>

#include "common/desktop/qivOptions.h"
#include "common/qivSysUtils.h"
#include "platform/base/machine.h"

namespace {

const QString kMutex = "qivVaultineControlAppInstanceMutex";
const QString kHandle = "qivVaultineControlWindowHandle";

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString key = QString::fromStdU16String(kSettingsKey);
    // Deleting and reopening the key gives each test an empty store, so no handle stored by an
    // earlier test leaks in.
    ASSERT_TRUE(qivDeleteSettings(vlt::HKEY_LOCAL_MACHINE, key));
    ASSERT_TRUE(qivOpenSettings(vlt::HKEY_LOCAL_MACHINE, key));
  }
  void TearDown() override { qivCloseSettings(); }
  static QString User() { return QString::fromStdU16String(qivUserName()); }
};

TEST_F(InstanceTest, MessagesReachTheWindowThreadAndTheSenderWaits) {
  std::atomic<int> handled{0};
  // Written by the handler on the window thread and read only after the sender has joined.
  bool onWindowThread = false;
  vlt::HWND handle = vlt::kNoWindow;
  {
    QWidget window;
    handle =
        qivPublishWindowHandle(&window, kHandle, [&](vlt::UINT msg, vlt::WPARAM w, vlt::LPARAM l) {
          onWindowThread = QThread::currentThread() == qApp->thread();
          if (msg == kActivateInstanceMessage && w == 0 && l == 0) ++handled;
          // A distinctive result lets the test check that the handler's return value reaches the
          // sender.
          return vlt::LRESULT{7};
        });
    ASSERT_NE(handle, vlt::kNoWindow);
    EXPECT_EQ(qivWindowHandle(&window), handle);
    int32_t stored = 0;
    // The handle is stored as a 32-bit int, so it is read back the same way and compared after a
    // cast.
    ASSERT_TRUE(qivReadInt(kHandle + User(), stored));
    EXPECT_EQ(static_cast<vlt::HWND>(stored), handle);

    std::atomic<bool> done{false};
    vlt::DWORD rc = 1;
    vlt::LRESULT result = 0;
    // The send runs on another thread because it blocks until the window thread has handled the
    // message.
    std::thread sender([&] {
      rc = vlt::SendWindowMessage(handle, kActivateInstanceMessage, 0, 0, &result);
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    sender.join();
    EXPECT_EQ(rc, vlt::ERROR_SUCCESS);
    EXPECT_EQ(result, 7);
    // Exactly one hand-off for one send.
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(onWindowThread);
  }
  // The window is gone: its handle reaches nobody.
  EXPECT_EQ(vlt::SendWindowMessage(handle, kActivateInstanceMessage, 0, 0, nullptr),
            vlt::ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(InstanceTest, SecondStartWithAStaleHandleReachesNobody) {
  std::unique_ptr<vlt::NamedMutex> first, second;
  vlt::DWORD sent = 0;
  // First start: nobody holds the mutex yet, so this call creates it and reports no running
  // instance.
  EXPECT_FALSE(qivNotifyRunningInstance(kMutex, kHandle, &first, &sent));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(qivWriteInt(kHandle + User(), 0x7FFFFF00));  // a window that no longer exists
  // The mutex exists, so a running instance is reported, but the send finds no window.
  EXPECT_TRUE(qivNotifyRunningInstance(kMutex, kHandle, &second, &sent));
  EXPECT_EQ(sent, vlt::ERROR_INVALID_WINDOW_HANDLE);
  first.reset();
  second.reset();
  // Once both holders have released it, the mutex is gone and a new start is again the first.
  EXPECT_FALSE(qivNotifyRunningInstance(kMutex, kHandle, &first, &sent)) << "nobody holds it now";
}

// Two real processes: this one runs the window; a second start of the test program finds the
// mutex and sends the activation message to the handle this one stored.
TEST_F(InstanceTest, SecondProcessNotifiesTheFirst) {
  std::unique_ptr<vlt::NamedMutex> mutex;
  // This process acts as the running instance and keeps the mutex until the test ends.
  ASSERT_FALSE(qivNotifyRunningInstance(kMutex, kHandle, &mutex));
  QWidget window;
  int activations = 0;
  ASSERT_NE(qivPublishWindowHandle(&window, kHandle,
                                   [&](vlt::UINT msg, vlt::WPARAM, vlt::LPARAM) {
                                     if (msg == kActivateInstanceMessage) ++activations;
                                     return vlt::LRESULT{0};
                                   }),
            vlt::kNoWindow);

  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child opens the settings store under the same root, so it reads the handle this process
  // stored.
  env.insert("VLT_INSTANCE_ROOT", QString::fromStdString(vlt::VaultineRoot()));
  second.setProcessEnvironment(env);
  second.setProcessChannelMode(QProcess::ForwardedChannels);
  QEventLoop loop;
  QObject::connect(&second, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&second, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  // Guards against a child that never exits; the state check below then fails instead of hanging.
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  // Runs this same test binary, limited to the disabled child test.
  second.start(
      QCoreApplication::applicationFilePath(),
      {"--gtest_filter=DISABLED_InstanceSecondStart.*", "--gtest_also_run_disabled_tests"});
  loop.exec();  // the window thread runs while the second process sends
  ASSERT_EQ(second.state(), QProcess::NotRunning);
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  // The child's send reached this window exactly once.
  EXPECT_EQ(activations, 1);
}

// The second process of SecondProcessNotifiesTheFirst; runs only when that test starts it.
TEST(DISABLED_InstanceSecondStart, SendsTheActivationMessage) {
  const char* root = getenv("VLT_INSTANCE_ROOT");
  // Fails fast when this test is run directly rather than by the parent test.
  ASSERT_NE(root, nullptr) << "started only by InstanceTest.SecondProcessNotifiesTheFirst";
  setenv("VAULTINE_ROOT", root, 1);
  ASSERT_TRUE(qivOpenSettings(vlt::HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
  std::unique_ptr<vlt::NamedMutex> mutex;
  vlt::DWORD sent = 1;
  // The mutex held by the parent makes this start a second one, and the send reaches the parent's
  // window.
  EXPECT_TRUE(qivNotifyRunningInstance(kMutex, kHandle, &mutex, &sent));
  EXPECT_EQ(sent, vlt::ERROR_SUCCESS);
  qivCloseSettings();
}

}  // namespace
