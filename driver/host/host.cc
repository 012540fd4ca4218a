// The filter host: start, serve, stop.
#include "driver/host/host.h"

#include "driver/filter.h"
#include "driver/port_messages.h"
#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/fuse/host_process.h"
#include "platform/fuse/mount_guard.h"
#include "platform/fuse/volume_mounter.h"
#include "platform/syslog/syslog.h"
#include "platform/users/users.h"

namespace vlt::host {
namespace {

// Every host line carries the program's name as a prefix; the mounter and the stale-mount cleanup
// are handed this same function, so their lines get the prefix too.
void Log(const std::string& line) {
  fuse::HostLog("qivVlt64: " + line);
}

// Prints the status as 0x and eight uppercase hex digits, so a status of 1 reads 0x00000001.
std::string Hex(NTSTATUS status) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The login names of the uids that deleted files, looked up once each: the system log gets a
// line per deletion, and the user database is not asked for every one.
std::string UserNameOf(uint32_t uid) {
  static std::mutex mu;
  static std::map<uint32_t, std::string>* names = new std::map<uint32_t, std::string>;  // mu
  std::lock_guard lock(mu);
  auto it = names->find(uid);
  if (it != names->end()) return it->second;
  // The cache is capped: when it holds more than 4096 uids, it is emptied before the new uid is
  // added. An uncached uid is looked up, stored and returned, and an empty answer is stored as
  // well.
  if (names->size() > 4096) names->clear();
  return (*names)[uid] = Utf16ToUtf8(UserNameOfUid(uid));
}

// Refusals go to the system log as warnings and kept deletions as notices; a failed write is
// ignored.
void ReportToSystemLog(const DeletionReport& report) {
  (void)WriteSystemLog(
      report.outcome == DeletionOutcome::Refused ? LogPriority::Warning : LogPriority::Notice,
      DeletionLogLine(report, UserNameOf(report.who.uid)));
}

}  // namespace

// Builds the line from a fixed wording for the outcome, then volume, path, process, pid, user and
// uid. An empty image name or user name shows as "?", e.g. "deleted file kept in the bin: volume
// V, path P, process ?, pid 7, user ? (uid 501)".
std::string DeletionLogLine(const DeletionReport& report, const std::string& userName) {
  std::string line = report.outcome == DeletionOutcome::Refused
                         ? "deletion refused, the file stays in place: "
                         : "deleted file kept in the bin: ";
  line += "volume " + report.volume + ", path " + report.path + ", process " +
          (report.who.imageName.empty() ? "?" : report.who.imageName) + ", pid " +
          std::to_string(report.who.pid) + ", user " + (userName.empty() ? "?" : userName) +
          " (uid " + std::to_string(report.who.uid) + ")";
  return line;
}

// Returns what follows the services prefix, which is compared without case. The result is empty
// when the path is no longer than the prefix, or the rest holds a slash or backslash, or is only
// dots such as "..". RunHost rejects an empty result.
std::u16string ServiceNameOf(std::u16string_view registryPath) {
  const std::u16string_view prefix = kServicesRegistryPrefix;
  if (registryPath.size() <= prefix.size() ||
      !EqualsNoCase(registryPath.substr(0, prefix.size()), prefix))
    return std::u16string();
  std::u16string_view name = registryPath.substr(prefix.size());
  if (name.find_first_of(u"\\/") != std::u16string_view::npos ||
      name.find_first_not_of(u'.') == std::u16string_view::npos)
    return std::u16string();
  return std::u16string(name);
}

// ---- The port --------------------------------------------------------------------------------

PortBridge::PortBridge(Runtime& runtime, std::u16string portName)
    : runtime_(runtime), portName_(std::move(portName)) {}

PortBridge::~PortBridge() {
  Stop();
}

// The callbacks capture this, so the destructor's Stop closes the server before the bridge goes
// away. The uid given with each message is dropped, because each connection already carries the
// uid from Connect.
NTSTATUS PortBridge::Start(int maxConnections) {
  port::ServerCallbacks callbacks;
  callbacks.connect = [this](port::ConnectionId id, uint32_t uid) { return Connect(id, uid); };
  callbacks.disconnect = [this](port::ConnectionId id) { Disconnect(id); };
  callbacks.message = [this](port::ConnectionId id, uint32_t, const void* input,
                             uint32_t inputLength, bool hasInput, void* output,
                             uint32_t outputLength, uint32_t* returned) {
    return Message(id, input, inputLength, hasInput, output, outputLength, returned);
  };
  return port::PortServer::Create(portName_, std::move(callbacks), maxConnections, &server_);
}

void PortBridge::Stop() {
  if (server_) server_->Close();
}

NTSTATUS PortBridge::Connect(port::ConnectionId id, uint32_t uid) {
  // The filter knows its clients by their token, which holds the uid the socket reports (an
  // administrator is uid 0); nothing else of the client is asked for.
  Requestor client;
  client.uid = uid;
  std::unique_ptr<PortConnection> connection;
  NTSTATUS s = runtime_.ConnectPort(portName_, client, nullptr, 0, &connection);
  if (!NT_SUCCESS(s)) return s;
  std::lock_guard lock(mu_);
  // A connection id that comes again replaces the connection stored under it.
  connections_[id] = std::move(connection);
  return STATUS_SUCCESS;
}

void PortBridge::Disconnect(port::ConnectionId id) {
  std::shared_ptr<PortConnection> connection;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // The connection is taken out under the lock but disconnected after the lock is released.
    connection = std::move(it->second);
    connections_.erase(it);
  }
  connection->Disconnect();
}

NTSTATUS PortBridge::Message(port::ConnectionId id, const void* input, uint32_t inputLength,
                             bool hasInput, void* output, uint32_t outputLength,
                             uint32_t* returned) {
  // The copied shared pointer keeps the connection alive for the Send, even if Disconnect removes
  // it from the map meanwhile.
  std::shared_ptr<PortConnection> connection;
  {
    std::lock_guard lock(mu_);
    auto it = connections_.find(id);
    if (it != connections_.end()) connection = it->second;
  }
  if (!connection) return STATUS_PORT_DISCONNECTED;
  ULONG n = 0;
  // Input is passed only when the client sent some, and the output buffer only when its length is
  // nonzero.
  NTSTATUS s = connection->Send(hasInput ? input : nullptr, inputLength,
                                outputLength ? output : nullptr, outputLength, &n);
  *returned = n;
  // Only successful messages that carry input are journaled. afterMessage runs after every
  // message, failed or not.
  if (NT_SUCCESS(s) && hasInput) JournalMessage(input, inputLength);
  if (afterMessage) afterMessage();
  return s;
}

void JournalMessage(const void* input, uint32_t inputLength) {
  if (inputLength < kMessageCodeSize) return;
  const auto* bytes = static_cast<const uint8_t*>(input);
  // The code is read little-endian from the first four bytes. Set-up messages are kept whole by
  // the guard, detach-all and stop clear what it kept, and other codes are ignored.
  const DWORD code = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                     static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
  if (code == MSG_SET_CONFIG || code == MSG_START || code == MSG_ATTACH_VOLUMES) {
    fuse::GuardPortMessage(std::string(reinterpret_cast<const char*>(bytes), inputLength));
  } else if (code == MSG_DETACH_ALL || code == MSG_STOP) {
    fuse::GuardPortReset();
  }
}

void ReplayPortMessages(Runtime& runtime, const std::vector<std::string>& messages) {
  Requestor administrator;
  administrator.uid = 0;
  std::unique_ptr<PortConnection> connection;
  // Connects as uid 0 and resends the kept messages in order without asking for replies. A failed
  // message is logged and the replay goes on.
  NTSTATUS s = runtime.ConnectPort(kFilterPortName, administrator, nullptr, 0, &connection);
  if (!NT_SUCCESS(s)) {
    Log("cannot replay the filter's set-up: the port refused the connection (" + Hex(s) + ")");
    return;
  }
  for (const std::string& m : messages) {
    ULONG n = 0;
    s = connection->Send(m.data(), static_cast<ULONG>(m.size()), nullptr, 0, &n);
    if (!NT_SUCCESS(s)) Log("the replayed port message failed: " + Hex(s));
  }
  connection->Disconnect();
}

// ---- The program -----------------------------------------------------------------------------

int RunHost(int argc, char** argv) {
  // Exit code 2 means bad arguments, and 1 means the host is not root or the filter could not be
  // loaded or served.
  if (argc != 2) {
    Log("usage: qivVlt64 \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\NAME");
    return 2;
  }
  const std::u16string serviceName = ServiceNameOf(Utf8ToUtf16(argv[1]));
  if (serviceName.empty()) {
    Log(std::string("not the registry path of a service key: ") + argv[1]);
    return 2;
  }
  if (!IsAdministrator()) {
    Log("the filter host must run as root");
    return 1;
  }
  SetSystemLogIdent("qivVlt64");
  fuse::PrepareHostProcess();
  // This process becomes the guard; a child goes on from here as the host.
  if (int err = fuse::StartMountGuard())
    Log("no guard for the mounts (error " + std::to_string(err) +
        "): if this host is killed, its mounts stay until the next start");
  // A restart count above zero means the guard started this host again after its predecessor
  // ended, with its mounts handed over.
  const int restarts = fuse::HostRestarts();
  if (restarts > 0)
    Log("started again by the guard (restart " + std::to_string(restarts) + "): taking over " +
        std::to_string(fuse::HandedOverMounts().size()) + " volume(s)");
  fuse::ClearStaleMounts(Log);

  fuse::VolumeMounter::Options mounterOptions;
  mounterOptions.log = Log;
  mounterOptions.holdUntilAttached = true;
  int result = 0;
  {
    // The mounter is declared before the runtime, so the runtime, whose hooks capture the mounter,
    // is destroyed first when the block ends.
    fuse::VolumeMounter mounter(mounterOptions);
    std::unique_ptr<VolumeResolver> machineVolumes = NewMachineVolumeResolver();
    fuse::MountAwareResolver volumes(machineVolumes.get(), &mounter, Log);
    RuntimeOptions options;
    options.volumes = &volumes;
    options.debugLog = [](std::string_view text) { fuse::HostDebugLog(text); };
    options.deletionReport = ReportToSystemLog;
    // These hooks tell the mounter when the filter attaches to or detaches from a volume.
    options.volumeAttaching = [&mounter](PFLT_VOLUME v) { return mounter.Attaching(v); };
    options.volumeDetached = [&mounter](PFLT_VOLUME v) { mounter.Detached(v); };
    Runtime runtime(options);

    const std::string name = Utf16ToUtf8(serviceName);
    NTSTATUS s = runtime.LoadDriver(DriverEntry, serviceName);
    if (!NT_SUCCESS(s)) {
      Log("the filter " + name + " did not load: " + Hex(s));
      result = 1;
    } else {
      // A host started again is set up as its predecessor was before anybody can ask it
      // anything; its volumes are taken over on the way.
      if (restarts > 0) ReplayPortMessages(runtime, fuse::HandedOverPortMessages());
      // Volumes attached during the replay are served before the handover is released.
      mounter.ServeAttached();
      fuse::ReleaseHandover();
      PortBridge port(runtime, kFilterPortName);
      // A volume the filter attached is served once its instance is in place.
      port.afterMessage = [&mounter] { mounter.ServeAttached(); };
      s = port.Start(kMaxPortConnections);
      if (!NT_SUCCESS(s)) {
        Log("the port " + Utf16ToUtf8(kFilterPortName) + " cannot be served: " + Hex(s));
        result = 1;
      } else if (int err = AnnounceFilterLoaded(serviceName)) {
        Log("cannot announce the filter " + name + ": error " + std::to_string(err));
        result = 1;
      } else {
        Log("filter " + name + " loaded; serving " + Utf16ToUtf8(kFilterPortName));
        fuse::GuardHostReady();
        // Blocks until a stop signal arrives. The guard is stopped before unloading, so it does
        // not restart a host that is ending on purpose.
        int sig = fuse::WaitForStopSignal();
        fuse::StopMountGuard();
        Log("signal " + std::to_string(sig) + ": unloading " + name);
      }
      // The port is closed before unloading, so no client message reaches the filter while it
      // unloads. If the filter refuses, the second call passes true.
      port.Stop();
      s = runtime.UnloadDriver();
      if (!NT_SUCCESS(s)) {
        Log("the filter refused to unload (" + Hex(s) + "); unloading it anyway");
        (void)runtime.UnloadDriver(true);
      }
    }
    // Runs after a failed load as well, so every mount is gone before the filter is announced as
    // unloaded.
    mounter.UnmountAll();
    AnnounceFilterUnloaded(serviceName);
  }
  Log("ended");
  return result;
}

}  // namespace vlt::host
