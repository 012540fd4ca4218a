// In-place mounts for attached volumes.
#include "platform/fuse/volume_mounter.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "platform/base/machine.h"
#include "platform/base/text.h"
#include "platform/fuse/shared_trash.h"

namespace vlt::fuse {
namespace {

std::string RealPathOr(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

}  // namespace

bool PathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

VolumeMounter::VolumeMounter(Options options) : options_(std::move(options)) {}

VolumeMounter::~VolumeMounter() {
  UnmountAll();
}

void VolumeMounter::Log(const std::string& line) {
  if (options_.log) options_.log(line);
}

NTSTATUS VolumeMounter::Attaching(PFLT_VOLUME volume) {
  const std::string root = VolumeRootDir(volume);
  const std::string device = Utf16ToUtf8(FltVolumeName(volume));
  std::lock_guard lock(mu_);
  if (mounts_.count(volume)) return STATUS_SUCCESS;
  for (const auto& [other, mount] : mounts_) {
    if (PathWithin(root, mount->mountPoint()) || PathWithin(mount->mountPoint(), root)) {
      Log("not mounting " + device + " over " + root + ": it overlaps the mounted volume at " +
          mount->mountPoint());
      return STATUS_FLT_DO_NOT_ATTACH;
    }
  }
  const std::string machineRoot = RealPathOr(VaultineRoot());
  if (PathWithin(machineRoot, RealPathOr(root))) {
    Log("not mounting " + device + " over " + root + ": it holds VAULTINE_ROOT (" + machineRoot +
        ")");
    return STATUS_FLT_DO_NOT_ATTACH;
  }
  InPlaceMount::Options o;
  o.mountPoint = root;
  o.rootFd = VolumeRootFd(volume);
  // Made below the mount-to-be, where the mount would not let the host itself work.
  int trashError = 0;
  switch (PrepareSharedTrash(o.rootFd, &trashError)) {
    case SharedTrash::kMade:
      Log("made the shared trash folder " + root + "/" + kSharedTrashName);
      break;
    case SharedTrash::kUnusable:
      Log("left " + root + "/" + kSharedTrashName +
          " as it is: it is not a sticky folder writable by all, so desktops will not use it");
      break;
    case SharedTrash::kFailed:
      Log("could not make the shared trash folder " + root + "/" + kSharedTrashName + ": " +
          strerror(trashError));
      break;
    case SharedTrash::kPresent:
    case SharedTrash::kOptedOut:
      break;
  }
  o.volume = volume;
  o.tuning = options_.tuning;
  o.log = options_.log;
  std::unique_ptr<InPlaceMount> mount;
  if (InPlaceMount::Mount(o, &mount) != 0) {
    Log("not attaching " + device + ": the mount over " + root + " failed");
    return STATUS_UNSUCCESSFUL;
  }
  Log("mounted " + device + " in place over " + mount->mountPoint());
  mounts_[volume] = std::move(mount);
  return STATUS_SUCCESS;
}

void VolumeMounter::Detached(PFLT_VOLUME volume) {
  std::unique_ptr<InPlaceMount> mount;
  {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(volume);
    if (it == mounts_.end()) return;
    mount = std::move(it->second);
    mounts_.erase(it);
  }
  mount->Unmount();
  Log("unmounted " + Utf16ToUtf8(FltVolumeName(volume)) + " from " + mount->mountPoint());
}

bool VolumeMounter::Overlaps(const std::string& dir) {
  std::lock_guard lock(mu_);
  for (const auto& [volume, mount] : mounts_)
    if (PathWithin(dir, mount->mountPoint()) || PathWithin(mount->mountPoint(), dir)) return true;
  return false;
}

std::vector<std::string> VolumeMounter::MountPoints() {
  std::lock_guard lock(mu_);
  std::vector<std::string> points;
  for (const auto& [volume, mount] : mounts_) points.push_back(mount->mountPoint());
  return points;
}

void VolumeMounter::UnmountAll() {
  std::map<PFLT_VOLUME, std::unique_ptr<InPlaceMount>> mounts;
  {
    std::lock_guard lock(mu_);
    mounts.swap(mounts_);
  }
  for (auto& [volume, mount] : mounts) {
    mount->Unmount();
    Log("unmounted " + mount->mountPoint());
  }
}

bool MountAwareResolver::Resolve(WStringView name, ResolvedVolume* volume) {
  if (!inner_->Resolve(name, volume)) return false;
  for (const std::string& point : mounter_->MountPoints()) {
    if (volume->rootDir != point && PathWithin(volume->rootDir, point)) {
      if (log_)
        log_("volume " + Utf16ToUtf8(name) + " at " + volume->rootDir +
             " lies inside the mounted volume at " + point + "; it is left alone");
      return false;
    }
  }
  return true;
}

}  // namespace vlt::fuse
