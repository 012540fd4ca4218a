// The system log of the real filter host: every deletion the filter diverts into the bin is one
// line with the volume, the path, the deleting process, its pid and its user. The host is
// pointed at a syslog socket of the test's own, which stands for /dev/log.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>

#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

class FilterHostSyslogTest : public FilterHostTest {
 protected:
  void SetUp() override {
    log_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log_, 0);
    const std::string path = socketDir_.path() + "/dev-log";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(log_, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    // The host inherits the loader's environment.
    setenv("VAULTINE_SYSLOG_SOCKET", path.c_str(), 1);
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    device_ = Volume(u'P', "vol", &root_);
    ASSERT_NO_FATAL_FAILURE(Protect({device_}));
    ASSERT_TRUE(HostMountAt(root_)) << HostLog();
  }
  void TearDown() override {
    FilterHostTest::TearDown();
    unsetenv("VAULTINE_SYSLOG_SOCKET");
    if (log_ >= 0) close(log_);
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // The next message the host logged, or "" when none comes within the time given.
  std::string NextMessage(int seconds = 5) {
    struct timeval wait = {seconds, 0};
    setsockopt(log_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[8192];
    ssize_t n = recv(log_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  testing::TempDir socketDir_;
  int log_ = -1;
  std::u16string device_;
  std::string root_;
};

TEST_F(FilterHostSyslogTest, ADeletionByNobodyIsLoggedWithItsUser) {
  ASSERT_EQ(mkdir(P("home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("home/nobody").c_str(), 0755), 0);
  ASSERT_EQ(chown(P("home/nobody").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(RunAs({"sh", "-c", "echo draft > draft.tmp; echo notes > notes.txt"}, kNobody,
                  P("home/nobody")),
            0);
  // An excluded file goes for good and says nothing; the protected one is kept and logged.
  ASSERT_EQ(RunAs({"rm", "draft.tmp", "notes.txt"}, kNobody, P("home/nobody")), 0);
  const std::string message = NextMessage();
  const std::regex line("<29>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} qivVlt64\\[" +
                        std::to_string(hostPid_) +
                        "\\]: deleted file kept in the bin: volume (.*), path (.*), process rm, "
                        "pid ([0-9]+), user nobody \\(uid 65534\\)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(message, parts, line)) << message << "\n" << HostLog();
  EXPECT_TRUE(EqualsNoCase(Utf8ToUtf16(parts[1].str()), device_)) << parts[1];
  EXPECT_EQ(parts[2].str(), P("home/nobody/notes.txt"));
  EXPECT_NE(std::stoi(parts[3].str()), hostPid_);
  // One line per deletion: nothing about the excluded file.
  EXPECT_EQ(NextMessage(1), "");
}

}  // namespace
}  // namespace vlt::e2e
