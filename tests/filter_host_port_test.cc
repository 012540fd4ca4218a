// The real host's port: its socket, who may send what, malformed packets, the connection
// limit, and random messages, which must never hurt the host.
#include <sys/stat.h>

#include <cstring>
#include <random>

#include "driver/port_messages.h"
#include "platform/fltlib/fltlib.h"
#include "platform/port/port.h"
#include "platform/port/wire.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// Builds a message of length bytes whose first four bytes hold code, lowest byte first, with the
// rest zero; for example Code(0x0102, 6) gives 02 01 00 00 00 00. When length is under 4, only the
// low bytes fit, so Code(x, 0) is empty.
std::vector<uint8_t> Code(DWORD code, size_t length = 4) {
  std::vector<uint8_t> m(length, 0);
  for (size_t i = 0; i < 4 && i < length; ++i) m[i] = static_cast<uint8_t>(code >> (8 * i));
  return m;
}

// Sends a message with a reply buffer of outLength bytes; the HRESULT, the reply in *reply.
HRESULT Send(HANDLE port, const std::vector<uint8_t>& message, DWORD outLength,
             std::vector<uint8_t>* reply = nullptr) {
  // The reply buffer starts at the full requested size and is cut down to the count the host
  // reports, so *reply holds only the bytes actually returned.
  std::vector<uint8_t> out(outLength);
  DWORD returned = 0;
  // A zero outLength passes a null reply pointer, which lets the tests send messages that are
  // given no room to answer.
  HRESULT hr = FilterSendMessage(port, message.data(), static_cast<DWORD>(message.size()),
                                 outLength ? out.data() : nullptr, outLength, &returned);
  out.resize(returned);
  if (reply) *reply = out;
  return hr;
}

class FilterHostPortTest : public FilterHostTest {
 protected:
  // Every test in this suite starts with the host loaded; a test the base fixture skipped returns
  // before Load, so no host is started for it.
  void SetUp() override {
    FilterHostTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Load());
  }
  // Uses EXPECT rather than ASSERT, so a failed connect records the failure and still returns
  // INVALID_HANDLE_VALUE to the caller.
  HANDLE Connect() {
    HANDLE port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &port), S_OK);
    return port;
  }
  // The host is alive and answers the version request.
  void ExpectAnswering() {
    // The pid check at the end also fails when a different host process is serving, not only when
    // no host answers.
    HANDLE port = Connect();
    std::vector<uint8_t> reply;
    EXPECT_EQ(Send(port, Code(MSG_GET_VERSION), 4, &reply), S_OK);
    EXPECT_EQ(reply, Code(FILTER_INTERFACE_VERSION));
    CloseHandle(port);
    EXPECT_EQ(LoadedFilterPid(kFilterName), hostPid_);
  }
};

TEST_F(FilterHostPortTest, TheSocketLivesWhereOnlyAdministratorsCanWrite) {
  struct stat st;
  // The folder must belong to root with mode 0755, so only its owner can create or replace the
  // socket inside it.
  ASSERT_EQ(stat((machine_.path() + "/run/ports").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((machine_.path() + "/run/ports/qivVaultinePort").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(FilterHostPortTest, EveryoneMayAskOnlyAdministratorsMayChange) {
  const HRESULT denied = HResultFromNtStatus(STATUS_ACCESS_DENIED);
  // Pins the mapped value, so the denial checks below compare against one fixed HRESULT.
  ASSERT_EQ(denied, static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(InChild(
                [&] {
                  // Runs as kNobody in a child. Each failed step returns its own code: 1 connect,
                  // 2 version, 3 instance count, 10 plus the message code for an accepted change,
                  // 18 for stats. A non-zero result therefore names the step that failed.
                  HANDLE port;
                  if (FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr,
                                                     &port) != S_OK)
                    return 1;
                  std::vector<uint8_t> reply;
                  if (Send(port, Code(MSG_GET_VERSION), 4, &reply) != S_OK ||
                      reply != Code(FILTER_INTERFACE_VERSION))
                    return 2;
                  if (Send(port, Code(MSG_GET_INSTANCE_COUNT), 4, &reply) != S_OK) return 3;
                  // Every message that changes the filter, each well formed.
                  const std::pair<DWORD, size_t> changes[] = {{MSG_SET_CONFIG, kConfigRecordSize},
                                                              {MSG_START, 4},
                                                              {MSG_DETACH_ALL, 4},
                                                              {MSG_ATTACH_VOLUMES, kVolumeListSize},
                                                              {MSG_STOP, 4}};
                  for (const auto& [code, size] : changes)
                    if (Send(port, Code(code, size), 0) != denied)
                      return 10 + static_cast<int>(code);
                  // Volume statistics are refused to an ordinary user even with a reply buffer of
                  // the full size.
                  if (Send(port, Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize) != denied) return 18;
                  CloseHandle(port);
                  return 0;
                },
                kNobody),
            0);
  // The same messages from root are taken.
  HANDLE port = Connect();
  // From root, a stop sent with no reply buffer is accepted.
  EXPECT_EQ(Send(port, Code(MSG_STOP), 0), S_OK);
  EXPECT_EQ(Send(port, Code(MSG_GET_VOLUME_STATS), kVolumeStatsSize), S_OK);
  CloseHandle(port);
  // The handle value is reused after it was closed, so the send must fail instead of reaching the
  // host.
  EXPECT_EQ(Send(port, Code(MSG_GET_VERSION), 4), static_cast<HRESULT>(0x80070006));  // closed
}

TEST_F(FilterHostPortTest, MalformedPacketsAreAnsweredAndTheConnectionLives) {
  // A raw client can send packets that FilterSendMessage could never form.
  std::unique_ptr<port::PortClient> client;
  ASSERT_EQ(port::PortClient::Connect(kFilterPortName, &client), STATUS_SUCCESS);
  const std::string bad[] = {
      std::string(),                                                        // nothing at all
      std::string("\x04\x00\x00", 3),                                       // short header
      std::string("\x04\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 12),  // input, no flag
      std::string("\x04\x00\x00\x00\x06\x00\x00\x00", 8),                   // unknown flag
      std::string("\xff\xff\xff\xff\x01\x00\x00\x00\x01\x00\x00\x00", 12),  // reply too large
  };
  for (const std::string& packet : bad) {
    SCOPED_TRACE(packet.size());
    std::string raw;
    // Every bad packet must get a reply that parses, carries STATUS_INVALID_PARAMETER and has no
    // data. All of them go over one connection, so a host that dropped it would fail the next
    // send.
    ASSERT_EQ(client->SendRaw(packet, &raw), STATUS_SUCCESS);
    port::Reply reply;
    ASSERT_TRUE(port::ParseReply(raw, &reply));
    EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reply.data.empty());
  }
  // Still usable.
  uint8_t out[4] = {};
  uint32_t returned = 0;
  std::vector<uint8_t> version = Code(MSG_GET_VERSION);
  // A normal version request on the same client shows the connection survived all five bad
  // packets.
  EXPECT_EQ(client->Send(version.data(), 4, true, out, 4, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(out[1], 1);  // 256
}

TEST_F(FilterHostPortTest, AtMost256Connections) {
  std::vector<HANDLE> ports;
  // Streaming i reports which of the 256 connections failed.
  for (int i = 0; i < 256; ++i) {
    HANDLE port = INVALID_HANDLE_VALUE;
    ASSERT_EQ(FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &port), S_OK)
        << i;
    ports.push_back(port);
  }
  HANDLE extra = INVALID_HANDLE_VALUE;
  const NTSTATUS connectionCountLimit = static_cast<NTSTATUS>(0xC0000246);
  // The 257th connection is refused with the limit status, mapped to an HRESULT.
  EXPECT_EQ(FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &extra),
            HResultFromNtStatus(connectionCountLimit));
  // Every connection works; one that ends makes room.
  EXPECT_EQ(Send(ports.back(), Code(MSG_GET_VERSION), 4), S_OK);
  CloseHandle(ports.back());
  ports.pop_back();
  // The host may see the close only later, so the reconnect is retried for up to five seconds. A
  // successful handle joins ports, so it is closed along with the others.
  EXPECT_TRUE(WaitFor(
      [&] {
        if (FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &extra) != S_OK)
          return false;
        ports.push_back(extra);
        return true;
      },
      std::chrono::seconds(5)));
  for (HANDLE port : ports) CloseHandle(port);
  // Once every connection is closed, the same host process must still answer.
  ExpectAnswering();
}

// Random messages and packets, from root and from an ordinary user: the host answers each and
// keeps running. The seed is printed so that a failure can be replayed.
TEST_F(FilterHostPortTest, RandomMessagesNeverHurtTheHost) {
  const char* seedText = getenv("VAULTINE_FUZZ_SEED");
  // A decimal seed from the environment replays a run; otherwise the seed is random. The trace
  // puts it in every failure message.
  const uint32_t seed = seedText ? static_cast<uint32_t>(strtoul(seedText, nullptr, 10))
                                 : static_cast<uint32_t>(std::random_device{}());
  SCOPED_TRACE("VAULTINE_FUZZ_SEED=" + std::to_string(seed));
  // Sizes sit one below, at and one above each record size, so the length checks on each side are
  // reached.
  const size_t inputSizes[] = {0,
                               1,
                               3,
                               4,
                               5,
                               100,
                               kConfigRecordSize - 1,
                               kConfigRecordSize,
                               kConfigRecordSize + 1,
                               kVolumeListSize - 1,
                               kVolumeListSize,
                               kVolumeListSize + 1};
  const size_t outputSizes[] = {
      0, 1, 3, 4, 5, 4096, kVolumeStatsSize - 1, kVolumeStatsSize, kVolumeStatsSize + 1};
  // Returns 0 when every round completes and a small distinct code for each kind of failure. It
  // opens one fltlib connection and one raw client.
  auto run = [&](uint32_t childSeed, int rounds) {
    std::mt19937 rng(childSeed);
    HANDLE port;
    if (FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &port) != S_OK)
      return 1;
    std::unique_ptr<port::PortClient> raw;
    if (port::PortClient::Connect(kFilterPortName, &raw) != STATUS_SUCCESS) return 2;
    for (int i = 0; i < rounds; ++i) {
      // One round in four sends a raw packet of 0 to 63 random bytes. For packets of at least 8
      // bytes, byte 4 is forced to 0 or 1 half the time, and the reply must still parse.
      if (rng() % 4 == 0) {
        // A raw packet of random bytes.
        std::string packet(rng() % 64, '\0');
        for (char& c : packet) c = static_cast<char>(rng());
        if (rng() % 2 && packet.size() >= 8) packet[4] = static_cast<char>(rng() % 2);
        std::string reply;
        if (raw->SendRaw(packet, &reply) != STATUS_SUCCESS) return 3;
        port::Reply parsed;
        if (!port::ParseReply(reply, &parsed)) return 4;
        continue;
      }
      // Two rounds in three take a boundary size; the rest take any size up to 69999 bytes.
      size_t inSize = rng() % 3 ? inputSizes[rng() % std::size(inputSizes)] : rng() % 70000;
      std::vector<uint8_t> message(inSize);
      for (uint8_t& b : message) b = static_cast<uint8_t>(rng());
      // Mostly known codes, so that the checks behind them are reached too. No volume is
      // declared on this machine, so an attach finds nothing to mount.
      if (inSize >= 4 && rng() % 5) {
        // Four in five messages of at least four bytes get a code from 1 to 9.
        DWORD code = 1 + rng() % 9;
        for (int b = 0; b < 4; ++b)
          message[static_cast<size_t>(b)] = static_cast<uint8_t>(code >> (8 * b));
      }
      const DWORD outSize = static_cast<DWORD>(outputSizes[rng() % std::size(outputSizes)]);
      std::vector<uint8_t> out(outSize);
      DWORD returned = 0;
      // One message in ten passes a null input pointer while still giving the vector's size as its
      // length.
      const bool noInput = rng() % 10 == 0;
      (void)FilterSendMessage(port, noInput ? nullptr : message.data(),
                              static_cast<DWORD>(message.size()), outSize ? out.data() : nullptr,
                              outSize, &returned);
      // The HRESULT is ignored; the only requirement is that the returned count never exceeds the
      // buffer.
      if (returned > outSize) return 5;
    }
    CloseHandle(port);
    return 0;
  };
  // The ordinary user uses seed and root uses seed + 1, so the two children send different
  // streams.
  EXPECT_EQ(InChild([&] { return run(seed, 4000); }, kNobody), 0);
  EXPECT_EQ(InChild([&] { return run(seed + 1, 4000); }), 0);
  ExpectAnswering();
  HANDLE port = Connect();
  // After the fuzzing, a stop followed by an instance count of zero shows the host still carries
  // out commands.
  EXPECT_EQ(Send(port, Code(MSG_STOP), 0), S_OK);
  std::vector<uint8_t> count;
  EXPECT_EQ(Send(port, Code(MSG_GET_INSTANCE_COUNT), 4, &count), S_OK);
  EXPECT_EQ(count, Code(0));
  CloseHandle(port);
  // The host log must hold no "***", which the failure message treats as a reported fault.
  EXPECT_EQ(HostLog().find("***"), std::string::npos) << "faults reported:\n" << HostLog();
}

}  // namespace
}  // namespace vlt::e2e
