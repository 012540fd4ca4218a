// Volume enumeration over the platform's drive and volume queries.
#include "common/qivVolumes.h"

#include "common/qivSysUtils.h"
#include "platform/base/text.h"
#include "platform/files/file_system.h"

using vlt::DWORD;

namespace {

// The drive type's text, shown in place of the file system when the volume cannot be read.
std::u16string DriveTypeText(DWORD type) {
  switch (type) {
    case vlt::DRIVE_REMOVABLE:
      return u"Removable";
    case vlt::DRIVE_FIXED:
      return u"Fixed";
    case vlt::DRIVE_RAMDISK:
      return u"Ramdisk";
    default:
      return u"";
  }
}

// Bytes as whole MiB (rounded down) followed by " MB".
std::u16string Megabytes(uint64_t bytes) {
  return vlt::ToU16(bytes >> 20) + u" MB";
}

qivListRow VolumeRow(const std::u16string& drive) {
  qivListRow row;
  row.caption = drive;
  std::u16string root = drive + u"\\";
  std::u16string label, fileSystem;
  bool readable = qivVolumeInformation(root, &label, &fileSystem, nullptr, nullptr);
  if (readable) {
    row.subItems = {label, fileSystem};
  } else {
    row.subItems = {u"", DriveTypeText(vlt::Fs().GetDriveType(root))};
  }
  uint64_t available = 0, total = 0, totalFree = 0;
  if (readable &&
      vlt::Fs().GetDiskFreeSpaceEx(root, &available, &total, &totalFree) == vlt::ERROR_SUCCESS) {
    row.subItems.push_back(Megabytes(total));
    row.subItems.push_back(Megabytes(available));
  } else {
    row.subItems.push_back(kVolumeNotAvailable);
    row.subItems.push_back(kVolumeNotAvailable);
  }
  row.checked = true;
  return row;
}

}  // namespace

void qivListVolumes(qivListView* view, std::vector<std::u16string>* names) {
  vlt::FileSystem& fs = vlt::Fs();
  DWORD mask = fs.GetLogicalDrives();
  std::vector<std::u16string> kept;
  std::vector<std::u16string> keptDevices;
  for (int bit = 0; bit < 26; ++bit) {
    if (!(mask & (1u << bit))) continue;
    std::u16string drive{static_cast<char16_t>(u'A' + bit), u':'};
    std::u16string device;
    if (fs.QueryDosDevice(drive, &device) != vlt::ERROR_SUCCESS) device.clear();
    if (device.starts_with(u"\\??\\")) continue;  // a letter substituted for a folder
    DWORD type = fs.GetDriveType(drive + u"\\");
    if (type == vlt::DRIVE_REMOTE || type == vlt::DRIVE_CDROM) continue;
    bool seen = false;
    for (const auto& d : keptDevices) seen = seen || vlt::EqualsNoCase(d, device);
    if (seen) continue;  // another name of a device listed already
    kept.push_back(drive);
    keptDevices.push_back(device);
  }
  if (view) {
    view->ClearRows();
    for (const auto& drive : kept) view->AddRow(VolumeRow(drive));
  }
  if (names) names->insert(names->end(), kept.begin(), kept.end());
}
