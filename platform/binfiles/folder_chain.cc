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
using binfiles::OpenRoot;
using binfiles::Parent;
using binfiles::WalkError;

// The ownership of every folder of a path below its root, in order; empty when one cannot be
// read or is a link.
std::vector<EntryOwnership> ChainOwnership(FileSystem& files, const LinuxPath& p,
                                           const std::vector<std::string>& names) {
  std::vector<EntryOwnership> chain;
  Fd folder;
  if (OpenRoot(files, p, &folder) != ERROR_SUCCESS) return {};
  for (const std::string& name : names) {
    int next;
    if (files.OpenAt(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0,
                     &next) != 0)
      return {};
    folder.Reset(next);
    struct stat st;
    if (files.StatAt(folder.get(), "", &st, AT_EMPTY_PATH) != 0) return {};
    chain.push_back({st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)});
  }
  return chain;
}

}  // namespace

DWORD GetOwnershipNoFollow(std::u16string_view path, EntryOwnership* out) {
  FileSystem& files = Fs();
  Parent parent;
  if (DWORD rc = OpenParent(files, path, &parent)) return rc;
  struct stat st;
  const int err = parent.isRoot ? files.StatAt(AT_FDCWD, parent.path.path.c_str(), &st, 0)
                                : files.StatAt(parent.folder.get(), parent.name.c_str(), &st,
                                               AT_SYMLINK_NOFOLLOW);
  if (err) return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  *out = {st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode & 07777)};
  return ERROR_SUCCESS;
}

DWORD SetOwnershipNoFollow(std::u16string_view path, const EntryOwnership& ownership) {
  FileSystem& files = Fs();
  Parent parent;
  if (DWORD rc = OpenParent(files, path, &parent)) return rc;
  if (parent.isRoot) return ERROR_ACCESS_DENIED;
  const int dir = parent.folder.get();
  const char* name = parent.name.c_str();
  if (int err = files.ChangeOwnerAt(dir, name, ownership.uid, ownership.gid, AT_SYMLINK_NOFOLLOW))
    return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  struct stat st;
  if (int err = files.StatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW))
    return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  // A link has no permission bits of its own.
  if (S_ISLNK(st.st_mode) || (st.st_mode & 07777) == ownership.mode) return ERROR_SUCCESS;
  // The entry is opened as itself (it was no link a moment ago; O_NOFOLLOW keeps it so) and
  // changed through that descriptor.
  int opened;
  if (int err = files.OpenAt(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &opened))
    return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  Fd entry(opened);
  const std::string through = "/proc/self/fd/" + std::to_string(entry.get());
  if (int err = files.ChangeModeAt(AT_FDCWD, through.c_str(), ownership.mode))
    return WinErrorFromErrno(err, FileOp::Other, &parent.path);
  return ERROR_SUCCESS;
}

DWORD MakeFolderChain(std::u16string_view folder, std::u16string_view modelFolder,
                      bool followLinks) {
  FileSystem& files = Fs();
  LinuxPath target;
  if (DWORD rc = ResolvePath(folder, &target)) return rc;
  const std::vector<std::string> names = NamesBelowRoot(target);
  std::vector<std::string> modelNames;
  std::vector<EntryOwnership> model;
  if (!modelFolder.empty()) {
    LinuxPath m;
    if (ResolvePath(modelFolder, &m) == ERROR_SUCCESS) {
      modelNames = NamesBelowRoot(m);
      model = ChainOwnership(files, m, modelNames);
      if (model.size() != modelNames.size()) modelNames.clear();
    }
  }

  Fd current;
  if (DWORD rc = OpenRoot(files, target, &current)) return rc;
  const int walk = O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    int next;
    const int err = files.OpenAt(current.get(), name, O_PATH | walk, 0, &next);
    if (err == 0) {
      current.Reset(next);
      continue;
    }
    if (err != ENOENT) return WalkError(err, target);

    // The model folder at the same distance from the end, when it carries the same name.
    const EntryOwnership* like = nullptr;
    const size_t fromEnd = names.size() - i;
    if (fromEnd <= modelNames.size()) {
      const size_t k = modelNames.size() - fromEnd;
      if (modelNames[k] == names[i]) like = &model[k];
    }
    // Nobody else may enter a folder made like a model before it has the model's owner.
    if (int made = files.MakeFolderAt(current.get(), name, like ? 0700 : 0777)) {
      if (made != EEXIST) return WinErrorFromErrno(made, FileOp::CreateDirectory, &target);
      like = nullptr;  // somebody else made it meanwhile: it is theirs, not ours to change
    }
    int opened;
    if (int err = files.OpenAt(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                               0, &opened))
      return WalkError(err, target);
    Fd made(opened);
    if (like) {
      struct stat st;
      if (int err = files.StatAt(made.get(), "", &st, AT_EMPTY_PATH))
        return WinErrorFromErrno(err, FileOp::Other, &target);
      // An owner the caller may not give leaves the folder the caller's.
      if (st.st_uid != like->uid || st.st_gid != like->gid) {
        const int err = files.ChangeOwnerAt(made.get(), "", like->uid, like->gid, AT_EMPTY_PATH);
        if (err != 0 && err != EPERM) return WinErrorFromErrno(err, FileOp::Other, &target);
      }
      if (int err = files.ChangeModeAt(made.get(), "", like->mode))
        return WinErrorFromErrno(err, FileOp::Other, &target);
    }
    if (int err = files.OpenAt(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                               0, &opened))
      return WalkError(err, target);
    current.Reset(opened);
  }
  return ERROR_SUCCESS;
}

}  // namespace vlt
