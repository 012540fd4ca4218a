// The filter manager runtime: the one "kernel" of a filter host process.
//
// It loads a driver (runs its entry point as the system process with the registry path of its
// service key), keeps the kernel services of kernel.h and the filter manager of fltmgr.h, maps
// native volume names onto Linux directories, serves the driver's communication ports to
// clients, and unloads the driver, reporting every pool block the driver left behind.
//
// One Runtime exists per process at a time (tests create one per test). What a real kernel
// would stop on (pool misuse, a lock released by a non-owner, callback data changed without
// being marked dirty, a block left at unload) goes to the debug output and to Faults().
//
// Thread-safe, except that the runtime must outlive every call into it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/files/file_system.h"
#include "platform/fltmgr/fltmgr.h"

namespace vlt {

// Who makes a request or sends a port message: the process whose object IoGetCurrentProcess()
// returns while the runtime runs it.
struct Requestor {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The short image name as /proc/PID/comm shows it; the process object keeps its first 15
  // bytes (characters a Windows name cannot hold cross as U+F000 + c, see platform/files).
  std::string imageName;
};

// A deletion the filter reported (ReportDeletion in fltmgr.h).
struct DeletionReport {
  DeletionOutcome outcome = DeletionOutcome::Diverted;
  std::string volume;  // the volume's device name
  std::string path;    // the file's Linux path (below the volume's directory)
  Requestor who;       // the deleting process: pid, uid, short image name
};

// The system process (pid 4, uid 0, "System").
Requestor SystemRequestor();

// Maps native volume names to the Linux directories that hold the volumes.
struct ResolvedVolume {
  WString deviceName;    // as the machine spells it
  std::string rootDir;   // an existing directory
  bool network = false;  // paths begin with \server\share
};
class VolumeResolver {
 public:
  virtual ~VolumeResolver() = default;
  // false when name (compared without case) is not a volume of this machine.
  virtual bool Resolve(WStringView name, ResolvedVolume* volume) = 0;
};

// The machine's volume table (platform/files): \Device\HarddiskVolumeN of a declared drive,
// and \device\lanmanredirector for the network root.
std::unique_ptr<VolumeResolver> NewMachineVolumeResolver();

// A fixed set of volumes (tests, benchmarks).
class FixedVolumeResolver : public VolumeResolver {
 public:
  void Add(WStringView deviceName, std::string rootDir, bool network = false);
  bool Resolve(WStringView name, ResolvedVolume* volume) override;

 private:
  std::mutex mu_;
  std::vector<ResolvedVolume> volumes_;  // guarded by mu_
};

// The offset of the image name in process objects unless a runtime is told otherwise.
inline constexpr ULONG kDefaultImageNameOffset = 0x2E0;

struct RuntimeOptions {
  const Clock* clock = nullptr;       // the system clock when null
  VolumeResolver* volumes = nullptr;  // the machine's volume table when null
  // What the volumes' directories are worked on through (LowerVolume); the one in use (Fs())
  // when a volume is first resolved when null. Must outlive the runtime.
  FileSystem* files = nullptr;
  ULONG imageNameOffset = kDefaultImageNameOffset;  // 0: process objects hold no name at all
  // Receives every piece of debug output as it is written (the host's log).
  std::function<void(std::string_view)> debugLog;
  // Told of every deletion the filter reports, in the reporting thread (the host's system log).
  std::function<void(const DeletionReport&)> deletionReport;
  // How much debug output DebugText() keeps (the most recent part).
  size_t debugTextLimit = 4u << 20;
  // Told when a filter is about to attach to a volume, after its instance setup callback and
  // before the instance receives any request; a failure status refuses the attachment
  // (FltAttachVolume returns it). Then told when an instance has left its volume, after its
  // teardown callbacks. The calls for all volumes are serialized. A frontend that serves a
  // volume only while a filter watches it (the FUSE frontend) mounts and unmounts here.
  std::function<NTSTATUS(PFLT_VOLUME volume)> volumeAttaching;
  std::function<void(PFLT_VOLUME volume)> volumeDetached;
};

// The Linux directory that holds a volume, as its resolver named it.
const std::string& VolumeRootDir(PFLT_VOLUME volume);
// The descriptor (O_PATH) of that directory, taken when the volume was first resolved, before
// anything was mounted over it. Owned by the volume; valid while the volume is referenced.
int VolumeRootFd(PFLT_VOLUME volume);

// A client's connection to a filter's communication port, in this process. A socket server
// backs it with one connection per socket: Connect with the peer's credentials, Send per
// packet, Disconnect when the socket ends.
class PortConnection {
 public:
  ~PortConnection();  // disconnects
  PortConnection(const PortConnection&) = delete;
  PortConnection& operator=(const PortConnection&) = delete;

  // Runs the filter's message callback in the calling thread, as the client's process.
  // input may be null (no input buffer). STATUS_PORT_DISCONNECTED once the connection ended
  // (on either side).
  [[nodiscard]] NTSTATUS Send(const void* input, ULONG inputLength, void* output,
                              ULONG outputLength, ULONG* bytesReturned);
  // Ends the connection: the filter's disconnect callback runs once, after the sends in
  // progress. Idempotent.
  void Disconnect();

  struct State;
  explicit PortConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Unloads a driver still loaded (mandatory unload).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of this process; null when there is none.
  static Runtime* Current();

  // Loads a driver: runs entry with the driver object "\Driver\<service>" and the registry path
  // "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>", as the system process.
  // Returns the entry's status; on failure, pool blocks the entry left are reported.
  // STATUS_OBJECT_NAME_COLLISION when a driver is loaded.
  [[nodiscard]] NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, WStringView serviceName);
  // Unloads the driver: its unload callback runs as the system process (a filter that refuses
  // keeps running unless mandatory). Afterwards a filter still registered is unregistered, and
  // every pool block allocated while it was loaded and still live is reported as left at
  // unload. STATUS_FLT_FILTER_NOT_FOUND when no driver is loaded.
  NTSTATUS UnloadDriver(bool mandatory = false);
  bool DriverLoaded() const;

  // A volume for the request pipeline (pipeline.h), referenced (FltObjectDereference).
  // Resolving a volume opens its root directory, so call this before mounting anything over it.
  [[nodiscard]] NTSTATUS GetVolume(WStringView deviceName, PFLT_VOLUME* volume);

  // Detach asked from outside the filter: the instance's query-teardown callback may refuse
  // (its status is returned); otherwise the filter is detached from the volume.
  [[nodiscard]] NTSTATUS RequestDetach(WStringView volumeName);

  // Connects a client to the port called name ("\qivVaultinePort"). STATUS_OBJECT_NAME_NOT_FOUND
  // when no such port listens, STATUS_ACCESS_DENIED when its descriptor refuses the client,
  // STATUS_CONNECTION_COUNT_LIMIT at its connection limit, else the filter's connect status.
  [[nodiscard]] NTSTATUS ConnectPort(WStringView name, const Requestor& client, const void* context,
                                     USHORT contextSize,
                                     std::unique_ptr<PortConnection>* connection);

  // Debug output kept so far (the most recent debugTextLimit bytes), and a way to start over.
  std::string DebugText() const;
  void ClearDebugText();
  // Faults reported so far (also in the debug output), and failed debug assertions.
  std::vector<std::string> Faults() const;
  size_t AssertionFailures() const;

  // Live pool blocks of a tag (0: of every tag).
  size_t PoolBlocks(ULONG tag = 0) const;
  // Makes the pool refuse the allocations for which fail returns true (null: none).
  void SetPoolFailure(std::function<bool(POOL_TYPE type, size_t size, ULONG tag)> fail);

  // The clock behind KeQuerySystemTime.
  const Clock& clock() const;
  void SetClock(const Clock* clock);
  ULONG imageNameOffset() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlt
