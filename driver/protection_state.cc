// Applying a configuration record in the filter.
#include "driver/protection_state.h"

#include "platform/base/text.h"

namespace vlt {
namespace {

// Copies a text field into buf (N code units) and returns the view over it. A field without a
// NUL is cut at its last code unit, which the record reserves for the terminator.
template <size_t N>
WStringView CopyText(const LeText<N>& field, char16_t (&buf)[N]) {
  size_t n = field.Length();
  if (n > N - 1) n = N - 1;
  for (size_t i = 0; i < n; ++i) buf[i] = field.At(i);
  buf[n] = u'\0';
  return WStringView(buf, n);
}

void UpcaseInPlace(char16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) s[i] = UpcaseChar(s[i]);
}

}  // namespace

ProtectionState::ProtectionState() = default;

void ProtectionState::Apply(const VAULTINE_CONFIG& record) {
  protectionActive_.store(false, std::memory_order_release);
  hasStaged_ = false;
  ApplyRecord(record);
}

void ProtectionState::Stage(const VAULTINE_CONFIG& record) {
  staged_ = record;
  hasStaged_ = true;
}

void ProtectionState::ApplyRecord(const VAULTINE_CONFIG& record) {
  configLoaded_.store(false, std::memory_order_release);
  config_ = record;

  ConfigViews v;
  v.undeleteDir = CopyText(record.undeleteDir, undeleteDir_);
  v.backupDir = CopyText(record.backupDir, backupDir_);
  v.processFilter = CopyText(record.processFilter, processFilter_);
  v.fileFilterInclude = CopyText(record.fileFilterInclude, include_);

  // Exclude list, then the bin pattern, so that everything in the bin directory stays out of
  // protection and deleting from the bin really deletes. The buffer holds the longest list and
  // the longest pattern (1023 + 1 + 63 + 1 code units and a NUL).
  char16_t excludeField[1024];
  WStringView exclude = CopyText(record.fileFilterExclude, excludeField);
  size_t n = 0;
  for (char16_t c : exclude) exclude_[n++] = c;
  v.userExclude = WStringView(exclude_, n);
  if (n != 0) exclude_[n++] = u';';
  for (char16_t c : v.undeleteDir) exclude_[n++] = c;
  exclude_[n++] = u'*';
  exclude_[n] = u'\0';
  v.fileFilterExclude = WStringView(exclude_, n);

  UpcaseInPlace(include_, v.fileFilterInclude.size());
  UpcaseInPlace(exclude_, v.fileFilterExclude.size());

  for (size_t i = 0; i < 16; ++i) separationChar_[i] = record.separationChar.At(i);
  v.separationChar = WStringView(separationChar_, 16);
  v.fileSizeMin = record.fileSizeMin;
  v.fileSizeMax = record.fileSizeMax;
  v.backupMode = record.backupMode != 0;
  v.keepDirectoryStructure = record.keepDirectoryStructure != 0;
  v.storeFileName = record.storeFileName != 0;
  v.storeDeletionTime = record.storeDeletionTime != 0;
  v.storeProcess = record.storeProcess != 0;
  v.storePathName = record.storePathName != 0;
  views_ = v;

  configLoaded_.store(true, std::memory_order_release);
}

bool ProtectionState::Start() {
  if (hasStaged_) {
    hasStaged_ = false;
    ApplyRecord(staged_);
  }
  if (!ConfigLoaded()) return false;
  protectionActive_.store(true, std::memory_order_release);
  return true;
}

void ProtectionState::Reset() {
  protectionActive_.store(false, std::memory_order_release);
  hasStaged_ = false;
  configLoaded_.store(false, std::memory_order_release);
}

}  // namespace vlt
