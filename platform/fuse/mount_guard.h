// What keeps a volume root usable when its host cannot unmount it: the mount table, a guard
// process that unmounts after the host is gone, and the clearing of mounts a dead host left.
//
// The host's mounts have the file-system type "fuse.qivVlt64" and the source "qivVlt64@PID"
// (PID: the host's), so that any process can tell whose a mount is and whether its host lives.
//
// Every unmount is lazy (a busy root is usable again at once) and never follows a link at the
// mount point, and only ever removes the mount its path reaches when that is still the one meant.
//
// The guard is a child process started before the host starts any thread. The host tells it
// each mount it makes and ends; when the host ends (also by SIGKILL) the guard's pipe reaches its
// end and the guard lazily unmounts what it was told is still mounted, then ends itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::fuse {

inline constexpr char kMountSubtype[] = "qivVlt64";
inline constexpr char kMountType[] = "fuse.qivVlt64";

// The source (fsname) of this process's mounts.
std::string OwnMountSource();

// One line of /proc/self/mountinfo.
struct MountRecord {
  uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mountPoint;  // unescaped
  std::string type;
  std::string source;
};

// Parses mountinfo text; lines that do not parse are skipped.
std::vector<MountRecord> ParseMountInfo(std::string_view text);
// This process's mount table, in mount order.
std::vector<MountRecord> CurrentMounts();

// The newest mount of path in mounts (the one the path reaches), or null.
const MountRecord* TopMountAt(const std::vector<MountRecord>& mounts, const std::string& path);
// The record points into mounts: a temporary table would leave it dangling.
const MountRecord* TopMountAt(std::vector<MountRecord>&& mounts, const std::string& path) = delete;

// Mounts of this host's type whose host is gone: hostAlive(pid) says whether pid runs a host.
// A source that names no pid counts as gone.
std::vector<MountRecord> StaleMounts(const std::vector<MountRecord>& mounts,
                                     const std::function<bool(pid_t)>& hostAlive);

// Whether pid is a live process whose short name is the host's ("qivVlt64").
bool HostProcessAlive(pid_t pid);

// Lazily unmounts the stale mounts of this machine's mount table (each the one its path
// reaches), telling log about each. Returns how many were cleared.
int ClearStaleMounts(const std::function<void(const std::string&)>& log);

// Starts the guard process. Call before any thread is started. Returns 0 or an errno value.
int StartMountGuard();
// Ends the guard (it unmounts what is still registered) and waits for it. For a clean exit.
void StopMountGuard();
// Tells the guard about a mount made, and one ended. Nothing without a guard.
void GuardMount(uint64_t mountId, const std::string& mountPoint);
void UnguardMount(uint64_t mountId);

}  // namespace vlt::fuse
