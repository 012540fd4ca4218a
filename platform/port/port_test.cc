/*
 * Tests ports end to end against an in-process echo server: replies and statuses in both
 * directions, large replies, malformed and random packets, connection limits and disconnect
 * callbacks, name checks and stale socket files. The tests that run as root fork children that
 * switch to other uids. They show the uid the server sees and the per-user limits, with Holder
 * reporting each child's results back over a pipe.
 */
#include "platform/port/port.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "platform/port/wire.h"

namespace vlt::port {
namespace {

// An echo server: replies with the input reversed, and the peer's uid in the status when the
// input is "uid".
class PortTest : public ::testing::Test {
 protected:
  // The limit of 3 goes through DefaultPortLimits, which gives each user all 3 connections and no
  // reserve, so a single test user can fill the port.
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
      // A request without input gets 0x1234, which shows that the hasInput flag reaches the
      // callback.
      if (!hasInput) return static_cast<NTSTATUS>(0x1234);
      // The peer's uid is sent back as the status, so the client can check which uid the server
      // saw.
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
  // 12 input bytes against a 4-byte reply buffer: the callback refuses it and *returned stays 0.
  EXPECT_EQ(c->Send("toolongforit", 12, true, out, 4, &n), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 0u);
  // No reply buffer is needed, because the answer travels only in the status.
  EXPECT_EQ(c->Send("uid", 3, true, nullptr, 0, &n), static_cast<NTSTATUS>(geteuid()));
}

TEST_F(PortTest, LargeRepliesArriveWhole) {
  auto c = Connect();
  std::string out(525316, '\0');
  uint32_t n = 0;
  ASSERT_EQ(c->Send("big", 3, true, out.data(), static_cast<uint32_t>(out.size()), &n),
            STATUS_SUCCESS);
  // The whole reply arrives as one packet and fills the buffer exactly.
  EXPECT_EQ(n, 525316u);
  EXPECT_EQ(out.find_first_not_of('b'), std::string::npos);
}

TEST_F(PortTest, MalformedPacketsGetInvalidParameterAndTheConnectionStays) {
  auto c = Connect();
  std::string withInputNoFlag = BuildRequest(4, "x", 1, true);
  // The request is altered at byte offset 4 after being built, so the sizes stay consistent and
  // only that byte is off.
  withInputNoFlag[4] = 0;
  std::string badFlags = BuildRequest(4, nullptr, 0, false);
  badFlags[5] = 1;
  // Built directly rather than through Send, which would refuse it on the client side, so the
  // server's own check is exercised.
  std::string hugeReply = BuildRequest(kMaxReplyBuffer + 1, nullptr, 0, false);
  const std::string cases[] = {"",       "abc",    std::string(7, '\0'), withInputNoFlag,
                               badFlags, hugeReply};
  for (const auto& p : cases) {
    SCOPED_TRACE(p.size());
    std::string raw;
    // Each malformed packet still gets a well-formed reply, and the final Send shows the
    // connection survived.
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
    // The fixed seed makes any failure repeatable. Packets are 0 to 23 bytes long; one byte in
    // four is random and the rest are 0 to 2.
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
  // The fourth connection is over the 3 allowed and gets the connection-limit status in place of a
  // greeting.
  EXPECT_EQ(PortClient::Connect(u"\\testPort", &e), static_cast<NTSTATUS>(0xC0000246));
  // The first leaves; the second still talks, and a new one fits again.
  a.reset();
  // Disconnect callbacks run on the server's threads, so this polls for up to 200 times 5 ms.
  for (int i = 0; i < 200 && disconnects < 1; ++i) usleep(5000);
  EXPECT_EQ(disconnects.load(), 1);
  char out[4];
  uint32_t n;
  EXPECT_EQ(b->Send("hi", 2, true, out, sizeof out, &n), STATUS_SUCCESS);
  // Fits again because the accept thread reaps the finished connection before counting.
  ASSERT_EQ(PortClient::Connect(u"\\testPort", &e), STATUS_SUCCESS);
  // The server ends one connection.
  EXPECT_EQ(b->Send("hi", 2, true, out, sizeof out, &n), STATUS_SUCCESS);
  server->CloseConnection(lastConnection);
  for (int i = 0; i < 200 && disconnects < 2; ++i) usleep(5000);
  EXPECT_EQ(b->Send("hi", 2, true, out, sizeof out, &n), STATUS_PORT_DISCONNECTED);
  // Closing the server ends the rest, with their callbacks, and removes the socket.
  server->Close();
  // Close gave every accepted connection its disconnect callback before returning.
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
  // Binding without listening and then closing leaves a socket file that nothing serves.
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
    // Exit codes 10 to 12 tell which step of the child failed.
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

// A process of another user holding connections to a port until it is released.
struct Holder {
  pid_t pid = -1;
  // One entry per connection attempt, in order, including refused ones.
  std::vector<NTSTATUS> statuses;  // of each connection attempt, in order
  std::vector<NTSTATUS> sends;     // of the requests it was asked to send on its first connection

  // Connects n times as uid; on the first connection sends each (input length, reply length).
  static Holder Start(const std::u16string& port, uid_t uid, int n,
                      std::vector<std::pair<uint32_t, uint32_t>> requests = {}) {
    int report[2];
    Holder h;
    // On a pipe failure, the Holder returned has pid -1 and no results.
    if (pipe(report) != 0) return h;
    h.pid = fork();
    if (h.pid == 0) {
      close(report[0]);
      if (setresuid(uid, uid, uid) != 0) _exit(10);
      std::vector<std::unique_ptr<PortClient>> held;
      std::vector<NTSTATUS> out;
      for (int i = 0; i < n; ++i) {
        std::unique_ptr<PortClient> c;
        out.push_back(PortClient::Connect(port, &c));
        // Refused attempts leave c empty, so only accepted connections are held.
        if (c) held.push_back(std::move(c));
      }
      for (const auto& [inLen, outLen] : requests) {
        std::string in(inLen, 'x'), reply(outLen, '\0');
        uint32_t got = 0;
        out.push_back(held.empty()
                          ? STATUS_PORT_DISCONNECTED
                          : held[0]->Send(in.data(), inLen, true, reply.data(), outLen, &got));
      }
      // All statuses go to the parent as raw bytes in one write: the connection attempts first,
      // then the sends.
      if (write(report[1], out.data(), out.size() * sizeof(NTSTATUS)) < 0) _exit(11);
      close(report[1]);
      // The child stays alive so that its connections keep counting against the limits.
      for (;;) pause();  // holds its connections until Release() ends it
    }
    close(report[1]);
    std::vector<NTSTATUS> all(static_cast<size_t>(n) + requests.size());
    size_t got = 0;
    // Reads until every status has arrived or the child closed the pipe early.
    while (got < all.size() * sizeof(NTSTATUS)) {
      ssize_t r = read(report[0], reinterpret_cast<char*>(all.data()) + got,
                       all.size() * sizeof(NTSTATUS) - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(report[0]);
    h.statuses.assign(all.begin(), all.begin() + n);
    h.sends.assign(all.begin() + n, all.end());
    return h;
  }
  // Ends the process; the kernel closes its connections.
  void Release() {
    // SIGKILL then waitpid: the process is gone and reaped before returning, and pid is reset so
    // the destructor does not do it twice.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Holder() { Release(); }
};

TEST(PortLimitsTest, UsersCannotLockAdministratorsOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::atomic<int> messages{0};
  ServerCallbacks cb;
  cb.message = [&](ConnectionId, uint32_t, const void*, uint32_t, bool, void*, uint32_t,
                   uint32_t*) {
    ++messages;
    return STATUS_SUCCESS;
  };
  PortLimits limits;
  // With 6 in total, 2 per user and a reserve of 2, users together may hold 4 connections.
  limits.maxConnections = 6;
  limits.perUserConnections = 2;
  limits.adminReserve = 2;
  limits.userReplyBuffer = 64;
  limits.userInput = 16;
  std::unique_ptr<PortServer> server;
  ASSERT_EQ(PortServer::Create(u"\\limitPort", cb, limits, &server), STATUS_SUCCESS);
  const std::string path = PortSocketPath(u"\\limitPort");
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    chmod(path.substr(0, at).c_str(), 0755);
  constexpr NTSTATUS kLimit = static_cast<NTSTATUS>(0xC0000246);

  // One user: two connections, not a third; requests over the user's bounds are refused before
  // they reach the server's code.
  Holder nobody =
      Holder::Start(u"\\limitPort", 65534, 3, {{16, 64}, {16, 65}, {17, 4}, {4, 1u << 20}});
  EXPECT_EQ(nobody.statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, kLimit}));
  // The first request, 16 input bytes and a 64-byte reply, is within bounds; a reply of 65, an
  // input of 17 and a reply of 1 MiB are each over a bound.
  EXPECT_EQ(nobody.sends, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_ACCESS_DENIED,
                                                 STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED}));
  // Only the first request reached the message callback.
  EXPECT_EQ(messages.load(), 1);
  // Users together leave the administrators' reserve: a second user gets two, a third none.
  Holder second = Holder::Start(u"\\limitPort", 65533, 2);
  // The two users now hold 4 connections, which is 6 minus the reserve of 2.
  EXPECT_EQ(second.statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}));
  Holder third = Holder::Start(u"\\limitPort", 65532, 1);
  // Another uid would push the users' total past 4, so it is refused although it holds nothing
  // yet.
  EXPECT_EQ(third.statuses, (std::vector<NTSTATUS>{kLimit}));
  // The administrator still gets in, up to the total, and may ask for large replies.
  std::unique_ptr<PortClient> a, b, c;
  ASSERT_EQ(PortClient::Connect(u"\\limitPort", &a), STATUS_SUCCESS);
  ASSERT_EQ(PortClient::Connect(u"\\limitPort", &b), STATUS_SUCCESS);
  // The administrator's two connections bring the total to 6, so a third is refused; the total
  // limit applies to administrators too.
  EXPECT_EQ(PortClient::Connect(u"\\limitPort", &c), kLimit);
  std::string big(1u << 20, '\0');
  uint32_t n = 0;
  // Administrators are not held to userReplyBuffer.
  EXPECT_EQ(a->Send("x", 1, true, big.data(), 1u << 20, &n), STATUS_SUCCESS);
  // Released connections free their places.
  nobody.Release();
  second.Release();
  third.Release();
  // Waits until the server has finished the killed holders' connections, leaving only a and b.
  for (int i = 0; i < 200 && server->ConnectionCount() > 2; ++i) usleep(10000);
  Holder again = Holder::Start(u"\\limitPort", 65534, 2);
  EXPECT_EQ(again.statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS}));
  again.Release();
  server->Close();
}

TEST(PortLimitsTest, DefaultLimitsKeepRoomForAdministrators) {
  // 256 / 16 = 16 per user, with a reserve of the same 16.
  PortLimits l = DefaultPortLimits(256);
  EXPECT_EQ(l.maxConnections, 256);
  EXPECT_EQ(l.perUserConnections, 16);
  EXPECT_EQ(l.adminReserve, 16);
  // 3 is below 8, so each user may use all 3 and nothing is reserved.
  PortLimits small = DefaultPortLimits(3);
  EXPECT_EQ(small.perUserConnections, 3);
  EXPECT_EQ(small.adminReserve, 0);
}

}  // namespace
}  // namespace vlt::port
