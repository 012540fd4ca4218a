// The runtime's objects, shared by its sources only.
//
// Lock order (outer first): Impl::driverMu, Impl::attachMu, Impl::fmMu, FLT_VOLUME::chainMu,
// FLT_INSTANCE::mu, PortConnection::State::mu, Impl::debugMu. Callbacks into a filter are never
// made while holding any of them, except the teardown and unload callbacks, which run under
// Impl::driverMu (and Impl::attachMu for teardown), and the instance setup callback, which runs
// under Impl::attachMu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fltmgr/fltmgr.h"
#include "platform/fltmgr/lower_fs.h"
#include "platform/fltmgr/runtime.h"

namespace vlt {

inline constexpr int kMajorFunctionCount = 0x1C;

// A reference-counted object of the filter manager; created with one reference.
struct FltObjectBase {
  std::atomic<int> refs{1};
  virtual ~FltObjectBase() = default;
  void Ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

struct FLT_FILTER : FltObjectBase {
  FLT_REGISTRATION registration;
  PFLT_PRE_OPERATION_CALLBACK pre[kMajorFunctionCount] = {};
  PFLT_POST_OPERATION_CALLBACK post[kMajorFunctionCount] = {};
  std::atomic<bool> started{false};
  std::atomic<bool> unregistered{false};
  WString name;  // the driver's service name
};

struct FLT_VOLUME : FltObjectBase {
  WString deviceName;
  std::string rootDir;
  bool network = false;
  std::unique_ptr<LowerVolume> lower;
  std::shared_mutex chainMu;
  std::vector<FLT_INSTANCE*> chain;  // guarded by chainMu; top first, one reference each
};

struct FLT_INSTANCE : FltObjectBase {
  FLT_FILTER* filter = nullptr;  // referenced
  FLT_VOLUME* volume = nullptr;  // referenced
  std::atomic<bool> detached{false};
  // Requests in flight through this instance; detaching waits until none is left.
  std::atomic<int> inflight{0};
  std::mutex mu;
  std::condition_variable drained;

  ~FLT_INSTANCE() override {
    filter->Unref();
    volume->Unref();
  }
  void Leave() {
    if (inflight.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        detached.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      drained.notify_all();
    }
  }
};

struct FLT_PORT : FltObjectBase {
  bool server = true;
  // Server port.
  WString name;
  FLT_FILTER* filter = nullptr;  // referenced
  void* cookie = nullptr;
  PFLT_CONNECT_NOTIFY connectNotify = nullptr;
  PFLT_DISCONNECT_NOTIFY disconnectNotify = nullptr;
  PFLT_MESSAGE_NOTIFY messageNotify = nullptr;
  LONG maxConnections = 0;
  bool everyone = false;  // no access list: every user may connect
  int connections = 0;    // guarded by Impl::fmMu
  bool closed = false;    // guarded by Impl::fmMu
  // Client port: the connection it stands for.
  std::weak_ptr<PortConnection::State> connection;

  ~FLT_PORT() override {
    if (filter) filter->Unref();
  }
};

struct PortConnection::State {
  FLT_PORT* serverPort = nullptr;  // referenced
  FLT_PORT* clientPort = nullptr;  // referenced
  Requestor client;
  void* cookie = nullptr;  // the filter's connection cookie
  std::mutex mu;
  std::condition_variable idle;
  int sending = 0;              // guarded by mu
  bool closedByServer = false;  // guarded by mu
  bool ended = false;           // guarded by mu: the client disconnected
  bool counted = true;          // guarded by Impl::fmMu: holds a place of the port's limit
  ~State();
};

struct FILE_OBJECT::State {
  FLT_VOLUME* volume = nullptr;      // referenced
  WString fileName;                  // behind FILE_OBJECT::FileName
  std::unique_ptr<LowerFile> lower;  // null until the open reached the file system
  std::atomic<int> refs{1};
  bool cleanedUp = false;
  bool closed = false;
  // A handle of FltCreateFile: its cleanup and close go below this instance (referenced).
  FLT_INSTANCE* issuer = nullptr;
};

// Pool tracking.
struct PoolBlock {
  size_t size = 0;
  ULONG tag = 0;
  POOL_TYPE type = NonPagedPool;
  uint64_t loadId = 0;
};

struct Runtime::Impl {
  RuntimeOptions options;
  std::atomic<const Clock*> clock{nullptr};
  std::unique_ptr<VolumeResolver> ownResolver;
  VolumeResolver* resolver = nullptr;
  ULONG imageNameOffset = 0;
  uint64_t generation = 0;  // tells this runtime's process objects from an earlier one's

  // Debug output and faults.
  mutable std::mutex debugMu;
  std::string debugText;            // guarded by debugMu
  std::vector<std::string> faults;  // guarded by debugMu
  std::atomic<size_t> assertionFailures{0};
  void Debug(std::string_view text);
  void Fault(const std::string& text);

  // Pool.
  static constexpr size_t kPoolShards = 16;
  struct PoolShard {
    std::mutex mu;
    std::unordered_map<void*, PoolBlock> blocks;
  };
  PoolShard pool[kPoolShards];
  std::mutex poolFailMu;
  std::function<bool(POOL_TYPE, size_t, ULONG)> poolFail;  // guarded by poolFailMu
  std::atomic<bool> hasPoolFail{false};
  PoolShard& ShardOf(const void* p) {
    return pool[(reinterpret_cast<uintptr_t>(p) >> 4) % kPoolShards];
  }
  // Reports and frees every live block of a load.
  void ReportBlocksLeft(uint64_t loadId, const std::string& when);

  // The loaded driver.
  std::mutex driverMu;
  bool driverLoaded = false;        // guarded by driverMu
  std::atomic<uint64_t> loadId{0};  // of the driver being loaded or loaded; 0 when none
  uint64_t nextLoadId = 1;          // guarded by driverMu
  WString serviceName;              // guarded by driverMu
  WString driverNameText;
  DRIVER_OBJECT driverObject;
  std::atomic<bool> loading{false};
  FLT_FILTER* driverFilter = nullptr;  // guarded by fmMu; registered by the loaded driver

  // Serializes attaching and detaching, with the volume hooks of the options.
  std::mutex attachMu;

  // The filter manager.
  std::mutex fmMu;
  std::vector<FLT_FILTER*> filters;    // guarded by fmMu
  std::vector<FLT_VOLUME*> volumes;    // guarded by fmMu; one reference each, kept for the run
  std::vector<FLT_PORT*> serverPorts;  // guarded by fmMu; open server ports, one reference each
  std::vector<std::weak_ptr<PortConnection::State>> connections;  // guarded by fmMu
  // Client ports the filter holds: from its connect callback until FltCloseClientPort; one
  // reference each.
  std::unordered_set<FLT_PORT*> heldClientPorts;  // guarded by fmMu

  // The volume of a name, resolved and opened on first use, referenced.
  NTSTATUS FindVolume(WStringView name, FLT_VOLUME** volume);
  // Detaches one instance (already taken out of nothing): takes it out of its volume's chain,
  // waits for its requests in flight, runs its teardown callbacks, drops the chain's reference.
  // false when it was detached already.
  bool Detach(FLT_INSTANCE* instance, ULONG reason);
  // Ends a filter: detaches its instances, closes what it left open.
  void Unregister(FLT_FILTER* filter);
};

// The runtime, which every kernel service needs. Reports and aborts without one.
Runtime::Impl& CurrentImpl();

// Makes who the current process of the calling thread until the scope ends.
class ScopedProcess {
 public:
  explicit ScopedProcess(const Requestor& who);
  ~ScopedProcess();
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

 private:
  EPROCESS* previous_;
};

// The Linux form of a path of Windows names relative to a volume ("\a\b", "\" for the root).
// STATUS_OBJECT_NAME_INVALID for an empty component, "." or "..", or "/" or NUL in a name.
NTSTATUS LinuxPathOf(WStringView path, std::vector<std::string>* components);
// The Windows form of a Linux path below a volume's root, with its leading backslash.
WString WindowsPathOf(const std::vector<std::string>& components);

// Runs a request through the instances of volume (below `below` when set; from the top
// otherwise) and then the file system (lowerOp, unless a filter completed it). Returns the
// request's final status.
NTSTATUS Dispatch(FLT_VOLUME* volume, FLT_CALLBACK_DATA* data, FLT_INSTANCE* below,
                  const std::function<void(FLT_CALLBACK_DATA*)>& lowerOp);

}  // namespace vlt
