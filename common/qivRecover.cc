// Recovering protected files, without a window.
#include "common/qivRecover.h"

#include <cstdio>

#include "common/qivSysUtils.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/binfiles/folder_chain.h"

namespace {

// New names end in ".recovered." and a three-digit counter; the counter runs once through.
constexpr int kNewNameAttempts = 1000;

// Whether a target names where it lies: a drive ("C:\..."), a share ("\\server\...") or a
// path from the root. A name without a folder, or one relative to no folder, would land
// wherever the program happens to run.
bool IsRootedTarget(std::u16string_view target) {
  if (target.size() >= 3 && target[1] == u':' && target[2] == u'\\') return true;
  return !target.empty() && (target[0] == u'\\' || target[0] == u'/');
}

std::u16string NewName(const std::u16string& target, int k) {
  char counter[8];
  std::snprintf(counter, sizeof counter, "%03d", k);
  std::u16string name = target + u".recovered.";
  for (const char* c = counter; *c; ++c) name.push_back(static_cast<char16_t>(*c));
  return name;
}

// The folder part of a path (before its last backslash); empty when it has none.
std::u16string FolderOf(const std::u16string& path) {
  const size_t cut = path.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

// The file operations of one recovery: an administrator's never pass a link on the way (a
// folder its owner replaced with a link must not take the file, or the removal of a file in
// the way, anywhere else); anybody else's act with that user's own rights.
class Mover {
 public:
  explicit Mover(bool admin) : admin_(admin) {}
  vlt::DWORD Move(const std::u16string& source, const std::u16string& target) const {
    return admin_ ? vlt::MoveFileNoFollow(source, target) : qivMoveFile(source, target);
  }
  vlt::DWORD Remove(const std::u16string& target) const {
    return admin_ ? vlt::DeleteFileNoFollow(target) : qivDeleteFile(target);
  }
  bool admin() const { return admin_; }

 private:
  bool admin_;
};

// Moves the entry to target, or under a new name, as the conflict answers say. Sets
// *remembered when an answer holds for the rest; *stop when the user stopped the recovery.
RecoverOutcome MoveOne(const RecoverRequest& request, const std::u16string& target,
                       const Mover& mover, const ConflictResolver& resolve,
                       TOverwriteResult* remembered, bool* stop) {
  RecoverOutcome out;
  out.target = target;
  bool targetDeleted = false;
  for (;;) {
    const vlt::DWORD rc = mover.Move(request.source, out.target);
    if (rc == vlt::ERROR_SUCCESS) {
      out.kind = RecoverOutcome::kRecovered;
      return out;
    }
    if (rc != vlt::ERROR_ALREADY_EXISTS) {
      out.kind = RecoverOutcome::kFailed;
      out.error = rc;
      return out;
    }
    const TOverwriteResult answer =
        *remembered != orNothing ? *remembered : resolve(request.source, target);
    if (answer == orNewNameAll || answer == orOverWriteAll) *remembered = answer;
    if (answer == orOverwriteThis || answer == orOverWriteAll) {
      // The existing file goes once; a second conflict leaves this file in the bin.
      if (targetDeleted) {
        out.kind = RecoverOutcome::kFailed;
        out.error = rc;
        return out;
      }
      if (const vlt::DWORD removed = mover.Remove(target)) {
        out.kind = RecoverOutcome::kFailed;
        out.error = removed;
        return out;
      }
      targetDeleted = true;
      continue;
    }
    if (answer == orNewNameThis || answer == orNewNameAll) {
      vlt::DWORD last = rc;
      for (int k = 0; k < kNewNameAttempts && last == vlt::ERROR_ALREADY_EXISTS; ++k) {
        out.target = NewName(target, k);
        last = mover.Move(request.source, out.target);
      }
      out.kind = last == vlt::ERROR_SUCCESS ? RecoverOutcome::kRecovered : RecoverOutcome::kFailed;
      out.error = last;
      return out;
    }
    if (answer == orCancelAll) *stop = true;
    out.kind = RecoverOutcome::kKeptByChoice;  // orCancelThis, orCancelAll or no answer
    return out;
  }
}

}  // namespace

std::vector<RecoverOutcome> RecoverEntries(const std::vector<RecoverRequest>& requests,
                                           const ConflictResolver& resolve, bool asAdministrator) {
  const Mover mover(asAdministrator);
  std::vector<RecoverOutcome> outcomes(requests.size());
  TOverwriteResult remembered = orNothing;
  bool stop = false;
  for (size_t i = 0; i < requests.size() && !stop; ++i) {
    const RecoverRequest& request = requests[i];
    RecoverOutcome& out = outcomes[i];
    out.target = request.folder + u"\\" + request.name;
    // An empty or relative destination leaves the file in the bin.
    if (!IsRootedTarget(out.target)) {
      out.kind = RecoverOutcome::kNoDestination;
      continue;
    }
    vlt::EntryOwnership owner;
    const bool keepOwner =
        mover.admin() && vlt::GetOwnershipNoFollow(request.source, &owner) == vlt::ERROR_SUCCESS;
    // The folders the file goes into; back where it came from, they are made like the bin's.
    const std::u16string model = request.toOriginal ? FolderOf(request.source) : std::u16string();
    if (const vlt::DWORD made = vlt::MakeFolderChain(request.folder, model, !mover.admin())) {
      out.kind = RecoverOutcome::kFailed;
      out.error = made;
      continue;
    }
    out = MoveOne(request, out.target, mover, resolve, &remembered, &stop);
    if (out.kind != RecoverOutcome::kRecovered || !keepOwner) continue;
    // A move within the volume keeps the owner by itself; a copy to another volume does not.
    vlt::EntryOwnership now;
    if (vlt::GetOwnershipNoFollow(out.target, &now) == vlt::ERROR_SUCCESS && now == owner) continue;
    out.afterMove = vlt::SetOwnershipNoFollow(out.target, owner);
  }
  return outcomes;
}

std::u16string OutcomeReason(const RecoverOutcome& outcome) {
  switch (outcome.kind) {
    case RecoverOutcome::kRecovered:
      if (outcome.afterMove)
        return u"recovered, but its owner could not be given back: " +
               qivSystemErrorText(outcome.afterMove);
      return std::u16string();
    case RecoverOutcome::kKeptByChoice:
      return u"a file of that name exists there; it was left in the bin as chosen";
    case RecoverOutcome::kNotAttempted:
      return u"the recovery was stopped before this file";
    case RecoverOutcome::kNoDestination:
      return u"the destination names no folder";
    case RecoverOutcome::kFailed:
      break;
  }
  if (outcome.error == vlt::ERROR_ALREADY_EXISTS)
    return u"a file of that name exists there and could not be replaced";
  std::u16string text = qivSystemErrorText(outcome.error);
  if (text.empty()) text = u"error " + vlt::U(std::to_string(outcome.error));
  return text;
}
