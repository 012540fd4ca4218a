// Reading, checking and storing the protection rules without a window.
#include "common/qivConfigEdit.h"

#include <cstdio>

#include "common/qivBinScanner.h"
#include "common/qivFilterClient.h"
#include "common/qivMaintenanceStore.h"
#include "common/qivRegistry.h"
#include "driver/bin_naming.h"
#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/registry/registry.h"

namespace {

// The Control Center's saved page states that the record is built from.
constexpr char16_t kIncludeMemoValue[] = u"MainForm.MemoFilesInclude";
// The names under which the Control Center saves its page states; qivStoreConfigInputs writes
// these values so that those pages match the stored record.
constexpr char16_t kExcludeMemoValue[] = u"MainForm.MemoFilesExclude";
constexpr char16_t kBinEditValue[] = u"MainForm.EditUndeleteDir";
constexpr char16_t kKeepStructureValue[] = u"MainForm.CheckBoxMaintainDirectoryStructureChecked";

// The allowed set holds no "\" or "/", so a separator anywhere but in the single leading position
// that the check strips fails the character test.
constexpr char16_t kBinNameChars[] =
    u" abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.&!#~";
// A 63-character name is therefore refused.
constexpr size_t kBinNameMaxLength = 62;  // "\" + name + "\" and a NUL in 64 code units
// The limit applies to the joined text, with ";" between masks.
constexpr size_t kMaskListMaxLength = 1023;

// For {"*.tmp", "*.bak"} this gives "*.tmp;*.bak"; an empty list gives "".
std::u16string Join(const std::vector<std::u16string>& lines) {
  std::u16string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? u";" : u"") + lines[i];
  return out;
}

std::string OnOff(uint8_t flag) {
  return flag ? "on" : "off";
}

}  // namespace

// Walks segment by segment between ";" separators. Using "<=" also visits the segment after a
// final ";". Empty segments are skipped, so ";*.tmp;;*.bak;" gives {"*.tmp", "*.bak"}.
std::vector<std::u16string> qivSplitMasks(std::u16string_view text) {
  std::vector<std::u16string> masks;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u';', start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) masks.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return masks;
}

vlt::ConfigInputs qivConfigInputsOf(const vlt::VAULTINE_CONFIG& record) {
  vlt::ConfigInputs in;
  in.binDirectory = record.undeleteDir.Get();
  // Only one trailing "\" is removed, and the leading one is kept: "\_BIN_\" becomes "\_BIN_".
  if (!in.binDirectory.empty() && in.binDirectory.back() == u'\\') in.binDirectory.pop_back();
  in.includeLines = qivSplitMasks(record.fileFilterInclude.Get());
  in.excludeLines = qivSplitMasks(record.fileFilterExclude.Get());
  in.separationChars = record.separationChar.Get();
  in.fileSizeMin = record.fileSizeMin;
  in.fileSizeMax = record.fileSizeMax;
  in.keepDirectoryStructure = record.keepDirectoryStructure != 0;
  in.protectNewVolumes = record.protectNewVolumes != 0;
  return in;
}

vlt::ConfigInputs qivStoredConfigInputs(bool* stored) {
  vlt::VAULTINE_CONFIG record{};
  // Any error from loading counts as "not stored". The inputs then fall back to a
  // default-constructed ConfigInputs.
  const bool found = qivLoadConfig(record) == vlt::ERROR_SUCCESS;
  if (stored) *stored = found;
  return found ? qivConfigInputsOf(record) : vlt::ConfigInputs{};
}

std::string qivCheckBinDirectoryName(std::u16string_view name) {
  // A single leading "\" is allowed, so "\" alone becomes empty and is refused as empty.
  if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  if (name.empty()) return "the bin directory name is empty";
  if (name.size() > kBinNameMaxLength)
    return "the bin directory name is longer than " + std::to_string(kBinNameMaxLength) +
           " characters";
  for (char16_t c : name)
    if (std::u16string_view(kBinNameChars).find(c) == std::u16string_view::npos)
      return "the bin directory name may hold letters, digits, spaces and \"-_.&!#~\" only, "
             "not \"" +
             vlt::Utf16ToUtf8(std::u16string(1, c)) + "\"";
  // Runs after the character test, since space is an allowed character but may not come first.
  if (name.front() == u' ') return "the bin directory name may not begin with a space";
  if (name == u"." || name == u"..") return "the bin directory name must be a folder of its own";
  // The comparison ignores case, so "WINDOWS" and "\Program Files" are refused.
  const std::u16string lower = vlt::Downcase(name);
  if (lower == u"windows" || lower == u"program files")
    return "\"" + vlt::Utf16ToUtf8(name) + "\" is a folder of the system";
  return {};
}

std::string qivCheckBinDirectoryContents(std::u16string_view name,
                                         const std::vector<std::u16string>& drives) {
  if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  for (const std::u16string& drive : drives) {
    // Drives that cannot be read are skipped, not reported.
    if (!qivIsVolumeAccessible(drive + u"\\")) continue;
    const std::u16string dir = drive + u"\\" + std::u16string(name);
    std::vector<std::u16string> files;
    // Every file at any depth under the folder must decode; a folder that does not exist lists
    // nothing and passes.
    qivListBinDirectory(dir, &files, false, true, true);
    for (const std::u16string& file : files) {
      // The entry name is taken after the last "\" of the listed path.
      const std::u16string entry = file.substr(file.find_last_of(u'\\') + 1);
      // Names are decoded with the default separation characters, not the ones in the record, and
      // the first name that fails stops the check.
      if (!vlt::qivDecodeBinEntryName(entry, vlt::kDefaultSeparationChars, nullptr, nullptr,
                                      nullptr, nullptr))
        return vlt::Utf16ToUtf8(dir) + " already holds files that are not protected files (" +
               vlt::Utf16ToUtf8(entry) + "): choose another bin directory name";
    }
  }
  return {};
}

std::string qivCheckSeparationChars(std::u16string_view text) {
  for (char16_t c : text)
    if (std::u16string_view(vlt::kDefaultSeparationChars).find(c) == std::u16string_view::npos)
      return "separation characters may be taken from \"()[]{}##__!!$$~~\" only";
  return {};
}

std::string qivCheckMaskLists(const vlt::ConfigInputs& inputs) {
  const struct {
    const std::vector<std::u16string>* lines;
    const char* what;
  } lists[] = {{&inputs.includeLines, "include"}, {&inputs.excludeLines, "exclude"}};
  for (const auto& list : lists) {
    // For example, a 1015-character mask plus ";*.tmp" joins to 1021 and fits; adding ";*.bak"
    // reaches 1027, which is above 1023.
    const size_t length = Join(*list.lines).size();
    if (length > kMaskListMaxLength)
      return std::string("the ") + list.what + " masks take " + std::to_string(length) +
             " characters; at most " + std::to_string(kMaskListMaxLength) + " fit";
  }
  return {};
}

vlt::LONG qivStoreConfigInputs(const vlt::ConfigInputs& given, vlt::VAULTINE_CONFIG* record) {
  // The bin name as the Advanced page keeps it: with one leading "\".
  vlt::ConfigInputs inputs = given;
  // "_BIN_" is stored as "\_BIN_", and a name that already has the leading "\" is left as it is.
  if (inputs.binDirectory.empty() || inputs.binDirectory.front() != u'\\')
    inputs.binDirectory.insert(0, 1, u'\\');
  *record = vlt::BuildConfigRecord(inputs);
  // The record is saved first; if that fails, the page states are left untouched and the error is
  // returned.
  if (vlt::LONG rc = qivSaveConfig(*record)) return rc;
  vlt::HKEY key = 0;
  vlt::LONG rc =
      vlt::RegCreateKeyEx(vlt::HKEY_LOCAL_MACHINE, kStoredSettingsKey, vlt::REG_OPTION_NON_VOLATILE,
                          vlt::KEY_ALL_ACCESS, &key, nullptr);
  if (rc) return rc;
  // The pages as the Control Center saves them: the memos one mask a line, the bin name as
  // typed (with its leading "\"), the option as a checked state.
  rc = qivRegWriteStrings(key, kIncludeMemoValue, inputs.includeLines);
  // Each write runs only while rc is still 0, so the first failure stops the ones after it and is
  // the value returned.
  if (!rc) rc = qivRegWriteStrings(key, kExcludeMemoValue, inputs.excludeLines);
  if (!rc) rc = qivRegWriteText(key, kBinEditValue, inputs.binDirectory, vlt::REG_SZ);
  // The checked state is stored as a 4-byte DWORD, 1 or 0.
  const uint32_t keep = inputs.keepDirectoryStructure ? 1 : 0;
  if (!rc) rc = vlt::RegSetValueEx(key, kKeepStructureValue, vlt::REG_DWORD, &keep, 4);
  // The key is closed whatever the outcome of the writes.
  vlt::RegCloseKey(key);
  return rc;
}

std::string qivDescribeConfig(const vlt::VAULTINE_CONFIG& record,
                              const std::vector<std::u16string>& volumes) {
  auto text = [](const std::u16string& s) { return vlt::Utf16ToUtf8(s); };
  std::string out;
  out += "bin directory: " + text(record.undeleteDir.Get()) + "\n";
  out += "include masks: " + text(record.fileFilterInclude.Get()) + "\n";
  out += "exclude masks: " + text(record.fileFilterExclude.Get()) + "\n";
  out += "separation characters: " + text(record.separationChar.Get()) + "\n";
  // The minimum is printed as an unsigned 32-bit number.
  out += "minimum file size: " + std::to_string(uint32_t(record.fileSizeMin)) + " bytes\n";
  // A maximum of 0 means no limit.
  const uint32_t max = record.fileSizeMax;
  out += "maximum file size: " + (max ? std::to_string(max) + " bytes" : std::string("no limit")) +
         "\n";
  out += "keep folder structure: " + OnOff(record.keepDirectoryStructure) + "\n";
  out += "protect new volumes: " + OnOff(record.protectNewVolumes) + "\n";
  const auto table = vlt::CurrentVolumeTable();
  out += "protected volumes:";
  if (volumes.empty()) out += " none";
  out += "\n";
  for (const std::u16string& device : volumes) {
    // A device missing from the current volume table is listed by its name alone.
    const vlt::VolumeEntry* drive = table->FindDevice(device);
    out += "  " + text(device);
    if (drive) out += " (" + text(drive->DriveName()) + " " + drive->root + ")";
    out += "\n";
  }
  return out;
}
