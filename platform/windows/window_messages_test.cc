/*
 * Exercises window mailboxes end to end: the three message values reach the handler and its result
 * returns, handles are distinct, a closed or dead window answers ERROR_INVALID_WINDOW_HANDLE, a
 * send blocks until the handler returns or its limit passes, and, under root, a sender of another
 * uid is refused. Cross-process cases run in children forked by InChild, whose exit codes carry
 * the DWORD results.
 */
#include "platform/windows/window_messages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

// Passed through unchanged; handlers only compare against it.
constexpr UINT kActivate = 0x8880;

TEST(WindowMessagesTest, MessageReachesTheHandlerAndItsResultComesBack) {
  // Atomics, because the handler writes them on the mailbox thread while the test thread reads
  // them.
  std::atomic<UINT> seenMsg{0};
  std::atomic<uint64_t> seenW{0};
  std::atomic<int64_t> seenL{0};
  std::unique_ptr<WindowMailbox> box;
  ASSERT_EQ(WindowMailbox::Create(
                [&](UINT m, WPARAM w, LPARAM l) {
                  seenMsg = m;
                  seenW = w;
                  seenL = l;
                  return LRESULT{42};
                },
                &box),
            ERROR_SUCCESS);
  ASSERT_NE(box->handle(), kNoWindow);
  EXPECT_LE(box->handle(), 0x7FFFFFFFu);
  LRESULT result = 0;
  // A negative lParam checks that the sign survives the int64 field.
  ASSERT_EQ(SendWindowMessage(box->handle(), kActivate, 7, -9, &result), ERROR_SUCCESS);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seenMsg, kActivate);
  EXPECT_EQ(seenW, 7u);
  EXPECT_EQ(seenL, -9);
}

TEST(WindowMessagesTest, HandlesAreUniqueAndAClosedWindowReachesNobody) {
  std::set<HWND> handles;
  std::unique_ptr<WindowMailbox> boxes[3];
  for (auto& b : boxes) {
    ASSERT_EQ(WindowMailbox::Create([](UINT, WPARAM, LPARAM) { return LRESULT{1}; }, &b),
              ERROR_SUCCESS);
    handles.insert(b->handle());
  }
  EXPECT_EQ(handles.size(), 3u);
  HWND gone = boxes[1]->handle();
  // Destroying the mailbox joins its thread and unlinks the socket, so the connect finds no file.
  boxes[1].reset();
  EXPECT_EQ(SendWindowMessage(gone, kActivate, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);
  std::unique_ptr<WindowMailbox> next;
  ASSERT_EQ(WindowMailbox::Create([](UINT, WPARAM, LPARAM) { return LRESULT{1}; }, &next),
            ERROR_SUCCESS);
  // The handle counter moves forward past numbers already handed out, so the freed number is not
  // reused before the counter wraps.
  EXPECT_EQ(handles.count(next->handle()), 0u) << "a closed window's handle is not handed out";
  EXPECT_EQ(SendWindowMessage(kNoWindow, kActivate, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendWindowMessage(0x7FFFFFF0, kActivate, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);
  // Above 0x7FFFFFFF, rejected before any socket is opened.
  EXPECT_EQ(SendWindowMessage(0xFFFFFFFF, kActivate, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowMessagesTest, SendWaitsUntilTheMessageIsHandled) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  std::unique_ptr<WindowMailbox> box;
  ASSERT_EQ(WindowMailbox::Create(
                [&](UINT, WPARAM, LPARAM) {
                  std::unique_lock<std::mutex> lock(m);
                  cv.wait(lock, [&] { return release; });
                  finished = true;
                  return LRESULT{5};
                },
                &box),
            ERROR_SUCCESS);
  // With a limit, a handler that does not return in time gives ERROR_TIMEOUT.
  EXPECT_EQ(SendWindowMessage(box->handle(), kActivate, 0, 0, nullptr, 20), ERROR_TIMEOUT);
  {
    // Set under the lock so the handler's wait predicate cannot miss it. The timed-out first
    // message is still being handled; the second is accepted only after it returns, because the
    // mailbox serves one connection at a time.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  LRESULT result = 0;
  ASSERT_EQ(SendWindowMessage(box->handle(), kActivate, 0, 0, &result), ERROR_SUCCESS);
  EXPECT_TRUE(finished) << "the send returned before the handler had finished";
  EXPECT_EQ(result, 5);
}

// Runs body in a child process and returns its exit code.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  // _exit keeps the child from running the parent's exit handlers and test teardown.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(WindowMessagesTest, AnotherProcessReachesTheWindowAndADeadOneIsStale) {
  std::atomic<int> received{0};
  std::unique_ptr<WindowMailbox> box;
  ASSERT_EQ(WindowMailbox::Create(
                [&](UINT m, WPARAM, LPARAM) {
                  if (m == kActivate) ++received;
                  return LRESULT{0};
                },
                &box),
            ERROR_SUCCESS);
  HWND target = box->handle();
  EXPECT_EQ(InChild([&] {
              return static_cast<int>(SendWindowMessage(target, kActivate, 0, 0, nullptr));
            }),
            0);
  // The send returned only after the handler ran, so the count is already final.
  EXPECT_EQ(received, 1);

  // A window whose process died without closing it leaves its socket behind: stale.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(InChild([&] {
              std::unique_ptr<WindowMailbox> b;
              if (WindowMailbox::Create([](UINT, WPARAM, LPARAM) { return LRESULT{0}; }, &b))
                return 1;
              HWND h = b->handle();
              (void)!write(pipeFds[1], &h, sizeof h);
              // _exit skips the mailbox destructor: the socket file stays but nobody listens, so a
              // connect is refused.
              _exit(0);
            }),
            0);
  HWND dead = kNoWindow;
  ASSERT_EQ(read(pipeFds[0], &dead, sizeof dead), static_cast<ssize_t>(sizeof dead));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(SendWindowMessage(dead, kActivate, 0, 0, nullptr), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WindowMessagesTest, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> received{0};
  std::unique_ptr<WindowMailbox> box;
  ASSERT_EQ(WindowMailbox::Create(
                [&](UINT, WPARAM, LPARAM) {
                  ++received;
                  return LRESULT{0};
                },
                &box),
            ERROR_SUCCESS);
  // Let "nobody" reach the socket folder: the temporary machine and the folder made for it.
  std::string root = testing::MachineRoot();
  // Opens the folders above the socket folder to uid 65534; the socket folder is 01777 and the
  // socket 0666, so the refusal comes from the peer check.
  chmod(root.c_str(), 0755);
  chmod(root.substr(0, root.find_last_of('/')).c_str(), 0755);
  HWND target = box->handle();
  int rc = InChild([&] {
    // The group is dropped first, since after the uid drop setresgid would fail; 99 marks a failed
    // drop.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 99;
    return static_cast<int>(SendWindowMessage(target, kActivate, 0, 0, nullptr));
  });
  EXPECT_EQ(rc, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(received, 0);
}

}  // namespace
}  // namespace vlt
