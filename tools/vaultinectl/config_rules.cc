// vaultinectl config show | config set: the stored rules in words, and changes to them.
//
// config set starts from the stored record (the Control Center's defaults when none is
// stored), replaces what its options name, checks the result as the Control Center's pages do,
// builds the record with the Control Center's builder and stores it with the pages' saved
// states. While the filter protects, the new record is sent at once with the stored volumes
// (configuration, start, volumes, as every start does).
#include "tools/vaultinectl/config_rules.h"

#include <cstdio>
#include <cstdlib>

#include "common/qivConfigEdit.h"
#include "common/qivFilterClient.h"
#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {

namespace {

int SetUsage() {
  return Fail(std::string("usage: vaultinectl ") + kConfigSetUsage, 2);
}

bool ParseOnOff(const std::string& text, bool* value) {
  if (text != "on" && text != "off") return false;
  *value = text == "on";
  return true;
}

bool ParseBytes(const std::string& text, vlt::DWORD* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<vlt::DWORD>(v);
  return true;
}

// The drive names of the stored volumes (for the bin directory check).
std::vector<std::u16string> StoredDrives() {
  std::vector<std::u16string> devices, drives;
  (void)qivLoadAttachedVolumes(devices);
  const auto table = vlt::CurrentVolumeTable();
  for (const auto& d : devices)
    if (const vlt::VolumeEntry* e = table->FindDevice(d)) drives.push_back(e->DriveName());
  return drives;
}

}  // namespace

int ConfigShow(const Args&) {
  vlt::VAULTINE_CONFIG record{};
  const bool stored = qivLoadConfig(record) == vlt::ERROR_SUCCESS;
  if (!stored) {
    record = vlt::BuildConfigRecord(vlt::ConfigInputs{});
    std::printf("no record is stored: the defaults below apply until one is\n");
  }
  std::vector<std::u16string> volumes;
  (void)qivLoadAttachedVolumes(volumes);
  std::fputs(qivDescribeConfig(record, volumes).c_str(), stdout);
  static const char* const kStates[] = {"unknown", "filter not loaded",
                                        "filter loaded, protecting nothing", "protecting"};
  const int state = qivQueryFilterState();
  std::printf("protection: %s\n", kStates[state >= 0 && state <= 3 ? state : 0]);
  return 0;
}

int ConfigSet(const Args& a) {
  if (a.size() < 3 || a.size() % 2 == 0) return SetUsage();
  vlt::ConfigInputs in = qivStoredConfigInputs();
  bool binChanged = false;
  for (size_t i = 1; i + 1 < a.size(); i += 2) {
    const std::string& option = a[i];
    const std::string& value = a[i + 1];
    const std::u16string wide = vlt::Utf8ToUtf16(value);
    if (option == "--include") {
      in.includeLines = qivSplitMasks(wide);
    } else if (option == "--exclude") {
      in.excludeLines = qivSplitMasks(wide);
    } else if (option == "--bin") {
      if (std::string why = qivCheckBinDirectoryName(wide); !why.empty()) return Fail(why);
      in.binDirectory = wide.front() == u'\\' ? wide : u"\\" + wide;
      binChanged = true;
    } else if (option == "--min-size" || option == "--max-size") {
      vlt::DWORD bytes = 0;
      if (!ParseBytes(value, &bytes))
        return Fail("not a size in bytes from 0 to 4294967295: " + value, 2);
      (option == "--min-size" ? in.fileSizeMin : in.fileSizeMax) = bytes;
    } else if (option == "--keep-structure" || option == "--protect-new-volumes") {
      bool on = false;
      if (!ParseOnOff(value, &on)) return Fail(option + " takes on or off", 2);
      (option == "--keep-structure" ? in.keepDirectoryStructure : in.protectNewVolumes) = on;
    } else if (option == "--separators") {
      if (std::string why = qivCheckSeparationChars(wide); !why.empty()) return Fail(why);
      in.separationChars = wide;
    } else {
      return SetUsage();
    }
  }
  if (in.includeLines.empty()) return Fail("the include masks are empty: nothing would be kept");
  if (std::string why = qivCheckMaskLists(in); !why.empty()) return Fail(why);
  if (binChanged) {
    if (std::string why = qivCheckBinDirectoryContents(in.binDirectory, StoredDrives());
        !why.empty())
      return Fail(why);
  }
  // The Control Center keeps the size limits in order the same way when a box is left.
  if (in.fileSizeMax != 0 && in.fileSizeMin > in.fileSizeMax)
    return Fail("the minimum size is above the maximum size");

  vlt::VAULTINE_CONFIG record{};
  if (vlt::LONG rc = qivStoreConfigInputs(in, &record))
    return Fail("cannot store the configuration (error " + std::to_string(rc) + ")");
  if (qivQueryFilterState() == 3) {
    std::vector<std::u16string> volumes;
    (void)qivLoadAttachedVolumes(volumes);
    if (vlt::HRESULT hr = qivStartProtection(volumes, record, false)) {
      // A start clears the stored list first and stores it again only when it succeeds.
      (void)qivSaveAttachedVolumes(volumes);
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      return Fail(std::string("stored, but the running filter did not take it (") + code + ")");
    }
    std::printf("sent to the running filter\n");
  }
  return 0;
}

}  // namespace vaultinectl
