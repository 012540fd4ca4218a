// Communication ports over local sockets.
//
// A port "\Name" is the SOCK_SEQPACKET socket VAULTINE_ROOT/run/ports/Name. The folder is made
// by an administrator with mode 0755, so only administrators can create ports; the socket file
// is open to every user (0666), and the server learns each client's uid from the socket
// (SO_PEERCRED) so that it can decide per message what a client may do.
//
// PortServer: one thread accepts connections and one thread serves each connection; callbacks
// run on the connection's thread, one message at a time per connection. A malformed request
// gets STATUS_INVALID_PARAMETER and the connection stays usable.
// PortClient: one connection; Send() sends a request and waits for its reply. A client may be
// used from several threads: sends are serialized.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace vlt::port {

// The socket path of a port name ("\qivVaultinePort"), or empty for a name that is not a plain
// file name (empty, or holding "/", a NUL, or only dots).
std::string PortSocketPath(std::u16string_view name);

using ConnectionId = uint64_t;

struct ServerCallbacks {
  // A new connection; a status other than success refuses it.
  std::function<NTSTATUS(ConnectionId, uint32_t peerUid)> connect;
  // The connection ended (client closed, server closed it, or the server is closing).
  std::function<void(ConnectionId)> disconnect;
  // A message: input (hasInput tells whether the client passed a buffer), the reply buffer of
  // outLength bytes, *returned the bytes written. Returns the status the client receives.
  std::function<NTSTATUS(ConnectionId, uint32_t peerUid, const void* input, uint32_t inputLength,
                         bool hasInput, void* output, uint32_t outLength, uint32_t* returned)>
      message;
};

// How much of a port its clients may hold. Administrators (uid 0) may use every connection up
// to maxConnections. Every other user is held to perUserConnections per uid, and all of them
// together leave adminReserve connections free, so that no user can lock administrators out.
// A request from a non-administrator that asks for more than userReplyBuffer reply bytes, or
// carries more than userInput bytes, is refused with STATUS_ACCESS_DENIED before anything is
// allocated for it. A connection over a limit is refused with STATUS_CONNECTION_COUNT_LIMIT.
struct PortLimits {
  int maxConnections = 256;
  int perUserConnections = 16;
  int adminReserve = 16;
  uint32_t userReplyBuffer = 4096;
  uint32_t userInput = 128u << 10;
};

// The limits of a port of maxConnections: a sixteenth of them (at least one) per user and as the
// administrators' reserve once there are 8 or more; below that, only the total.
PortLimits DefaultPortLimits(int maxConnections);

class PortServer {
 public:
  // Creates the port and starts accepting. STATUS_OBJECT_NAME_COLLISION when a live server
  // already serves the name; a stale socket file is replaced. STATUS_ACCESS_DENIED when the
  // ports folder cannot be written.
  [[nodiscard]] static NTSTATUS Create(std::u16string_view name, ServerCallbacks callbacks,
                                       const PortLimits& limits,
                                       std::unique_ptr<PortServer>* server);
  // The same with DefaultPortLimits(maxConnections).
  [[nodiscard]] static NTSTATUS Create(std::u16string_view name, ServerCallbacks callbacks,
                                       int maxConnections, std::unique_ptr<PortServer>* server);
  ~PortServer();
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

  // Stops accepting, ends every connection (each gets its disconnect callback), waits for all
  // callbacks to return and removes the socket file. Idempotent.
  void Close();
  // Ends one connection; its disconnect callback runs on its own thread.
  void CloseConnection(ConnectionId id);
  int ConnectionCount() const;

  struct Impl;

 private:
  explicit PortServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PortClient {
 public:
  // Connects to a port: STATUS_OBJECT_NAME_NOT_FOUND when nothing serves the name, or the
  // status with which the server refused the connection.
  [[nodiscard]] static NTSTATUS Connect(std::u16string_view name,
                                        std::unique_ptr<PortClient>* client);
  ~PortClient();
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  // Sends one request and waits for the reply. Returns the server's status;
  // STATUS_PORT_DISCONNECTED when the connection is gone. *returned gets the reply's length
  // (at most outLength).
  [[nodiscard]] NTSTATUS Send(const void* input, uint32_t inputLength, bool hasInput, void* output,
                              uint32_t outLength, uint32_t* returned);
  // Sends raw bytes as one packet and returns the raw reply packet (tests of malformed input).
  [[nodiscard]] NTSTATUS SendRaw(const std::string& packet, std::string* reply);
  // Ends the connection; later sends give STATUS_PORT_DISCONNECTED.
  void Disconnect();

 private:
  explicit PortClient(int fd);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vlt::port
