// The filter host: what qivVlt64 does between its start and its end.
//
// Started with the registry path of the filter's service key, it becomes its own guard
// (mount_guard.h: a child goes on as the host and is started again when it dies unasked, taking
// over the dead host's volumes and replaying its port set-up), clears mounts a dead host left,
// loads the filter (its DriverEntry) on the filter manager runtime, serves the filter's port on
// its socket, and mounts each volume the filter attaches to in place. It announces itself to the
// loader once the port is up, runs until a stop signal (SIGTERM from FilterUnload), then closes
// the port, unloads the filter (its FilterUnload, which detaches and so unmounts every volume)
// and withdraws its announcement.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fltmgr/runtime.h"
#include "platform/port/port.h"

namespace vlt::host {

inline constexpr char16_t kServicesRegistryPrefix[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// The service name of a registry path of a service key; empty when path is not one.
std::u16string ServiceNameOf(std::u16string_view registryPath);

// The filter's communication port on its socket: each socket connection is a connection to the
// runtime's port, made as the peer's uid (SO_PEERCRED), so the filter decides what each client
// may do.
class PortBridge {
 public:
  PortBridge(Runtime& runtime, std::u16string portName);
  ~PortBridge();  // Stop()
  PortBridge(const PortBridge&) = delete;
  PortBridge& operator=(const PortBridge&) = delete;

  [[nodiscard]] NTSTATUS Start(int maxConnections);
  // Runs after each message the filter has handled (set before Start).
  std::function<void()> afterMessage;
  // Ends every connection (the filter sees each disconnect) and removes the socket.
  void Stop();

 private:
  NTSTATUS Connect(port::ConnectionId id, uint32_t uid);
  void Disconnect(port::ConnectionId id);
  NTSTATUS Message(port::ConnectionId id, const void* input, uint32_t inputLength, bool hasInput,
                   void* output, uint32_t outputLength, uint32_t* returned);

  Runtime& runtime_;
  const std::u16string portName_;
  std::unique_ptr<port::PortServer> server_;
  std::mutex mu_;  // guards connections_
  std::map<port::ConnectionId, std::shared_ptr<PortConnection>> connections_;
};

// The system log's line for a deletion the filter reported: what became of the file, the
// volume, the path, the process, its pid and its user (userName: the login name of the uid,
// or empty when it has none).
std::string DeletionLogLine(const DeletionReport& report, const std::string& userName);

// Tells the guard a port message that sets the filter up (configuration, start, volumes), or
// that the filter was reset, so that a host started again after a death is set up alike.
void JournalMessage(const void* input, uint32_t inputLength);
// Sends messages to the filter's port as an administrator, in order.
void ReplayPortMessages(Runtime& runtime, const std::vector<std::string>& messages);

// The program: argv as main received it. Returns the exit code.
int RunHost(int argc, char** argv);

}  // namespace vlt::host
