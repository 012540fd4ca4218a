// The filter host's volumes: an in-place mount over each volume a filter is attached to, made
// and ended by the runtime's attach and detach hooks (RuntimeOptions::volumeAttaching and
// volumeDetached).
//
// A volume is refused (with a log line, and STATUS_FLT_DO_NOT_ATTACH for the filter) when its
// root holds VAULTINE_ROOT, where the host keeps the machine's registry, ports and logs, or when
// it lies inside a mounted volume or holds one, since the host never works through its own
// mounts. The resolver wrapper keeps the runtime from opening a volume root inside a mount.
//
// Once a volume is served, the processes holding a folder below its root from before the mount
// (holders.h) are written to the log and to the status note "holders", which lists them for every
// mounted volume.
//
// A host started again after a death takes over the dead host's mounts (mount_guard.h): the
// resolver wrapper gives the runtime the handed-over descriptor of such a root (the path itself
// reaches the dead mount, whose requests wait), and the new mount is made beneath the dead one.
//
// Thread-safe (the runtime serializes the hooks; the lookups may come from any thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fltmgr/runtime.h"
#include "platform/fuse/in_place_mount.h"

namespace vlt::fuse {

// Whether path is dir or lies below it (both absolute, without a trailing slash but "/").
bool PathWithin(const std::string& path, const std::string& dir);

class VolumeMounter {
 public:
  struct Options {
    Tuning tuning;
    std::function<void(const std::string&)> log;  // one line each, without a newline
    // A new mount's requests wait until ServeAttached() finds the volume's filter instance
    // attached: the runtime attaches the instance only after the hook has mounted, and a
    // deletion served in between would reach the directory without the filter.
    bool holdUntilAttached = false;
  };
  explicit VolumeMounter(Options options);
  ~VolumeMounter();  // unmounts what is left
  VolumeMounter(const VolumeMounter&) = delete;
  VolumeMounter& operator=(const VolumeMounter&) = delete;

  // The hooks.
  NTSTATUS Attaching(PFLT_VOLUME volume);
  void Detached(PFLT_VOLUME volume);

  // Serves the mounts held for their volume's filter instance that now have one, and lists the
  // processes that hold a folder below each (holders.h) in the log and the status note. Call
  // after whatever may have attached a volume (a port message) has returned.
  void ServeAttached();

  // Whether dir lies inside (or is) a mounted root, or holds one.
  bool Overlaps(const std::string& dir);
  // The mounted roots.
  std::vector<std::string> MountPoints();
  void UnmountAll();

  // The directory the runtime opens as a volume's root: for a root a dead host's mount covers,
  // the handed-over descriptor's path ("/proc/self/fd/N"); otherwise rootDir.
  static std::string RootToOpen(const std::string& rootDir);

 private:
  void Log(const std::string& line);
  // REQUIRES: mu_ held.
  void WriteHoldersNote();
  // REQUIRES: mu_ held; volume mounted.
  void ListHolders(PFLT_VOLUME volume);

  Options options_;
  std::mutex mu_;  // guards mounts_ and holders_
  std::map<PFLT_VOLUME, std::unique_ptr<InPlaceMount>> mounts_;
  // Per mounted root, the holders found when it was attached (DescribeHolder lines).
  std::map<std::string, std::vector<std::string>> holders_;
  std::vector<PFLT_VOLUME> held_;  // mounted volumes whose requests wait (holdUntilAttached)
};

// The machine's volumes, less those whose root lies inside a mounted volume.
class MountAwareResolver : public VolumeResolver {
 public:
  MountAwareResolver(VolumeResolver* inner, VolumeMounter* mounter,
                     std::function<void(const std::string&)> log)
      : inner_(inner), mounter_(mounter), log_(std::move(log)) {}
  bool Resolve(WStringView name, ResolvedVolume* volume) override;

 private:
  VolumeResolver* inner_;
  VolumeMounter* mounter_;
  std::function<void(const std::string&)> log_;
};

}  // namespace vlt::fuse
