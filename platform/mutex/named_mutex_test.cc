/*
 * Checks NamedMutex across handles, threads and forked child processes: what creation reports
 * while other handles are or were open, recursive ownership per thread, waits against an owner in
 * another process, abandonment when that process dies owning the mutex, and that unusual names
 * stay inside the lock folder. Child processes are driven step by step over pipes, so each check
 * runs at a known point on the other side.
 */
#include "platform/mutex/named_mutex.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/base/machine.h"

namespace vlt {
namespace {

// A child process driven through two pipes: it runs body, which may talk to the parent with
// Signal and Await, and exits with body's result.
class Child {
 public:
  // The constructor forks at once. In the child, body runs and its return value becomes the exit
  // status through _exit, so the child never returns into the test runner and runs no destructors.
  template <typename Body>
  explicit Child(Body body) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    // Each side closes the pipe ends it does not use, so a read sees end of file once the other
    // side has exited.
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      toParent_ = up[1];
      fromParent_ = down[0];
      _exit(body(*this));
    }
    close(up[1]);
    close(down[0]);
    fromChild_ = up[0];
    toChild_ = down[1];
  }
  // Joins a child that was not joined yet, so no child outlives its test.
  ~Child() {
    if (pid_ > 0) Join();
    close(fromChild_);
    close(toChild_);
  }
  // In the child.
  void Signal() { EXPECT_EQ(write(toParent_, "x", 1), 1); }
  void Await() {
    char c;
    (void)!read(fromParent_, &c, 1);
  }
  // In the parent.
  void Tell() { EXPECT_EQ(write(toChild_, "x", 1), 1); }
  // False when the child exited without signalling, for instance when body returned an error code
  // early; ASSERT_TRUE(child.Heard()) then fails instead of blocking.
  bool Heard() {
    char c;
    return read(fromChild_, &c, 1) == 1;
  }
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // 100 marks a child that did not exit normally, apart from the codes 0 to 3 that the bodies
    // return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

 private:
  pid_t pid_ = -1;
  int toParent_ = -1, fromParent_ = -1, fromChild_ = -1, toChild_ = -1;
};

TEST(NamedMutexTest, ExistsWhileAnyHandleIsOpenInThisProcess) {
  std::unique_ptr<NamedMutex> first, second, third;
  ASSERT_EQ(CreateNamedMutex(u"qivTestInstanceMutexbob", false, &first), ERROR_SUCCESS);
  EXPECT_EQ(CreateNamedMutex(u"qivTestInstanceMutexbob", false, &second), ERROR_ALREADY_EXISTS);
  ASSERT_NE(second, nullptr);  // the handle is usable all the same
  EXPECT_EQ(CreateNamedMutex(u"qivTestInstanceMutexBOB", false, &third), ERROR_SUCCESS)
      << "names are compared exactly";
  // Once both handles of the lower-case name are closed, nothing counts for it and creating it
  // again reports a new mutex; third stays open but has another name.
  first.reset();
  second.reset();
  EXPECT_EQ(CreateNamedMutex(u"qivTestInstanceMutexbob", false, &first), ERROR_SUCCESS);
}

TEST(NamedMutexTest, HandleOfAnotherProcessCountsUntilItDies) {
  const std::u16string name = u"qivTestCrossProcess";
  Child child([&](Child& self) {
    std::unique_ptr<NamedMutex> m;
    if (CreateNamedMutex(name, false, &m) != ERROR_SUCCESS) return 1;
    self.Signal();
    self.Await();
    return 0;
  });
  ASSERT_TRUE(child.Heard());
  std::unique_ptr<NamedMutex> m;
  EXPECT_EQ(CreateNamedMutex(name, false, &m), ERROR_ALREADY_EXISTS);
  // The parent closes its own handle first, so that after the child exits no handle of the name is
  // open and creation reports a new mutex.
  m.reset();
  child.Tell();
  EXPECT_EQ(child.Join(), 0);
  EXPECT_EQ(CreateNamedMutex(name, false, &m), ERROR_SUCCESS);
  std::unique_ptr<NamedMutex> opened;
  EXPECT_EQ(OpenNamedMutex(u"qivNobodyHoldsThis", &opened), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(opened, nullptr);
  // m is open again at this point, so opening by name succeeds.
  EXPECT_EQ(OpenNamedMutex(name, &opened), ERROR_SUCCESS);
}

TEST(NamedMutexTest, OwnershipIsPerThreadAndRecursive) {
  std::unique_ptr<NamedMutex> m;
  // initialOwner with a new mutex leaves this thread owning it at one level; the Wait(0) below
  // raises that to two.
  ASSERT_EQ(CreateNamedMutex(u"qivTestThreads", true, &m), ERROR_SUCCESS);
  EXPECT_EQ(m->Wait(0), WAIT_OBJECT_0);  // the owner may wait again
  std::atomic<DWORD> other{12345};
  // Another thread of the same process does not share the ownership: its wait times out after 30
  // ms, and its release is refused.
  std::thread([&] { other = m->Wait(30); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  std::thread([&] { other = m->Release(); }).join();
  EXPECT_EQ(other, ERROR_NOT_OWNER);

  EXPECT_EQ(m->Release(), ERROR_SUCCESS);
  std::thread([&] { other = m->Wait(0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT) << "one release of two waits keeps the ownership";
  EXPECT_EQ(m->Release(), ERROR_SUCCESS);
  EXPECT_EQ(m->Release(), ERROR_NOT_OWNER);

  // A second handle of the same name shares the ownership of this process's threads.
  std::unique_ptr<NamedMutex> again;
  ASSERT_EQ(CreateNamedMutex(u"qivTestThreads", false, &again), ERROR_ALREADY_EXISTS);
  std::thread([&] {
    other = again->Wait(INFINITE);
    // The thread takes ownership through again, then waits on m without blocking. This succeeds
    // only if ownership belongs to the thread across both handles. It releases both levels before
    // it ends.
    if (other == WAIT_OBJECT_0) other = m->Wait(0) == WAIT_OBJECT_0 ? 0u : 1u;
    (void)again->Release();
    (void)m->Release();
  }).join();
  EXPECT_EQ(other, 0u);
  // Succeeds at once only because the helper thread released both levels.
  EXPECT_EQ(m->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(m->Release(), ERROR_SUCCESS);
}

TEST(NamedMutexTest, WaitAcrossProcessesAndAbandonment) {
  const std::u16string name = u"VaultineMaintenanceMutexTest";
  std::unique_ptr<NamedMutex> m;
  ASSERT_EQ(CreateNamedMutex(name, false, &m), ERROR_SUCCESS);

  // A child that owns the mutex, then releases it when told.
  {
    Child child([&](Child& self) {
      std::unique_ptr<NamedMutex> c;
      if (CreateNamedMutex(name, false, &c) != ERROR_ALREADY_EXISTS) return 1;
      if (c->Wait(INFINITE) != WAIT_OBJECT_0) return 2;
      self.Signal();
      self.Await();
      return c->Release() == ERROR_SUCCESS ? 0 : 3;
    });
    ASSERT_TRUE(child.Heard());
    EXPECT_EQ(m->Wait(20), WAIT_TIMEOUT);
    child.Tell();
    EXPECT_EQ(m->Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(child.Join(), 0);
    EXPECT_EQ(m->Release(), ERROR_SUCCESS);
  }
  // A child that dies owning it: the next wait is told so and owns the mutex.
  {
    Child child([&](Child& self) {
      std::unique_ptr<NamedMutex> c;
      if (CreateNamedMutex(name, false, &c) != ERROR_ALREADY_EXISTS) return 1;
      if (c->Wait(INFINITE) != WAIT_OBJECT_0) return 2;
      self.Signal();
      self.Await();
      // _exit leaves the process before c is destroyed, so no release happens.
      _exit(0);  // no release
    });
    ASSERT_TRUE(child.Heard());
    child.Tell();
    // The child's handle closed with its process while it still owned the mutex, so this wait
    // takes ownership and reports WAIT_ABANDONED.
    EXPECT_EQ(m->Wait(INFINITE), WAIT_ABANDONED);
    EXPECT_EQ(child.Join(), 0);
    EXPECT_EQ(m->Release(), ERROR_SUCCESS);
    EXPECT_EQ(m->Wait(0), WAIT_OBJECT_0) << "a proper release is not reported abandoned";
    EXPECT_EQ(m->Release(), ERROR_SUCCESS);
  }
}

TEST(NamedMutexTest, NamesNeverBecomePaths) {
  const std::u16string names[] = {u"..", u"../../escape", u"Global\\qiv/x", u"Ünïcode ✓",
                                  std::u16string(250, u'n')};
  // Each handle closes at the end of its iteration. The 250-unit name is within the 260 limit; the
  // 261-unit name below is over it.
  for (const auto& name : names) {
    std::unique_ptr<NamedMutex> m;
    EXPECT_EQ(CreateNamedMutex(name, false, &m), ERROR_SUCCESS);
  }
  std::unique_ptr<NamedMutex> m;
  EXPECT_EQ(CreateNamedMutex(u"", false, &m), ERROR_INVALID_NAME);
  EXPECT_EQ(CreateNamedMutex(std::u16string(261, u'n'), false, &m), ERROR_FILENAME_EXCED_RANGE);

  // Everything stays in the lock folder: no file appeared beside it or above it.
  int inFolder = 0;
  std::string dir = VaultineRoot() + "/run/mutex";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++inFolder;
  closedir(d);
  EXPECT_GE(inFolder, 5);
  // These are the files that "../../escape" would reach if a name were used as a path.
  EXPECT_NE(access((VaultineRoot() + "/escape.lock").c_str(), F_OK), 0);
  EXPECT_NE(access((VaultineRoot() + "/run/escape.lock").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vlt
