// The system log: what reaches a syslog socket, and what happens without one.
#include "platform/syslog/syslog.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "platform/testing/temp_machine.h"

namespace vlt {
namespace {

// A syslog socket of the test's own, which the log is pointed at.
class SystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/log.sock";
    // A datagram socket bound at path_ receives exactly what sendto addresses to that path.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    // WriteSystemLog reads this variable on every call, so setting it here redirects all writes in
    // the test.
    setenv("VAULTINE_SYSLOG_SOCKET", path_.c_str(), 1);
  }
  void TearDown() override {
    // Unset so that code running after the fixture no longer sends to a closed socket's path.
    unsetenv("VAULTINE_SYSLOG_SOCKET");
    close(fd_);
  }
  // The next datagram, or "" when none comes within a second.
  std::string Received() {
    struct timeval wait = {1, 0};
    // The one-second receive timeout makes a missing message yield "" instead of blocking the
    // test.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(SystemLogTest, MessageArrivesAsSyslogSendsIt) {
  SetSystemLogIdent("qivVlt64");
  ASSERT_EQ(WriteSystemLog(LogPriority::Notice, "deleted file kept\nin the bin"), 0);
  const std::string got = Received();
  // daemon facility (3) * 8 + notice (5) = 29; the time as "Dec  5 09:01:02".
  const std::regex form("<29>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} qivVlt64\\[" +
                        std::to_string(getpid()) + "\\]: deleted file kept in the bin");
  EXPECT_TRUE(std::regex_match(got, form)) << got;
  // The ident is process-wide, so the default is restored for later tests.
  SetSystemLogIdent("vaultine");
}

TEST_F(SystemLogTest, PrioritiesTakeTheDaemonFacility) {
  struct Case {
    LogPriority priority;
    const char* prefix;
  } cases[] = {
      {LogPriority::Error, "<27>"}, {LogPriority::Warning, "<28>"}, {LogPriority::Info, "<30>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The facility is 3 << 3 = 24, so Error 3 gives 27, Warning 28 and Info 30. The pid and
    // timestamp are passed in, so the whole line can be compared exactly.
    EXPECT_EQ(SystemLogDatagram(c.priority, "x", 7, "Jan  1 00:00:00", "m"),
              std::string(c.prefix) + "Jan  1 00:00:00 x[7]: m");
  }
}

TEST_F(SystemLogTest, WithoutALogTheMessageIsLostAndSaid) {
  setenv("VAULTINE_SYSLOG_SOCKET", (dir_.path() + "/nobody-listens").c_str(), 1);
  // Nothing is bound at that path, so sendto fails with ENOENT, the message is dropped and the
  // error is returned.
  EXPECT_EQ(WriteSystemLog(LogPriority::Notice, "lost"), ENOENT);
  // The socket of the fixture still works afterwards.
  setenv("VAULTINE_SYSLOG_SOCKET", path_.c_str(), 1);
  // The socket made by the failed call is reused; only the address changes, since it is built from
  // the variable each time.
  EXPECT_EQ(WriteSystemLog(LogPriority::Notice, "kept"), 0);
  EXPECT_NE(Received().find("kept"), std::string::npos);
}

TEST_F(SystemLogTest, AForkedChildLogsUnderItsOwnProcessId) {
  ASSERT_EQ(WriteSystemLog(LogPriority::Notice, "parent"), 0);
  EXPECT_NE(Received().find("[" + std::to_string(getpid()) + "]: parent"), std::string::npos);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, so the test framework's state
  // is not torn down in the child. The parent logged first, so the pid was already cached, and
  // only the fork handler's reset lets the child log its own id.
  if (child == 0) _exit(WriteSystemLog(LogPriority::Notice, "child") == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Received().find("[" + std::to_string(child) + "]: child"), std::string::npos);
}

}  // namespace
}  // namespace vlt
