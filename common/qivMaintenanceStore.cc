// The maintenance pass's host over the stored settings.
#include "common/qivMaintenanceStore.h"

#include <cstdio>
#include <cstdlib>

#include "common/qivFilterClient.h"
#include "platform/base/text.h"
#include "platform/files/names.h"
#include "platform/files/paths.h"
#include "platform/files/volume_table.h"
#include "platform/registry/registry.h"

namespace {

// The value names after the key, in the order the Control Center writes them.
constexpr char16_t kDaysOldEnabled[] = u"AlwaysDeleteIfDaysOldEnabled";
constexpr char16_t kDaysOld[] = u"AlwaysDeleteIfDaysOld";
constexpr char16_t kMaintainMaximumSize[] = u"MaintainMaximumSize";
constexpr char16_t kMaximumSizeAsPercentage[] = u"MaximumSizeAsPercentage";
constexpr char16_t kMaximumSize[] = u"MaximumSize";
constexpr char16_t kMinimumFreeSpace[] = u"MinimumFreeSpace";
constexpr char16_t kMinimumFreeSpaceAsPercentage[] = u"MinimumFreeSpaceAsPercentage";

// The settings key, open for reading (or writing); closed when it goes out of scope.
class SettingsKey {
 public:
  // For writing the key is created when missing.
  explicit SettingsKey(bool write) {
    // Writing creates the key when missing, so Finished can record into a key that was never
    // saved. Reading only opens it, so a missing key makes every read fail and the caller keeps
    // its defaults.
    const vlt::LONG rc = write ? vlt::RegCreateKeyEx(vlt::HKEY_LOCAL_MACHINE, kStoredSettingsKey,
                                                     vlt::REG_OPTION_NON_VOLATILE,
                                                     vlt::KEY_ALL_ACCESS, &key_, nullptr)
                               : vlt::RegOpenKeyEx(vlt::HKEY_LOCAL_MACHINE, kStoredSettingsKey, 0,
                                                   vlt::KEY_READ, &key_);
    // A failed open or create leaves key_ at 0. The destructor and the read and write methods
    // check for 0 before touching the registry.
    if (rc != vlt::ERROR_SUCCESS) key_ = 0;
  }
  ~SettingsKey() {
    if (key_) vlt::RegCloseKey(key_);
  }
  // Copying is deleted because each copy would close the same handle in its destructor.
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;

  // A 32-bit double word; false (value unchanged) when missing or of another type or size.
  bool ReadDword(const std::u16string& name, uint32_t* value) const {
    if (!key_) return false;
    vlt::DWORD type = 0;
    std::string bytes;
    if (vlt::RegQueryValueBytes(key_, name, &type, &bytes) != vlt::ERROR_SUCCESS ||
        type != vlt::REG_DWORD || bytes.size() != 4)
      return false;
    // The four bytes are put together little-endian. b[3] is widened to uint32_t before its shift,
    // so a high byte of 0x80 or more is not shifted into the sign bit of an int.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    *value = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
  }
  bool ReadBool(const std::u16string& name, bool* value) const {
    uint32_t v = 0;
    if (!ReadDword(name, &v)) return false;
    *value = v == 1;
    return true;
  }
  bool ReadInt(const std::u16string& name, int64_t* value) const {
    uint32_t v = 0;
    if (!ReadDword(name, &v)) return false;
    *value = static_cast<int32_t>(v);
    return true;
  }
  bool WriteDword(const std::u16string& name, uint32_t value) const {
    // These are the bytes in the same little-endian order ReadDword reads back: 7 is stored as {7,
    // 0, 0, 0}.
    const unsigned char le[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return key_ && vlt::RegSetValueEx(key_, name, vlt::REG_DWORD, le, 4) == vlt::ERROR_SUCCESS;
  }
  bool WriteText(const std::u16string& name, const std::u16string& text) const {
    // The terminating null is stored with the text, and the size is given in bytes, two per UTF-16
    // unit: "3" becomes 2 units, 4 bytes.
    std::u16string data = text + u'\0';
    return key_ && vlt::RegSetValueEx(key_, name, vlt::REG_SZ, data.data(),
                                      static_cast<int64_t>(data.size() * 2)) == vlt::ERROR_SUCCESS;
  }

 private:
  vlt::HKEY key_ = 0;
};

// An empty component also counts, so doubled separators such as "a\\\\b" reject the name.
bool IsDotName(std::u16string_view name) {
  return name.empty() || name == u"." || name == u"..";
}

}  // namespace

// *limits is reset to the defaults before anything is read. On false the caller therefore sees
// exactly qivMaintenanceLimits{}, even though l was partly filled. Each value that is present
// overwrites one field; a missing value leaves that field's default.
bool qivLoadStoredMaintenanceLimits(const std::u16string& drive, qivMaintenanceLimits* limits) {
  *limits = qivMaintenanceLimits{};
  SettingsKey settings(false);
  bool same = true;  // the box is checked until the Control Center saved it otherwise
  settings.ReadBool(kSameForAllVolumesValue, &same);
  // The value names are this prefix followed by the name, for example "C:AlwaysDeleteIfDaysOld"
  // once the box is unchecked.
  const std::u16string key = same ? std::u16string(kAllVolumesName) : drive;
  qivMaintenanceLimits l;
  int64_t days = 10;
  // Both units start as percent, as in qivMaintenanceLimits. A stored 0 switches a unit to
  // megabytes.
  bool maxPercent = true, freePercent = true;
  settings.ReadBool(key + kDaysOldEnabled, &l.ageRule);
  // The days go through an integer first because the stored value is a double word, while l.days
  // is a double.
  if (settings.ReadInt(key + kDaysOld, &days)) l.days = static_cast<double>(days);
  settings.ReadBool(key + kMaintainMaximumSize, &l.sizeRule);
  settings.ReadBool(key + kMaximumSizeAsPercentage, &maxPercent);
  settings.ReadInt(key + kMaximumSize, &l.maximumSize);
  settings.ReadInt(key + kMinimumFreeSpace, &l.minimumFreeSpace);
  // Without the last value the whole set counts as missing: the defaults apply.
  if (!settings.ReadBool(key + kMinimumFreeSpaceAsPercentage, &freePercent)) return false;
  l.maximumSizeUnit = maxPercent ? qivLimitUnit::Percent : qivLimitUnit::MegaBytes;
  l.minimumFreeSpaceUnit = freePercent ? qivLimitUnit::Percent : qivLimitUnit::MegaBytes;
  *limits = l;
  return true;
}

// Each device qivLoadAttachedVolumes gives is mapped to its drive name in the current volume
// table. Devices without a table entry are skipped. The load's result is ignored, so the list
// holds the drives of whatever devices it returned.
std::vector<std::u16string> qivStoredProtectedDrives() {
  std::vector<std::u16string> devices, drives;
  (void)qivLoadAttachedVolumes(devices);
  const auto table = vlt::CurrentVolumeTable();
  for (const std::u16string& device : devices) {
    const vlt::VolumeEntry* entry = table->FindDevice(device);
    if (entry) drives.push_back(entry->DriveName());
  }
  return drives;
}

// Leading and trailing separators are stripped, then each component is checked. "\\a\\b\\" gives
// "C:\\a\\b". "\\" strips to an empty name whose single empty component is rejected.
std::u16string qivBinDirectoryOfDrive(const std::u16string& drive,
                                      const vlt::VAULTINE_CONFIG& record) {
  std::u16string name = record.undeleteDir.Get();
  while (!name.empty() && (name.front() == u'\\' || name.front() == u'/')) name.erase(0, 1);
  while (!name.empty() && (name.back() == u'\\' || name.back() == u'/')) name.pop_back();
  // Every component must be a name of its own: "." or ".." would put the bin at or above the
  // root.
  size_t start = 0;
  while (true) {
    // When end is npos, end - start wraps around and substr clamps it to the rest of the string,
    // so the last component is checked before the loop breaks.
    size_t end = name.find_first_of(u"\\/", start);
    if (IsDotName(std::u16string_view(name).substr(start, end - start))) return {};
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  // Separators inside the name are kept as given.
  return drive + u"\\" + name;
}

// Only digits, optionally followed by one "%", are accepted. "10%" is 10 percent and "1048576" is
// bytes. "10MB", "-5", "%" and "" fail and leave *limit untouched.
bool qivParseSizeLimit(const std::string& text, std::pair<int64_t, qivLimitUnit>* limit) {
  std::string digits = text;
  qivLimitUnit unit = qivLimitUnit::Bytes;
  if (!digits.empty() && digits.back() == '%') {
    digits.pop_back();
    unit = qivLimitUnit::Percent;
  }
  // At most 18 digits keeps the amount below 10^18, within int64_t, so strtoll cannot overflow.
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int64_t amount = std::strtoll(digits.c_str(), nullptr, 10);
  // Only percent has an upper bound; bytes are limited by the digit count alone.
  if (unit == qivLimitUnit::Percent && amount > 100) return false;
  *limit = {amount, unit};
  return true;
}

// When the stored record cannot be loaded, a record built from default inputs supplies the bin
// name and separation characters. recordStored_ records which of the two is in use.
qivStoredMaintenanceHost::qivStoredMaintenanceHost(qivLimitOverrides overrides)
    : overrides_(overrides) {
  recordStored_ = qivLoadConfig(record_) == vlt::ERROR_SUCCESS;
  if (!recordStored_) record_ = vlt::BuildConfigRecord(vlt::ConfigInputs{});
}

// An empty result (no name, or a "." or ".." component) is reported here. The header has empty
// mean the drive is not maintained.
std::u16string qivStoredMaintenanceHost::BinDirectoryOf(const std::u16string& drive) {
  std::u16string dir = qivBinDirectoryOfDrive(drive, record_);
  if (dir.empty())
    Print(u"The bin name \"" + record_.undeleteDir.Get() + u"\" of volume " + drive +
          u" is not a folder of its own: the volume is not maintained");
  return dir;
}

// Command line overrides win over the stored values. Giving days or a maximum size also switches
// that rule on; free space has no switch. The load's result is ignored, since on false the limits
// are already the defaults.
qivMaintenanceLimits qivStoredMaintenanceHost::LimitsOf(const std::u16string& drive) {
  qivMaintenanceLimits limits;
  qivLoadStoredMaintenanceLimits(drive, &limits);
  if (overrides_.days) {
    limits.ageRule = true;
    limits.days = *overrides_.days;
  }
  if (overrides_.maximumSize) {
    limits.sizeRule = true;
    std::tie(limits.maximumSize, limits.maximumSizeUnit) = *overrides_.maximumSize;
  }
  if (overrides_.minimumFreeSpace)
    std::tie(limits.minimumFreeSpace, limits.minimumFreeSpaceUnit) = *overrides_.minimumFreeSpace;
  return limits;
}

std::u16string qivStoredMaintenanceHost::SeparationChars() {
  return record_.separationChar.Get();
}

// With an out callback set, each line goes to it without a newline; otherwise it goes to stdout
// with one.
void qivStoredMaintenanceHost::Print(const std::u16string& line) {
  const std::string text = vlt::Utf16ToUtf8(line);
  if (out)
    out(text);
  else
    std::printf("%s\n", text.c_str());
}

void qivStoredMaintenanceHost::Log(const std::u16string& line) {
  Print(line);
}

// The entry is named by its Linux path, or by its bin path when that does not resolve. For
// example: "deleted: <path> (a.doc, bin exceeds size, 4194304 bytes on disk)".
void qivStoredMaintenanceHost::Deleting(const std::u16string& path, const std::u16string& name,
                                        qivMaintenanceReason reason, uint64_t bytes, bool dryRun) {
  // On the command line the entry is named by its Linux path, with the reason and the space it
  // takes.
  vlt::LinuxPath linux;
  const std::u16string where =
      vlt::ResolvePath(path, &linux) == vlt::ERROR_SUCCESS ? vlt::Utf8ToUtf16(linux.path) : path;
  std::u16string why;
  switch (reason) {
    case qivMaintenanceReason::TooOld:
      why = u"too old";
      break;
    case qivMaintenanceReason::BinExceedsSize:
      why = u"bin exceeds size, " + vlt::ToU16(bytes) + u" bytes on disk";
      break;
    case qivMaintenanceReason::DiskSpace:
      why = u"disk space, " + vlt::ToU16(bytes) + u" bytes on disk";
      break;
  }
  Print(std::u16string(dryRun ? u"would delete: " : u"deleted: ") + where + u" (" +
        vlt::Utf8ToUtf16(vlt::WindowsNameToLinux(name)) + u", " + why + u")");
}

void qivStoredMaintenanceHost::WaitingForOtherPass() {
  Print(u"waiting for another maintenance pass to end");
  // Only stdout is flushed, so the waiting line shows before the wait blocks; a callback gets no
  // flush.
  if (!out) std::fflush(stdout);
}

// The value names are suffixed with the drive, for example "LastMaintenance" followed by "C:". The
// write results are ignored, so a key that cannot be created records nothing.
void qivStoredMaintenanceHost::Finished(const std::u16string& drive, double localNow, int count) {
  SettingsKey settings(true);
  // The date-time as the Control Center writes it: general format, 15 significant digits.
  char text[64];
  // %.15G writes up to 15 significant digits, in fixed form or in exponent form, whichever general
  // format chooses.
  std::snprintf(text, sizeof text, "%.15G", localNow);
  settings.WriteText(vlt::Utf8ToUtf16(kLastMaintenanceValue) + drive, vlt::Utf8ToUtf16(text));
  settings.WriteDword(vlt::Utf8ToUtf16(kDeletedFilesValue) + drive, static_cast<uint32_t>(count));
}
