#include "platform/port/port.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>

#include "platform/port/wire.h"

namespace vlt::port {
namespace {

// An echo server: replies with the input reversed, and the peer's uid in the status when the
// input is "uid".
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerCallbacks cb;
    cb.connect = [this](ConnectionId, uint32_t) {
      ++connects;
      return STATUS_SUCCESS;
    };
    cb.disconnect = [this](ConnectionId) { ++disconnects; };
    cb.message = [this](ConnectionId id, uint32_t uid, const void* in, uint32_t inLen,
                        bool hasInput, void* out, uint32_t outLen, uint32_t* returned) {
      lastConnection = id;
      std::string s(static_cast<const char*>(in), inLen);
      if (!hasInput) return static_cast<NTSTATUS>(0x1234);
      if (s == "uid") return static_cast<NTSTATUS>(uid);
      if (s == "big") {
        std::memset(out, 'b', outLen);
        *returned = outLen;
        return STATUS_SUCCESS;
      }
      if (s.size() > outLen) return STATUS_BUFFER_TOO_SMALL;
      std::string r(s.rbegin(), s.rend());
      std::memcpy(out, r.data(), r.size());
      *returned = static_cast<uint32_t>(r.size());
      return STATUS_SUCCESS;
    };
    ASSERT_EQ(PortServer::Create(u"\\testPort", cb, 3, &server), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (server) server->Close();
  }
  std::unique_ptr<PortClient> Connect() {
    std::unique_ptr<PortClient> c;
    EXPECT_EQ(PortClient::Connect(u"\\testPort", &c), STATUS_SUCCESS);
    return c;
  }
  std::unique_ptr<PortServer> server;
  std::atomic<int> connects{0}, disconnects{0};
  std::atomic<ConnectionId> lastConnection{0};
};

TEST_F(PortTest, MessagesRoundTripWithTheirStatus) {
  auto c = Connect();
  char out[16];
  uint32_t n = 0;
  EXPECT_EQ(c->Send("abc", 3, true, out, sizeof out, &n), STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, n), "cba");
  EXPECT_EQ(c->Send(nullptr, 0, false, out, sizeof out, &n), 0x1234);
  EXPECT_EQ(c->Send("toolongforit", 12, true, out, 4, &n), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c->Send("uid", 3, true, nullptr, 0, &n), static_cast<NTSTATUS>(geteuid()));
}

TEST_F(PortTest, LargeRepliesArriveWhole) {
  auto c = Connect();
  std::string out(525316, '\0');
  uint32_t n = 0;
  ASSERT_EQ(c->Send("big", 3, true, out.data(), static_cast<uint32_t>(out.size()), &n),
            STATUS_SUCCESS);
  EXPECT_EQ(n, 525316u);
  EXPECT_EQ(out.find_first_not_of('b'), std::string::npos);
}

TEST_F(PortTest, MalformedPacketsGetInvalidParameterAndTheConnectionStays) {
  auto c = Connect();
  std::string withInputNoFlag = BuildRequest(4, "x", 1, true);
  withInputNoFlag[4] = 0;
  std::string badFlags = BuildRequest(4, nullptr, 0, false);
  badFlags[5] = 1;
  std::string hugeReply = BuildRequest(kMaxReplyBuffer + 1, nullptr, 0, false);
  const std::string cases[] = {"",       "abc",    std::string(7, '\0'), withInputNoFlag,
                               badFlags, hugeReply};
  for (const auto& p : cases) {
    SCOPED_TRACE(p.size());
    std::string raw;
    ASSERT_EQ(c->SendRaw(p, &raw), STATUS_SUCCESS);
    Reply r;
    ASSERT_TRUE(ParseReply(raw, &r));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
  }
  char out[4];
  uint32_t n;
  EXPECT_EQ(c->Send("ok", 2, true, out, sizeof out, &n), STATUS_SUCCESS);
}

TEST_F(PortTest, RandomPacketsNeverBreakTheServer) {
  auto c = Connect();
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    std::string p(rng() % 24, '\0');
    for (auto& ch : p) ch = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3);
    std::string raw;
    ASSERT_EQ(c->SendRaw(p, &raw), STATUS_SUCCESS);
    Reply r;
    ASSERT_TRUE(ParseReply(raw, &r));
  }
  char out[4];
  uint32_t n;
  EXPECT_EQ(c->Send("ok", 2, true, out, sizeof out, &n), STATUS_SUCCESS);
}

TEST_F(PortTest, ConnectionLimitAndDisconnects) {
  auto a = Connect(), b = Connect(), d = Connect();
  std::unique_ptr<PortClient> e;
  EXPECT_EQ(PortClient::Connect(u"\\testPort", &e), static_cast<NTSTATUS>(0xC0000246));
  // The first leaves; the second still talks, and a new one fits again.
  a.reset();
  for (int i = 0; i < 200 && disconnects < 1; ++i) usleep(5000);
  EXPECT_EQ(disconnects.load(), 1);
  char out[4];
  uint32_t n;
  EXPECT_EQ(b->Send("hi", 2, true, out, sizeof out, &n), STATUS_SUCCESS);
  ASSERT_EQ(PortClient::Connect(u"\\testPort", &e), STATUS_SUCCESS);
  // The server ends one connection.
  EXPECT_EQ(b->Send("hi", 2, true, out, sizeof out, &n), STATUS_SUCCESS);
  server->CloseConnection(lastConnection);
  for (int i = 0; i < 200 && disconnects < 2; ++i) usleep(5000);
  EXPECT_EQ(b->Send("hi", 2, true, out, sizeof out, &n), STATUS_PORT_DISCONNECTED);
  // Closing the server ends the rest, with their callbacks, and removes the socket.
  server->Close();
  EXPECT_EQ(connects.load(), disconnects.load());
  EXPECT_EQ(d->Send("hi", 2, true, out, sizeof out, &n), STATUS_PORT_DISCONNECTED);
  struct stat st;
  EXPECT_NE(stat(PortSocketPath(u"\\testPort").c_str(), &st), 0);
  std::unique_ptr<PortClient> f;
  EXPECT_EQ(PortClient::Connect(u"\\testPort", &f), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PortTest, NamesAndCollisions) {
  std::unique_ptr<PortServer> second;
  EXPECT_EQ(PortServer::Create(u"\\testPort", {}, 1, &second), STATUS_OBJECT_NAME_COLLISION);
  for (const char16_t* bad : {u"", u"\\", u"\\..", u"\\a/b", u"\\a\\b"})
    EXPECT_EQ(PortSocketPath(bad), "");
  std::unique_ptr<PortClient> c;
  EXPECT_EQ(PortClient::Connect(u"\\nobodyHere", &c), STATUS_OBJECT_NAME_NOT_FOUND);
  // A stale socket file (no server behind it) is replaced.
  std::string stale = PortSocketPath(u"\\stalePort");
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  std::unique_ptr<PortServer> fresh;
  EXPECT_EQ(PortServer::Create(u"\\stalePort", {}, 1, &fresh), STATUS_SUCCESS);
}

TEST_F(PortTest, ServerSeesTheUidOfAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The folders above the temporary machine root must let the user reach the socket.
  std::string path = PortSocketPath(u"\\testPort");
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    chmod(path.substr(0, at).c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(10);
    std::unique_ptr<PortClient> c;
    if (PortClient::Connect(u"\\testPort", &c)) _exit(11);
    uint32_t n;
    _exit(c->Send("uid", 3, true, nullptr, 0, &n) == 65534 ? 0 : 12);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vlt::port
