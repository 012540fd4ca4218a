// Folder chains made like their bin mirrors, and ownership kept across moves.
#include "platform/binfiles/folder_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/binfiles/no_follow_walk.h"
#include "platform/files/errors.h"
#include "platform/files/paths.h"

namespace vlt {
namespace {

using binfiles::Fd;
using binfiles::NamesBelowRoot;
using binfiles::OpenParent;
using binfiles::Parent;
using binfiles::WalkError;

// The ownership of every folder of a path below its root, in order; empty when one cannot be
// read or is a link.
std::vector<EntryOwnership> ChainOwnership(const LinuxPath& p,
                                           const std::vector<std::string>& names) {
  std::vector<EntryOwnership> chain;
  Fd folder(open(p.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return {};
  for (const std::string& name : names) {
    folder.Reset(openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (folder.get() < 0 || fstat(folder.get(), &st) != 0) return {};
    chain.push_back({st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)});
  }
  return chain;
}

}  // namespace

DWORD GetOwnershipNoFollow(std::u16string_view path, EntryOwnership* out) {
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  struct stat st;
  const int rc = parent.isRoot
                     ? stat(parent.path.path.c_str(), &st)
                     : fstatat(parent.folder.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  *out = {st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
  return ERROR_SUCCESS;
}

DWORD SetOwnershipNoFollow(std::u16string_view path, const EntryOwnership& ownership) {
  Parent parent;
  if (DWORD rc = OpenParent(path, &parent)) return rc;
  if (parent.isRoot) return ERROR_ACCESS_DENIED;
  const int dir = parent.folder.get();
  const char* name = parent.name.c_str();
  if (fchownat(dir, name, ownership.uid, ownership.gid, AT_SYMLINK_NOFOLLOW) != 0)
    return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  // A link has no permission bits of its own.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == ownership.mode) return ERROR_SUCCESS;
  // The entry is opened as itself (it was no link a moment ago; O_NOFOLLOW keeps it so) and
  // changed through that descriptor.
  Fd entry(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.get() < 0) return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  const std::string through = "/proc/self/fd/" + std::to_string(entry.get());
  if (chmod(through.c_str(), ownership.mode) != 0)
    return WinErrorFromErrno(errno, FileOp::Other, &parent.path);
  return ERROR_SUCCESS;
}

DWORD MakeFolderChain(std::u16string_view folder, std::u16string_view modelFolder,
                      bool followLinks) {
  LinuxPath target;
  if (DWORD rc = ResolvePath(folder, &target)) return rc;
  const std::vector<std::string> names = NamesBelowRoot(target);
  std::vector<std::string> modelNames;
  std::vector<EntryOwnership> model;
  if (!modelFolder.empty()) {
    LinuxPath m;
    if (ResolvePath(modelFolder, &m) == ERROR_SUCCESS) {
      modelNames = NamesBelowRoot(m);
      model = ChainOwnership(m, modelNames);
      if (model.size() != modelNames.size()) modelNames.clear();
    }
  }

  Fd current(open(target.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return WinErrorFromErrno(errno, FileOp::Other, &target);
  const int walk = O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    int next = openat(current.get(), name, O_PATH | walk);
    if (next >= 0) {
      current.Reset(next);
      continue;
    }
    if (errno != ENOENT) return WalkError(errno, target);

    // The model folder at the same distance from the end, when it carries the same name.
    const EntryOwnership* like = nullptr;
    const size_t fromEnd = names.size() - i;
    if (fromEnd <= modelNames.size()) {
      const size_t k = modelNames.size() - fromEnd;
      if (modelNames[k] == names[i]) like = &model[k];
    }
    // Nobody else may enter a folder made like a model before it has the model's owner.
    if (mkdirat(current.get(), name, like ? 0700 : 0777) != 0) {
      if (errno != EEXIST) return WinErrorFromErrno(errno, FileOp::CreateDirectory, &target);
      like = nullptr;  // somebody else made it meanwhile: it is theirs, not ours to change
    }
    Fd made(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0) return WalkError(errno, target);
    if (like) {
      struct stat st;
      if (fstat(made.get(), &st) != 0) return WinErrorFromErrno(errno, FileOp::Other, &target);
      // An owner the caller may not give leaves the folder the caller's.
      if ((st.st_uid != like->uid || st.st_gid != like->gid) &&
          fchown(made.get(), like->uid, like->gid) != 0 && errno != EPERM)
        return WinErrorFromErrno(errno, FileOp::Other, &target);
      if (fchmod(made.get(), like->mode) != 0)
        return WinErrorFromErrno(errno, FileOp::Other, &target);
    }
    current.Reset(openat(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0) return WalkError(errno, target);
  }
  return ERROR_SUCCESS;
}

}  // namespace vlt
