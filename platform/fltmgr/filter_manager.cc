// Registration, volumes and instances.
#include <algorithm>

#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/fltmgr/runtime_internal.h"

namespace vlt {

// ---- Volume resolvers ------------------------------------------------------------------------

namespace {

// Resolves a device name against the machine's volume table; the network device is matched by name
// before the table is searched, and maps to the table's network root.
class MachineVolumeResolver : public VolumeResolver {
 public:
  // Each call takes the current table, so a change to the table is seen by the next call; the
  // shared_ptr keeps this snapshot alive while it is read.
  bool Resolve(WStringView name, ResolvedVolume* volume) override {
    std::shared_ptr<const VolumeTable> table = CurrentVolumeTable();
    if (EqualsNoCase(name, kNetworkDevice)) {
      volume->deviceName = kNetworkDevice;
      volume->rootDir = table->networkRoot;
      volume->network = true;
      return true;
    }
    const VolumeEntry* drive = table->FindDevice(name);
    // A drive with no root is not a volume here, so FindVolume answers STATUS_FLT_VOLUME_NOT_FOUND
    // for it.
    if (!drive || drive->root.empty()) return false;
    // The device name comes from the entry's target, not from the name asked for; FindVolume's
    // second search compares against this name.
    volume->deviceName = drive->target;
    volume->rootDir = drive->root;
    volume->network = false;
    return true;
  }
};

}  // namespace

std::unique_ptr<VolumeResolver> NewMachineVolumeResolver() {
  return std::make_unique<MachineVolumeResolver>();
}

// Duplicates are kept. Resolve returns the first match, so a later Add of the same name (ignoring
// case) is never found.
void FixedVolumeResolver::Add(WStringView deviceName, std::string rootDir, bool network) {
  std::lock_guard lock(mu_);
  volumes_.push_back(ResolvedVolume{WString(deviceName), std::move(rootDir), network});
}

bool FixedVolumeResolver::Resolve(WStringView name, ResolvedVolume* volume) {
  std::lock_guard lock(mu_);
  for (const ResolvedVolume& v : volumes_) {
    if (EqualsNoCase(v.deviceName, name)) {
      *volume = v;
      return true;
    }
  }
  return false;
}

// ---- Volumes ---------------------------------------------------------------------------------

NTSTATUS Runtime::Impl::FindVolume(WStringView name, FLT_VOLUME** volume) {
  {
    std::lock_guard lock(fmMu);
    for (FLT_VOLUME* v : volumes) {
      if (EqualsNoCase(v->deviceName, name)) {
        v->Ref();
        *volume = v;
        return STATUS_SUCCESS;
      }
    }
  }
  // Resolving and opening the lower volume run without fmMu held, so other users of fmMu are not
  // held up by a slow open. Two threads may therefore open the same volume at once.
  ResolvedVolume resolved;
  if (!resolver->Resolve(name, &resolved)) return STATUS_FLT_VOLUME_NOT_FOUND;
  std::unique_ptr<LowerVolume> lower;
  // The runtime's own file system is used unless the options supply one.
  FileSystem& files = options.files ? *options.files : Fs();
  if (!NT_SUCCESS(LowerVolume::Open(resolved.rootDir, &lower, files)))
    return STATUS_FLT_VOLUME_NOT_FOUND;

  std::lock_guard lock(fmMu);
  // If this name was added meanwhile, the lower volume just opened is dropped when lower goes out
  // of scope, and the existing volume is returned instead.
  for (FLT_VOLUME* v : volumes) {  // resolved by another thread meanwhile
    if (EqualsNoCase(v->deviceName, resolved.deviceName)) {
      v->Ref();
      *volume = v;
      return STATUS_SUCCESS;
    }
  }
  auto* v = new FLT_VOLUME;
  v->deviceName = resolved.deviceName;
  v->rootDir = resolved.rootDir;
  v->network = resolved.network;
  v->lower = std::move(lower);
  volumes.push_back(v);  // the runtime's reference
  // The volume then has two references, the list's and the caller's; nothing here ever removes a
  // volume from the list.
  v->Ref();
  *volume = v;
  return STATUS_SUCCESS;
}

NTSTATUS Runtime::GetVolume(WStringView deviceName, PFLT_VOLUME* volume) {
  return impl_->FindVolume(deviceName, volume);
}

WStringView FltVolumeName(PFLT_VOLUME volume) {
  return volume->deviceName;
}

const std::string& VolumeRootDir(PFLT_VOLUME volume) {
  return volume->rootDir;
}

int VolumeRootFd(PFLT_VOLUME volume) {
  // lower is set for every volume FindVolume creates.
  return volume->lower->rootFd();
}

// ---- Registration ----------------------------------------------------------------------------

NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* reg,
                           PFLT_FILTER* filter) {
  Runtime::Impl& rt = CurrentImpl();
  if (!driver || !reg || !filter) return STATUS_INVALID_PARAMETER;
  if (reg->Size != sizeof(FLT_REGISTRATION) || reg->Version < 0x0200 || reg->Version > 0x0203)
    return STATUS_INVALID_PARAMETER;
  // Registration is taken only while a driver is loading, and only for the runtime's own driver
  // object.
  if (!rt.loading.load() || driver != &rt.driverObject) return STATUS_FLT_NOT_INITIALIZED;

  auto* f = new FLT_FILTER;
  f->registration = *reg;
  f->name = rt.serviceName;
  // The walk stops at IRP_MJ_OPERATION_END or at a null list. A request kind listed twice keeps
  // its last entry's callbacks.
  for (const FLT_OPERATION_REGISTRATION* op = reg->OperationRegistration;
       op && op->MajorFunction != IRP_MJ_OPERATION_END; ++op) {
    if (op->MajorFunction >= kMajorFunctionCount) {
      f->Unref();
      return STATUS_INVALID_PARAMETER;
    }
    f->pre[op->MajorFunction] = op->PreOperation;
    f->post[op->MajorFunction] = op->PostOperation;
  }
  std::lock_guard lock(rt.fmMu);
  // A driver has at most one filter; a second registration is refused and the new filter released.
  if (rt.driverFilter) {
    f->Unref();
    return STATUS_FLT_INSTANCE_NAME_COLLISION;
  }
  // The filter is held twice, by the filter list and as driverFilter; Unregister drops each of
  // them separately.
  rt.filters.push_back(f);
  f->Ref();
  rt.driverFilter = f;  // the driver's reference, dropped when it unregisters
  *filter = f;
  return STATUS_SUCCESS;
}

NTSTATUS FltStartFiltering(PFLT_FILTER filter) {
  if (!filter || filter->unregistered.load()) return STATUS_INVALID_PARAMETER;
  filter->started.store(true);
  return STATUS_SUCCESS;
}

void FltUnregisterFilter(PFLT_FILTER filter) {
  if (!filter) return;
  CurrentImpl().Unregister(filter);
}

void Runtime::Impl::Unregister(FLT_FILTER* filter) {
  // exchange lets only the first call go on; any later call returns at once.
  if (filter->unregistered.exchange(true)) return;
  filter->started.store(false);

  // Connections first: a message in progress may be detaching volumes.
  std::vector<FLT_PORT*> ports;
  std::vector<std::shared_ptr<PortConnection::State>> conns;
  {
    std::lock_guard lock(fmMu);
    // The filter's listening ports are marked closed and unlinked under fmMu, then released after
    // the lock is dropped.
    for (auto it = serverPorts.begin(); it != serverPorts.end();) {
      if ((*it)->filter == filter) {
        ports.push_back(*it);
        (*it)->closed = true;
        it = serverPorts.erase(it);
      } else {
        ++it;
      }
    }
    // Connections are held weakly; those already gone are skipped.
    for (const auto& weak : connections)
      if (auto c = weak.lock(); c && c->serverPort->filter == filter) conns.push_back(c);
  }
  for (FLT_PORT* p : ports) {
    Fault("FLTMGR: the filter left its port open when it unregistered");
    p->Unref();
  }
  for (auto& c : conns) {
    std::unique_lock lock(c->mu);
    c->closedByServer = true;
    // Each connection is marked closed by the server, then the wait lasts until no send is in
    // progress on it. This happens without fmMu held.
    c->idle.wait(lock, [&] { return c->sending == 0; });
  }
  {
    // The filter's client ports end with it.
    std::lock_guard lock(fmMu);
    for (auto& c : conns) {
      // The held client port reference is dropped only if it is still in the set, and counted
      // makes the connection count fall only once per connection.
      if (heldClientPorts.erase(c->clientPort)) c->clientPort->Unref();
      if (c->counted) {
        c->counted = false;
        --c->serverPort->connections;
      }
    }
  }

  // Then every instance.
  std::vector<FLT_INSTANCE*> instances;
  {
    std::lock_guard lock(fmMu);
    for (FLT_VOLUME* v : volumes) {
      std::shared_lock chain(v->chainMu);
      for (FLT_INSTANCE* i : v->chain) {
        if (i->filter == filter) {
          // Each instance is referenced under the locks so it stays valid after they are released
          // and through Detach.
          i->Ref();
          instances.push_back(i);
        }
      }
    }
  }
  for (FLT_INSTANCE* i : instances) {
    // Detach returns false for an instance detached meanwhile; the reference is released either
    // way.
    Detach(i, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
    i->Unref();
  }

  std::lock_guard lock(fmMu);
  auto it = std::find(filters.begin(), filters.end(), filter);
  if (it != filters.end()) {
    filters.erase(it);
    filter->Unref();
  }
  if (driverFilter == filter) {
    driverFilter = nullptr;
    filter->Unref();
  }
}

// ---- Instances -------------------------------------------------------------------------------

NTSTATUS FltGetVolumeFromName(PFLT_FILTER filter, const UNICODE_STRING* volumeName,
                              PFLT_VOLUME* volume) {
  if (!filter || !volumeName || !volume) return STATUS_INVALID_PARAMETER;
  return CurrentImpl().FindVolume(ViewOf(*volumeName), volume);
}

NTSTATUS FltAttachVolume(PFLT_FILTER filter, PFLT_VOLUME volume, const UNICODE_STRING*,
                         PFLT_INSTANCE* instance) {
  if (!filter || !volume) return STATUS_INVALID_PARAMETER;
  if (filter->unregistered.load()) return STATUS_FLT_DELETING_OBJECT;
  Runtime::Impl& rt = CurrentImpl();
  // attachMu is held from the duplicate check to the insert, so two attaches of the same filter
  // cannot both pass the check, and Detach cannot run in between.
  std::lock_guard attach(rt.attachMu);
  auto* inst = new FLT_INSTANCE;
  filter->Ref();
  volume->Ref();
  inst->filter = filter;
  inst->volume = volume;
  {
    std::unique_lock lock(volume->chainMu);
    for (FLT_INSTANCE* i : volume->chain) {
      if (i->filter == filter) {
        lock.unlock();
        inst->Unref();
        return STATUS_FLT_INSTANCE_NAME_COLLISION;
      }
    }
  }
  if (filter->registration.InstanceSetupCallback) {
    FLT_RELATED_OBJECTS objs;
    objs.Filter = filter;
    objs.Volume = volume;
    objs.Instance = inst;
    NTSTATUS s = filter->registration.InstanceSetupCallback(&objs, 0, 0, 0);
    // The setup callback is called with flags, device type and file system type all 0. A failure
    // is passed back; STATUS_FLT_DO_NOT_ATTACH is a success code, but it still refuses the attach.
    if (!NT_SUCCESS(s) || s == STATUS_FLT_DO_NOT_ATTACH) {
      inst->Unref();
      return NT_SUCCESS(s) ? STATUS_FLT_DO_NOT_ATTACH : s;
    }
  }
  // The runtime's volumeAttaching hook may still veto the attach after the filter has agreed.
  if (rt.options.volumeAttaching) {
    NTSTATUS s = rt.options.volumeAttaching(volume);
    if (!NT_SUCCESS(s)) {
      inst->Unref();
      return s;
    }
  }
  {
    std::unique_lock lock(volume->chainMu);
    // Filters attached later sit on top.
    volume->chain.insert(volume->chain.begin(), inst);  // the chain's reference
  }
  // The caller's extra reference is taken only when it asked for the instance.
  if (instance) {
    inst->Ref();
    *instance = inst;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FltEnumerateInstances(PFLT_VOLUME volume, PFLT_FILTER filter, PFLT_INSTANCE* list,
                               ULONG listSize, ULONG* numberReturned) {
  // list may be null only with listSize 0. That call only counts: it gives STATUS_BUFFER_TOO_SMALL
  // when any instance matches, else success.
  if (!numberReturned || (listSize && !list)) return STATUS_INVALID_PARAMETER;
  Runtime::Impl& rt = CurrentImpl();
  std::vector<FLT_VOLUME*> vols;
  {
    std::lock_guard lock(rt.fmMu);
    if (volume) {
      vols.push_back(volume);
    } else {
      vols = rt.volumes;
    }
    // The volumes are referenced under fmMu so they stay valid while their chains are read after
    // fmMu is released.
    for (FLT_VOLUME* v : vols) v->Ref();
  }
  ULONG found = 0;
  for (FLT_VOLUME* v : vols) {
    {
      std::shared_lock lock(v->chainMu);
      for (FLT_INSTANCE* i : v->chain) {
        if (filter && i->filter != filter) continue;
        // With listSize 2 and three matches, list gets the first two, referenced; found ends at 3,
        // and the result is STATUS_BUFFER_TOO_SMALL.
        if (found < listSize) {
          i->Ref();
          list[found] = i;
        }
        ++found;
      }
    }
    v->Unref();
  }
  *numberReturned = found;
  return found > listSize ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS FltGetVolumeFromInstance(PFLT_INSTANCE instance, PFLT_VOLUME* volume) {
  if (!instance || !volume) return STATUS_INVALID_PARAMETER;
  instance->volume->Ref();
  *volume = instance->volume;
  return STATUS_SUCCESS;
}

// The order matters. The instance leaves the chain first, so new requests miss it. Then in-flight
// callbacks drain, then the teardown start and complete callbacks run, then the volumeDetached
// hook. Last, the chain's reference is dropped. It returns false if the instance had already left
// the chain.
bool Runtime::Impl::Detach(FLT_INSTANCE* inst, ULONG reason) {
  FLT_VOLUME* volume = inst->volume;
  std::lock_guard attach(attachMu);
  {
    std::unique_lock lock(volume->chainMu);
    auto it = std::find(volume->chain.begin(), volume->chain.end(), inst);
    if (it == volume->chain.end()) return false;
    volume->chain.erase(it);
    inst->detached.store(true);
  }
  {
    std::unique_lock lock(inst->mu);
    inst->drained.wait(lock, [&] { return inst->inflight.load() == 0; });
  }
  FLT_RELATED_OBJECTS objs;
  objs.Filter = inst->filter;
  objs.Volume = volume;
  objs.Instance = inst;
  const FLT_REGISTRATION& reg = inst->filter->registration;
  if (reg.InstanceTeardownStartCallback) reg.InstanceTeardownStartCallback(&objs, reason);
  if (reg.InstanceTeardownCompleteCallback) reg.InstanceTeardownCompleteCallback(&objs, reason);
  if (options.volumeDetached) options.volumeDetached(volume);
  inst->Unref();  // the chain's reference
  return true;
}

NTSTATUS FltDetachVolume(PFLT_FILTER filter, PFLT_VOLUME volume, const UNICODE_STRING*) {
  if (!filter || !volume) return STATUS_INVALID_PARAMETER;
  FLT_INSTANCE* inst = nullptr;
  {
    // The instance is referenced so it outlives the lock. Detach may still find it gone if another
    // thread detached it first.
    std::shared_lock lock(volume->chainMu);
    for (FLT_INSTANCE* i : volume->chain) {
      if (i->filter == filter) {
        inst = i;
        inst->Ref();
        break;
      }
    }
  }
  if (!inst) return STATUS_FLT_INSTANCE_NOT_FOUND;
  bool detached = CurrentImpl().Detach(inst, FLTFL_INSTANCE_TEARDOWN_MANUAL);
  inst->Unref();
  return detached ? STATUS_SUCCESS : STATUS_FLT_INSTANCE_NOT_FOUND;
}

// Only the top instance of the volume is asked. FindVolume may open the volume if it was not known
// yet; its reference is released at the end.
NTSTATUS Runtime::RequestDetach(WStringView volumeName) {
  FLT_VOLUME* volume;
  NTSTATUS s = impl_->FindVolume(volumeName, &volume);
  if (!NT_SUCCESS(s)) return s;
  FLT_INSTANCE* inst = nullptr;
  {
    std::shared_lock lock(volume->chainMu);
    if (!volume->chain.empty()) {
      inst = volume->chain.front();
      inst->Ref();
    }
  }
  s = STATUS_FLT_INSTANCE_NOT_FOUND;
  if (inst) {
    const FLT_REGISTRATION& reg = inst->filter->registration;
    s = STATUS_SUCCESS;
    if (reg.InstanceQueryTeardownCallback) {
      FLT_RELATED_OBJECTS objs;
      objs.Filter = inst->filter;
      objs.Volume = volume;
      objs.Instance = inst;
      s = reg.InstanceQueryTeardownCallback(&objs, 0);
    } else {
      s = STATUS_FLT_DO_NOT_DETACH;  // without the callback a filter is never detached by hand
    }
    // A successful query answer leads to the detach. If another thread detached the instance
    // first, the result is STATUS_FLT_INSTANCE_NOT_FOUND.
    if (NT_SUCCESS(s) && !impl_->Detach(inst, FLTFL_INSTANCE_TEARDOWN_MANUAL))
      s = STATUS_FLT_INSTANCE_NOT_FOUND;
    inst->Unref();
  }
  volume->Unref();
  return s;
}

// A null instance or volume is ignored by these three functions.
void FltObjectReference(PFLT_INSTANCE instance) {
  if (instance) instance->Ref();
}

void FltObjectDereference(PFLT_INSTANCE instance) {
  if (instance) instance->Unref();
}

void FltObjectDereference(PFLT_VOLUME volume) {
  if (volume) volume->Unref();
}

}  // namespace vlt
