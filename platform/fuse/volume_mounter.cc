// In-place mounts for attached volumes.
#include "platform/fuse/volume_mounter.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/machine.h"
#include "platform/base/status_notes.h"
#include "platform/base/text.h"
#include "platform/fuse/holders.h"
#include "platform/fuse/mount_guard.h"
#include "platform/fuse/shared_trash.h"

namespace vlt::fuse {
namespace {

std::string RealPathOr(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

// The handed-over mount whose root descriptor path is root, or null. The runtime keeps the
// path as the volume's root for good (its own descriptor of the root stays valid); after a
// detach the volume is mounted again over the mount point, never over that path.
const HandedOverMount* HandedOverAt(const std::string& root) {
  for (const HandedOverMount& m : HandedOverMounts())
    if (root == m.rootPath) return &m;
  return nullptr;
}

// path without repeated or trailing slashes.
std::string Tidy(const std::string& path) {
  std::string out;
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string VolumeMounter::RootToOpen(const std::string& rootDir) {
  const std::string tidy = Tidy(rootDir);
  for (const HandedOverMount& m : HandedOverMounts())
    if (m.rootFd >= 0 && m.mountPoint == tidy) return m.rootPath;
  return rootDir;
}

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
  // A root covered by a dead host's mount is known by its handed-over descriptor and replaced
  // beneath that mount, whose path is never walked.
  const HandedOverMount* dead = HandedOverAt(VolumeRootDir(volume));
  const std::string root = dead ? dead->mountPoint : VolumeRootDir(volume);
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
  if (PathWithin(machineRoot, dead ? root : RealPathOr(root))) {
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
  o.replacesDeadMount = dead ? dead->deadMountId : 0;
  o.holdRequests = options_.holdUntilAttached;

  // Whoever holds a folder below the root now keeps holding the directory below the mount.
  std::unique_ptr<InPlaceMount> mount;
  if (InPlaceMount::Mount(o, &mount) != 0) {
    Log("not attaching " + device + ": the mount over " + root + " failed");
    return STATUS_UNSUCCESSFUL;
  }
  if (dead) {
    GuardReplaced(dead->deadMountId);
    Log("took over " + device + " at " + mount->mountPoint() + " from the dead host's mount");
  } else {
    Log("mounted " + device + " in place over " + mount->mountPoint());
  }
  if (mount->ring()) Log("the mount over " + mount->mountPoint() + " is served through io_uring");
  mounts_[volume] = std::move(mount);
  if (options_.holdUntilAttached) {
    held_.push_back(volume);
  } else {
    ListHolders(volume);
  }
  return STATUS_SUCCESS;
}

void VolumeMounter::ServeAttached() {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    auto mount = mounts_.find(*it);
    ULONG instances = 0;
    if (mount != mounts_.end()) (void)FltEnumerateInstances(*it, nullptr, nullptr, 0, &instances);
    if (mount != mounts_.end() && instances == 0) {
      ++it;  // being attached by another thread: served after its message
      continue;
    }
    PFLT_VOLUME volume = *it;
    it = held_.erase(it);
    if (mount == mounts_.end()) continue;
    if (mount->second->StartServing() != 0)
      Log("the mount over " + mount->second->mountPoint() +
          " cannot be served: no thread can be started; its requests wait");
    else if (mount->second->ring())
      Log("the mount over " + mount->second->mountPoint() + " is served through io_uring");
    ListHolders(volume);
  }
}

void VolumeMounter::ListHolders(PFLT_VOLUME volume) {
  InPlaceMount& mount = *mounts_.at(volume);
  // Whoever holds a folder below the root from before the mount keeps holding the directory
  // below it, which the device tells apart from the mount's own folders. A scan of every
  // process takes a while: the volume is served meanwhile.
  std::vector<std::string> held;
  struct stat below;
  if (fstat(VolumeRootFd(volume), &below) == 0) {
    for (const Holder& h : FindHolders(mount.mountPoint(), below.st_dev, {getpid(), getppid()})) {
      held.push_back(DescribeHolder(h));
      Log("not protected on " + Utf16ToUtf8(FltVolumeName(volume)) + ": " + held.back() +
          " (held since before the mount; restart the program to protect it)");
    }
  }
  holders_[mount.mountPoint()] = std::move(held);
  WriteHoldersNote();
}

void VolumeMounter::Detached(PFLT_VOLUME volume) {
  std::unique_ptr<InPlaceMount> mount;
  {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(volume);
    if (it == mounts_.end()) return;
    mount = std::move(it->second);
    mounts_.erase(it);
    held_.erase(std::remove(held_.begin(), held_.end(), volume), held_.end());
    holders_.erase(mount->mountPoint());
    WriteHoldersNote();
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
    held_.clear();
    holders_.clear();
    WriteHoldersNote();
  }
  for (auto& [volume, mount] : mounts) {
    mount->Unmount();
    Log("unmounted " + mount->mountPoint());
  }
}

void VolumeMounter::WriteHoldersNote() {
  std::string text;
  for (const auto& [root, lines] : holders_)
    for (const std::string& line : lines) text += root + ": " + line + "\n";
  if (text.empty()) {
    RemoveStatusNote("holders");
  } else if (int err = WriteStatusNote("holders",
                                       "not protected (held since before the mount; "
                                       "restart these programs):\n" +
                                           text)) {
    Log("cannot write the status note of the holders: error " + std::to_string(err));
  }
}

bool MountAwareResolver::Resolve(WStringView name, ResolvedVolume* volume) {
  if (!inner_->Resolve(name, volume)) return false;
  volume->rootDir = VolumeMounter::RootToOpen(volume->rootDir);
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
