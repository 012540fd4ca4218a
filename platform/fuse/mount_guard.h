// What keeps a volume root usable when its host cannot unmount it, and what keeps a volume
// protected when its host dies: the mount table, the guard process, and the clearing of mounts a
// dead host left.
//
// The host's mounts have the file-system type "fuse.qivVlt64" and the source "qivVlt64@PID"
// (PID: the host's), so that any process can tell whose a mount is and whether its host lives.
//
// Every unmount is lazy (a busy root is usable again at once) and never follows a link at the
// mount point, and only ever removes the mount its path reaches when that is still the one meant.
//
// The guard is the process the host program was started as: before any thread is started it
// forks, stays behind as the guard, and the child goes on as the host. The host tells the guard
// each mount it makes (with a duplicate of the mount's FUSE device and of the volume root's
// descriptor), each mount it ends, and the port messages that set up the filter. A guard that is
// the host's parent learns of its death at once and how it died. When the host dies without
// having been asked to stop, its mounts stay where they are and the guard keeps their devices
// open, so the kernel holds every request on them (a program's deletion waits instead of going
// to the unprotected directory, or failing); the guard starts a new host with the mounts, the
// root descriptors and the port messages of the dead one. The new host replays the messages,
// mounts each volume afresh beneath the dead mount and detaches the dead one, so that the
// volume's path reaches one of the host's mounts at every moment (the new one serves once the
// filter is attached to the volume); the guard then puts the requests the dead host had read but
// not answered back in the queue, answers every held request with ESTALE, which makes the kernel
// walk their paths again (now through the new mount), and closes the dead device. When the host
// ends after a stop request, the guard lazily unmounts what it was told is still mounted and ends
// with the host's exit code.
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

// Becomes the guard: forks, and returns only in the child, which goes on as the host (0), or in
// this process when no guard can be had (an errno value; the process goes on as a host without
// a guard). Call before any thread is started, with the stop signals blocked
// (PrepareHostProcess).
int StartMountGuard();
// The host is ending after a stop request: tells the guard not to start another and lets go of
// it. For a clean exit.
void StopMountGuard();
// Tells the guard about a mount made (device: its FUSE device, rootFd: the volume root below it;
// the guard keeps duplicates), and one ended. Nothing without a guard.
void GuardMount(uint64_t mountId, const std::string& mountPoint, int device, int rootFd);
void UnguardMount(uint64_t mountId);
// Tells the guard that a dead host's mount was replaced by this host's (it then answers the
// requests held on it and closes its device).
void GuardReplaced(uint64_t deadMountId);
// The port messages that set the filter up, in the order they took effect: a new host replays
// them. Reset forgets them (the filter was reset).
void GuardPortMessage(const std::string& message);
void GuardPortReset();
// This host serves: the guard gives up on dead mounts this host has not taken over.
void GuardHostReady();

// What a host started by its guard after a death takes over (empty for the first host).
struct HandedOverMount {
  uint64_t deadMountId = 0;  // the dead host's mount, still over the root
  std::string mountPoint;
  int rootFd = -1;  // the volume root below it (owned by the handover until released)
  // "/proc/self/fd/N" of rootFd: what the runtime knows the root by for as long as it runs.
  std::string rootPath;
};
const std::vector<HandedOverMount>& HandedOverMounts();
const std::vector<std::string>& HandedOverPortMessages();
// How many times the guard has started a host again (0 for the first host).
int HostRestarts();
// Closes the handover's root descriptors. Call once the volumes are attached.
void ReleaseHandover();

// Mounts the FUSE connection on device over mountPoint beneath the dead mount deadMountId (or
// beneath any dead host's mount the path reaches), which is then detached, so that the path
// never reaches the directory below meanwhile (when no dead mount is the one the path reaches,
// the connection is simply mounted there). The
// mount's source, options and flags are those of an ordinary in-place mount (fsData: the FUSE
// options, flags: MS_NOSUID, MS_NODEV, MS_NOEXEC). Returns 0 or an errno value.
int MountReplacing(int device, const std::string& mountPoint, uint64_t deadMountId,
                   unsigned rootMode, unsigned long flags);

// Answers every request waiting on the FUSE device of a dead connection with ESTALE (those that
// expect no answer are dropped), without blocking, those the dead host had read but not answered
// included. Returns how many were answered.
int AnswerHeldRequestsStale(int device);

}  // namespace vlt::fuse
