// The runtime object: debug output and faults, the pool, process objects, the interrupt level,
// the system time, and loading and unloading the driver.
#include "platform/fltmgr/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/base/text.h"
#include "platform/files/names.h"
#include "platform/fltmgr/credentials.h"
#include "platform/fltmgr/runtime_internal.h"

namespace vlt {

namespace {

// Holds the one runtime per process. The constructor sets it, the destructor clears it, and
// CurrentImpl aborts when it is null.
std::atomic<Runtime*> currentRuntime{nullptr};
// Each runtime gets a new generation, so per-thread process objects filled under an older runtime
// are refilled.
std::atomic<uint64_t> runtimeGenerations{0};

std::string HexPointer(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace

// ---- Process objects -------------------------------------------------------------------------

struct ACCESS_TOKEN {
  uint32_t uid = 0;
};

// bytes is the raw object area that receives the image name at imageNameOffset. generation records
// which runtime last filled the pattern.
struct EPROCESS {
  uint8_t bytes[kProcessObjectSize];
  uint64_t generation = 0;
  uint32_t pid = 0;
  ACCESS_TOKEN token;
  std::string imageName;  // as the requestor gave it, for reports
};

namespace {

// Each thread has a small stack of process objects: the host process at the bottom, one more
// for every nested ScopedProcess.
struct ThreadProcesses {
  // Held through unique_ptr so EPROCESS addresses stay stable while the vector grows.
  std::vector<std::unique_ptr<EPROCESS>> blocks;
  size_t depth = 0;  // blocks[depth - 1] is current; 0: the host process (blocks[0])
  // Null outside any ScopedProcess; IoGetCurrentProcess then falls back to blocks[0].
  EPROCESS* current = nullptr;
};
thread_local ThreadProcesses threadProcesses;

// The bytes of a process object apart from its name: a fixed pattern that holds neither "S" nor
// "s", with two near misses that a search must not take for the system process's name.
void FillProcessObject(EPROCESS* p) {
  for (size_t i = 0; i < kProcessObjectSize; ++i) {
    uint8_t b = static_cast<uint8_t>((i * 151 + 89) % 251 + 1);
    // Any byte equal to 'S' or 's' becomes 0x20, so the only S bytes come from the two strings
    // below and the name field.
    if (b == 'S' || b == 's') b = 0x20;
    p->bytes[i] = b;
  }
  memcpy(p->bytes + 0x40, "Systematic", 10);
  memcpy(p->bytes + 0x80, "SYSTEM32", 8);
}

// The process-object form of a short image name: characters a Windows name cannot hold (and
// "/") as U+F000 + c, in the system code page (UTF-8), cut to 15 bytes on a character boundary.
std::string ObjectImageName(const std::string& comm) {
  // Converts each '/'-separated piece separately and joins them with the mapped slash character,
  // so '/' never reaches the name unmapped.
  std::u16string wide;
  size_t start = 0;
  for (;;) {
    size_t slash = comm.find('/', start);
    AppendLinuxNameAsWindows(
        std::string_view(comm).substr(start, slash == std::string::npos ? slash : slash - start),
        &wide);
    if (slash == std::string::npos) break;
    wide.push_back(static_cast<char16_t>(kMappedCharBase + '/'));
    start = slash + 1;
  }
  std::string name = Utf16ToUtf8(wide);
  // If byte 15 is a continuation byte, the cut moves back to the start of that character. For
  // example, 14 ASCII bytes followed by a 3-byte character (17 bytes) becomes 14 bytes.
  if (name.size() > 15) {
    size_t cut = 15;
    while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

void SetProcess(EPROCESS* p, const Requestor& who, const Runtime::Impl& rt) {
  // The pattern is rewritten only when the runtime changes; the fields below are rewritten on
  // every use.
  if (p->generation != rt.generation) {
    FillProcessObject(p);
    p->generation = rt.generation;
  }
  p->pid = who.pid;
  p->token.uid = who.uid;
  p->imageName = who.imageName;
  // An offset of 0 turns the name off. The 16-byte field is zeroed first, and since the name has
  // at most 15 bytes, a zero always follows it.
  if (rt.imageNameOffset != 0 && rt.imageNameOffset + 16 <= kProcessObjectSize) {
    uint8_t* field = p->bytes + rt.imageNameOffset;
    memset(field, 0, 16);
    std::string name = ObjectImageName(who.imageName);
    memcpy(field, name.data(), name.size());
  }
}

// The host's identity: effective uid and gid, and the name from /proc/self/comm (empty if that
// file cannot be read).
Requestor HostRequestor() {
  Requestor r;
  r.pid = static_cast<uint32_t>(getpid());
  r.uid = geteuid();
  r.gid = getegid();
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, r.imageName);
  return r;
}

EPROCESS* PushProcess(const Requestor& who) {
  ThreadProcesses& t = threadProcesses;
  Runtime::Impl& rt = CurrentImpl();
  // The host block at index 0 is created lazily, the first time this thread pushes a process.
  if (t.blocks.empty()) {
    t.blocks.push_back(std::make_unique<EPROCESS>());
    SetProcess(t.blocks[0].get(), HostRequestor(), rt);
  }
  ++t.depth;
  // Blocks above the current depth are reused by later scopes, so nesting allocates only when it
  // goes deeper than before.
  if (t.blocks.size() <= t.depth) t.blocks.push_back(std::make_unique<EPROCESS>());
  EPROCESS* p = t.blocks[t.depth].get();
  SetProcess(p, who, rt);
  return p;
}

}  // namespace

Requestor SystemRequestor() {
  Requestor r;
  // uid keeps the Requestor default; the port test connects with this requestor as an
  // administrator.
  r.pid = 4;
  r.imageName = "System";
  return r;
}

// Saves the previous current process for the destructor, so scopes on a thread must end in reverse
// order.
ScopedProcess::ScopedProcess(const Requestor& who) : previous_(threadProcesses.current) {
  threadProcesses.current = PushProcess(who);
}

ScopedProcess::~ScopedProcess() {
  --threadProcesses.depth;
  threadProcesses.current = previous_;
}

PEPROCESS IoGetCurrentProcess() {
  ThreadProcesses& t = threadProcesses;
  if (t.current) return t.current;
  Runtime::Impl& rt = CurrentImpl();
  if (t.blocks.empty()) t.blocks.push_back(std::make_unique<EPROCESS>());
  // Outside any scope, this refreshes the host block when the runtime generation has changed.
  if (t.blocks[0]->generation != rt.generation) SetProcess(t.blocks[0].get(), HostRequestor(), rt);
  return t.blocks[0].get();
}

void ReportDeletion(PFLT_INSTANCE instance, const UNICODE_STRING* fileName,
                    DeletionOutcome outcome) {
  Runtime::Impl& rt = CurrentImpl();
  // Does nothing without a report hook, an instance or a file name.
  if (!rt.options.deletionReport || !instance || !fileName) return;
  DeletionReport report;
  report.outcome = outcome;
  const PEPROCESS process = IoGetCurrentProcess();
  report.who.pid = process->pid;
  report.who.uid = process->token.uid;
  report.who.imageName = process->imageName;
  const FLT_VOLUME* volume = instance->volume;
  report.volume = Utf16ToUtf8(volume->deviceName);
  // The name below the volume's device name, component by component in Linux spelling.
  WStringView name = ViewOf(*fileName);
  const WStringView device = volume->deviceName;
  // Strips the volume's device prefix, matched without case. For example,
  // "\Device\HarddiskVolume7\dir\a.txt" with rootDir "/r" yields "/r/dir/a.txt"; empty components
  // from doubled backslashes are skipped.
  if (name.size() >= device.size() && EqualsNoCase(name.substr(0, device.size()), device))
    name.remove_prefix(device.size());
  report.path = volume->rootDir;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == WStringView::npos) end = name.size();
    if (end > start) {
      if (report.path.empty() || report.path.back() != '/') report.path += '/';
      AppendWindowsNameAsLinux(name.substr(start, end - start), &report.path);
    }
    start = end + 1;
  }
  // The log is the host's business: it is written with the host's credentials, not the
  // deleting user's (who may not reach the log's socket).
  ScopedHostCredentials host;
  rt.options.deletionReport(report);
}

HANDLE PsGetCurrentProcessId() {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(IoGetCurrentProcess()->pid));
}

PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process) {
  return process ? &process->token : nullptr;
}

// Does nothing: the token lives inside the process object, so nothing was taken to release.
void PsDereferencePrimaryToken(PACCESS_TOKEN) {}

BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN token) {
  return token && token->uid == 0;
}

// A null token gives 0xFFFFFFFF instead of a uid.
ULONG SeTokenUserId(PACCESS_TOKEN token) {
  return token ? token->uid : 0xFFFFFFFFu;
}

// ---- Interrupt level and time ----------------------------------------------------------------

namespace {
// Per thread, starting at PASSIVE_LEVEL.
thread_local KIRQL threadIrql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() {
  return threadIrql;
}

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  *oldIrql = threadIrql;
  // A move in the wrong direction is recorded as a fault, but the level is still set.
  if (newIrql < threadIrql) CurrentImpl().Fault("KeRaiseIrql to a lower level");
  threadIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > threadIrql) CurrentImpl().Fault("KeLowerIrql to a higher level");
  threadIrql = newIrql;
}

void KeQuerySystemTime(LARGE_INTEGER* time) {
  // The clock pointer is atomic because SetClock can swap it while other threads read the time.
  time->QuadPart = static_cast<LONGLONG>(CurrentImpl().clock.load()->SystemTime());
}

// ---- Debug output and faults -----------------------------------------------------------------

void Runtime::Impl::Debug(std::string_view text) {
  {
    std::lock_guard lock(debugMu);
    debugText.append(text);
    // Trimming example: with a limit of 100 and 130 bytes, cut is 80. The text up to the first
    // newline at or after byte 80 is erased, or the first 80 bytes if there is none, leaving at
    // most 50 bytes.
    if (debugText.size() > options.debugTextLimit) {
      // Keep the most recent half, cut at a line start where there is one.
      size_t cut = debugText.size() - options.debugTextLimit / 2;
      size_t nl = debugText.find('\n', cut);
      debugText.erase(0, nl == std::string::npos ? cut : nl + 1);
    }
  }
  // Called outside debugMu with each piece as given, untrimmed.
  if (options.debugLog) options.debugLog(text);
}

void Runtime::Impl::Fault(const std::string& text) {
  {
    std::lock_guard lock(debugMu);
    // The fault is recorded before its debug line is written, so a reader that sees the line also
    // sees the fault.
    faults.push_back(text);
  }
  Debug("*** " + text + "\n");
}

Runtime::Impl& CurrentImpl() {
  Runtime* rt = currentRuntime.load(std::memory_order_acquire);
  if (!rt) {
    fprintf(stderr, "vaultine: a kernel service was called without a filter manager runtime\n");
    abort();
  }
  return rt->impl();
}

void RtlAssert(const char* failedAssertion, const char* fileName, ULONG lineNumber,
               const char* message) {
  Runtime::Impl& rt = CurrentImpl();
  // Counts the failure and writes it to the debug text; execution continues.
  rt.assertionFailures.fetch_add(1);
  std::string text = "*** Assertion failed: ";
  text += message ? message : "";
  text += failedAssertion ? failedAssertion : "";
  text += "\n***   Source File: ";
  text += fileName ? fileName : "?";
  text += ", line " + std::to_string(lineNumber) + "\n\n";
  rt.Debug(text);
}

// ---- Pool ------------------------------------------------------------------------------------

std::string PoolTagText(ULONG tag) {
  // Bytes are taken low byte first; any unprintable byte shows as '?'.
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t numberOfBytes, ULONG tag) {
  Runtime::Impl& rt = CurrentImpl();
  // A zero-byte request is made one byte, so each allocation gets a distinct address that the pool
  // map can track.
  if (numberOfBytes == 0) numberOfBytes = 1;
  // The atomic flag skips the lock when no failure hook is set. The hook is copied under the lock
  // and called outside it.
  if (rt.hasPoolFail.load(std::memory_order_acquire)) {
    std::function<bool(POOL_TYPE, size_t, ULONG)> fail;
    {
      std::lock_guard lock(rt.poolFailMu);
      fail = rt.poolFail;
    }
    if (fail && fail(type, numberOfBytes, tag)) return nullptr;
  }
  void* p = malloc(numberOfBytes);
  if (!p) return nullptr;
  memset(p, 0xCD, numberOfBytes);
  // Records the current load id, so that unloading the driver can find and report its blocks.
  PoolBlock block{numberOfBytes, tag, type, rt.loadId.load(std::memory_order_acquire)};
  Runtime::Impl::PoolShard& shard = rt.ShardOf(p);
  std::lock_guard lock(shard.mu);
  shard.blocks[p] = block;
  return p;
}

void ExFreePoolWithTag(void* block, ULONG tag) {
  Runtime::Impl& rt = CurrentImpl();
  if (!block) {
    rt.Fault("POOL: free of a null block with tag '" + PoolTagText(tag) + "'");
    return;
  }
  Runtime::Impl::PoolShard& shard = rt.ShardOf(block);
  PoolBlock found;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.blocks.find(block);
    if (it == shard.blocks.end()) {
      rt.Fault("POOL: free of " + HexPointer(block) + " with tag '" + PoolTagText(tag) +
               "', which is not a live block (double free?)");
      return;
    }
    found = it->second;
    shard.blocks.erase(it);
  }
  // A tag mismatch is recorded as a fault, but the block is still freed.
  if (found.tag != tag)
    rt.Fault("POOL: block " + HexPointer(block) + " of " + std::to_string(found.size) +
             " bytes allocated with tag '" + PoolTagText(found.tag) + "' freed with tag '" +
             PoolTagText(tag) + "'");
  free(block);
}

// Removes every block recorded under the given load id, records a fault for each one, and frees
// it.
void Runtime::Impl::ReportBlocksLeft(uint64_t load, const std::string& when) {
  for (PoolShard& shard : pool) {
    std::vector<std::pair<void*, PoolBlock>> left;
    {
      std::lock_guard lock(shard.mu);
      for (auto it = shard.blocks.begin(); it != shard.blocks.end();) {
        if (it->second.loadId == load) {
          left.emplace_back(it->first, it->second);
          it = shard.blocks.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [p, b] : left) {
      Fault("POOL: block " + HexPointer(p) + " of " + std::to_string(b.size) + " bytes with tag '" +
            PoolTagText(b.tag) + "' " + when);
      free(p);
    }
  }
}

// ---- The runtime -----------------------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->clock = impl_->options.clock ? impl_->options.clock : &SystemClock();
  if (impl_->options.volumes) {
    impl_->resolver = impl_->options.volumes;
  } else {
    impl_->ownResolver = NewMachineVolumeResolver();
    impl_->resolver = impl_->ownResolver.get();
  }
  impl_->imageNameOffset = impl_->options.imageNameOffset;
  impl_->generation = runtimeGenerations.fetch_add(1) + 1;
  Runtime* expected = nullptr;
  // Only one runtime may exist at a time; a second one aborts the process.
  if (!currentRuntime.compare_exchange_strong(expected, this)) {
    fprintf(stderr, "vaultine: a second filter manager runtime in one process\n");
    abort();
  }
}

Runtime::~Runtime() {
  // Teardown order: the driver is unloaded, filters and server ports lose the runtime's
  // references, volumes are released outside fmMu, remaining pool blocks are freed without report,
  // and the current runtime is cleared last.
  if (DriverLoaded()) UnloadDriver(true);
  {
    std::lock_guard lock(impl_->fmMu);
    for (FLT_FILTER* f : impl_->filters) f->Unref();
    impl_->filters.clear();
    for (FLT_PORT* p : impl_->serverPorts) p->Unref();
    impl_->serverPorts.clear();
  }
  std::vector<FLT_VOLUME*> volumes;
  {
    std::lock_guard lock(impl_->fmMu);
    volumes.swap(impl_->volumes);
  }
  for (FLT_VOLUME* v : volumes) v->Unref();
  for (Impl::PoolShard& shard : impl_->pool) {
    for (auto& [p, b] : shard.blocks) free(p);
    shard.blocks.clear();
  }
  currentRuntime.store(nullptr, std::memory_order_release);
}

Runtime* Runtime::Current() {
  return currentRuntime.load(std::memory_order_acquire);
}

NTSTATUS Runtime::LoadDriver(PDRIVER_INITIALIZE entry, WStringView serviceName) {
  Impl& rt = *impl_;
  std::lock_guard lock(rt.driverMu);
  if (rt.driverLoaded) return STATUS_OBJECT_NAME_COLLISION;
  // Each load gets a distinct id, so pool blocks allocated during the entry or while loaded can be
  // traced to it.
  const uint64_t load = rt.nextLoadId++;
  rt.loadId.store(load);
  rt.serviceName.assign(serviceName);
  rt.driverNameText = u"\\Driver\\" + rt.serviceName;
  rt.driverObject.DriverName = UnicodeStringOver(rt.driverNameText);
  WString registryPath =
      u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + rt.serviceName;
  UNICODE_STRING path = UnicodeStringOver(registryPath);

  rt.loading.store(true);
  NTSTATUS status;
  {
    // The driver entry runs as the system process.
    ScopedProcess system(SystemRequestor());
    status = entry(&rt.driverObject, &path);
  }
  rt.loading.store(false);
  if (NT_SUCCESS(status)) {
    rt.driverLoaded = true;
    return status;
  }
  // After a failed entry, any filter it left registered is recorded as a fault and unregistered,
  // and its pool blocks are reported and freed.
  FLT_FILTER* left = nullptr;
  {
    std::lock_guard fm(rt.fmMu);
    std::swap(left, rt.driverFilter);
  }
  if (left) {
    rt.Fault("FLTMGR: a driver entry failed without unregistering its filter");
    rt.Unregister(left);
  }
  rt.ReportBlocksLeft(load, "left by a failed driver entry");
  rt.loadId.store(0);
  return status;
}

NTSTATUS Runtime::UnloadDriver(bool mandatory) {
  Impl& rt = *impl_;
  std::lock_guard lock(rt.driverMu);
  if (!rt.driverLoaded) return STATUS_FLT_FILTER_NOT_FOUND;
  FLT_FILTER* filter;
  {
    std::lock_guard fm(rt.fmMu);
    filter = rt.driverFilter;
    if (filter) filter->Ref();
  }
  NTSTATUS status = STATUS_SUCCESS;
  // A mandatory unload goes ahead even when the callback fails or is missing.
  if (filter && filter->registration.FilterUnloadCallback) {
    ScopedProcess system(SystemRequestor());
    status =
        filter->registration.FilterUnloadCallback(mandatory ? FLTFL_FILTER_UNLOAD_MANDATORY : 0);
  } else if (filter && !mandatory) {
    status = STATUS_INVALID_DEVICE_REQUEST;  // a filter without an unload callback stays
  }
  if (!NT_SUCCESS(status) && !mandatory) {
    if (filter) filter->Unref();
    return status;
  }
  if (filter) {
    // If the filter is still registered after its unload callback, the runtime records a fault and
    // unregisters it.
    if (!filter->unregistered.load()) {
      rt.Fault("FLTMGR: the filter did not unregister when it unloaded");
      rt.Unregister(filter);
    }
    filter->Unref();
  }
  // Blocks from this load still in the pool are reported and freed, so PoolBlocks afterwards
  // counts none of them.
  rt.ReportBlocksLeft(rt.loadId.load(), "left at unload");
  rt.loadId.store(0);
  rt.driverLoaded = false;
  return STATUS_SUCCESS;
}

bool Runtime::DriverLoaded() const {
  std::lock_guard lock(impl_->driverMu);
  return impl_->driverLoaded;
}

std::string Runtime::DebugText() const {
  std::lock_guard lock(impl_->debugMu);
  return impl_->debugText;
}

void Runtime::ClearDebugText() {
  std::lock_guard lock(impl_->debugMu);
  impl_->debugText.clear();
}

std::vector<std::string> Runtime::Faults() const {
  std::lock_guard lock(impl_->debugMu);
  return impl_->faults;
}

size_t Runtime::AssertionFailures() const {
  return impl_->assertionFailures.load();
}

size_t Runtime::PoolBlocks(ULONG tag) const {
  size_t n = 0;
  for (Impl::PoolShard& shard : impl_->pool) {
    std::lock_guard lock(shard.mu);
    // A tag of 0 counts every live block.
    if (tag == 0) {
      n += shard.blocks.size();
    } else {
      for (auto& [p, b] : shard.blocks)
        if (b.tag == tag) ++n;
    }
  }
  return n;
}

void Runtime::SetPoolFailure(std::function<bool(POOL_TYPE, size_t, ULONG)> fail) {
  std::lock_guard lock(impl_->poolFailMu);
  // The flag is stored together with the hook under poolFailMu; ExAllocatePoolWithTag reads the
  // flag without the lock.
  impl_->hasPoolFail.store(static_cast<bool>(fail));
  impl_->poolFail = std::move(fail);
}

const Clock& Runtime::clock() const {
  return *impl_->clock.load();
}

void Runtime::SetClock(const Clock* clock) {
  // A null clock restores the system clock.
  impl_->clock.store(clock ? clock : &SystemClock());
}

ULONG Runtime::imageNameOffset() const {
  return impl_->imageNameOffset;
}

}  // namespace vlt
