// vaultinectl volume: the machine's volume table (drive letters, their devices and directories).
//
//   volume add X: DIR [--label L] [--type fixed|removable|remote|cdrom|ramdisk]
//   volume add X: --subst PATH     X: substitutes a folder given as a drive or network path
//   volume add X: --alias Y:       X: is a second name of Y:'s device
//   volume list
//   volume remove X:
//   volume network [DIR]           shows or sets the directory below which \\server\share lives
// A refusal prints one line with its reason and exits with 1; bad usage exits with 2.
#include <cstdio>
#include <string>

#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

constexpr char kUsage[] =
    "volume add X: DIR [--label L] [--type fixed|removable|remote|cdrom|ramdisk] | "
    "volume add X: --subst PATH | volume add X: --alias Y: | volume list | volume remove X: | "
    "volume network [DIR]";

int Usage() {
  return Fail(std::string("usage: vaultinectl ") + kUsage, 2);
}

char16_t Letter(const std::string& arg) {
  if (arg.size() != 2 || arg[1] != ':') return 0;
  return vlt::ParseDriveLetter(vlt::Utf8ToUtf16(arg));
}

// A refusal of the table: the reason given, or the error code.
int Refused(vlt::DWORD rc, const std::string& reason) {
  if (rc == vlt::ERROR_ACCESS_DENIED)
    return Fail("access denied: the volume table is edited by administrators only");
  return reason.empty() ? FailCode("the volume table was not changed", static_cast<uint32_t>(rc))
                        : Fail(reason);
}

int Add(const Args& a) {
  if (a.size() < 3) return Usage();
  char16_t letter = Letter(a[1]);
  if (!letter) return Fail("not a drive letter: " + a[1], 2);
  std::string reason;
  vlt::DWORD rc;
  if (a[2] == "--subst" || a[2] == "--alias") {
    if (a.size() != 4) return Usage();
    if (a[2] == "--subst") {
      rc = vlt::AddSubstitute(letter, vlt::Utf8ToUtf16(a[3]), &reason);
    } else {
      char16_t of = Letter(a[3]);
      if (!of) return Fail("not a drive letter: " + a[3], 2);
      rc = vlt::AddAlias(letter, of, &reason);
    }
    if (rc != vlt::ERROR_SUCCESS) return Refused(rc, reason);
    return 0;
  }
  vlt::NewVolume v;
  v.letter = letter;
  v.root = a[2];
  for (size_t i = 3; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return Usage();
    if (a[i] == "--label") {
      v.label = vlt::Utf8ToUtf16(a[i + 1]);
    } else if (a[i] == "--type") {
      if (!vlt::ParseDriveType(a[i + 1], &v.driveType))
        return Fail("unknown drive type: " + a[i + 1], 2);
    } else {
      return Usage();
    }
  }
  std::u16string device;
  rc = vlt::AddVolume(v, &device, &reason);
  if (rc != vlt::ERROR_SUCCESS) return Refused(rc, reason);
  std::printf("%s %s\n", a[1].c_str(), vlt::Utf16ToUtf8(device).c_str());
  return 0;
}

int List() {
  vlt::VolumeTable table;
  vlt::DWORD rc = vlt::LoadVolumeTable(&table);
  if (rc != vlt::ERROR_SUCCESS) return Refused(rc, "");
  for (const auto& d : table.drives) {
    std::printf("%s\t%s\t%s\t%s\t%s\n", vlt::Utf16ToUtf8(d.DriveName()).c_str(),
                vlt::Utf16ToUtf8(d.target).c_str(), d.root.empty() ? "-" : d.root.c_str(),
                d.IsSubstitute() ? "substitute" : vlt::DriveTypeName(d.driveType).c_str(),
                vlt::Utf16ToUtf8(d.label).c_str());
  }
  std::printf("network\t%s\n", table.networkRoot.c_str());
  return 0;
}

int Volume(const Args& a) {
  if (a.empty()) return Usage();
  if (a[0] == "add") return Add(a);
  if (a[0] == "list" && a.size() == 1) return List();
  if (a[0] == "remove" && a.size() == 2) {
    char16_t letter = Letter(a[1]);
    if (!letter) return Fail("not a drive letter: " + a[1], 2);
    vlt::DWORD rc = vlt::RemoveVolume(letter);
    if (rc == vlt::ERROR_FILE_NOT_FOUND) return Fail(a[1] + " is not declared");
    return rc == vlt::ERROR_SUCCESS ? 0 : Refused(rc, "");
  }
  if (a[0] == "network" && a.size() <= 2) {
    if (a.size() == 1) {
      vlt::VolumeTable table;
      vlt::DWORD rc = vlt::LoadVolumeTable(&table);
      if (rc != vlt::ERROR_SUCCESS) return Refused(rc, "");
      std::printf("%s\n", table.networkRoot.c_str());
      return 0;
    }
    std::string reason;
    vlt::DWORD rc = vlt::SetNetworkRoot(a[1], &reason);
    return rc == vlt::ERROR_SUCCESS ? 0 : Refused(rc, reason);
  }
  return Usage();
}

const VaultinectlCommand kVolume("volume", kUsage, Volume);

}  // namespace
}  // namespace vaultinectl
