// vaultinectl maintain [X: ...] [--dry-run] [--older-than DAYS] [--max-size BYTES|PCT%]
//                      [--min-free BYTES|PCT%]
// Runs one maintenance pass over the given drives (by default the stored protected volumes) with
// the limits the Control Center stored, the same pass its worker runs, and prints what it deletes
// and why. Limits given here replace the stored ones for this run; --dry-run deletes nothing and
// records nothing. The pass waits for any other pass (a Control Center's worker, another
// vaultinectl) to end first.
#include <cstdio>
#include <cstdlib>

#include "common/qivMaintenanceStore.h"
#include "platform/base/text.h"
#include "platform/clock/clock.h"
#include "platform/files/volume_table.h"
#include "platform/users/users.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

constexpr char kUsage[] =
    "maintain [X: ...] [--dry-run] [--older-than DAYS] [--max-size BYTES|PCT%] "
    "[--min-free BYTES|PCT%]";

int Usage() {
  return Fail(std::string("usage: vaultinectl ") + kUsage, 2);
}

bool ParseDays(const std::string& text, double* days) {
  char* end = nullptr;
  *days = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0' && *days >= 0;
}

int Maintain(const Args& a) {
  bool dryRun = false;
  qivLimitOverrides overrides;
  std::vector<std::u16string> drives;
  const auto table = vlt::CurrentVolumeTable();
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    const bool hasValue = i + 1 < a.size();
    if (arg == "--dry-run") {
      dryRun = true;
    } else if (arg == "--older-than" && hasValue) {
      double days = 0;
      if (!ParseDays(a[++i], &days)) return Fail("not a number of days: " + a[i], 2);
      overrides.days = days;
    } else if ((arg == "--max-size" || arg == "--min-free") && hasValue) {
      std::pair<int64_t, qivLimitUnit> limit;
      if (!qivParseSizeLimit(a[++i], &limit))
        return Fail("not a size in bytes or a percentage (such as 10%): " + a[i], 2);
      (arg == "--max-size" ? overrides.maximumSize : overrides.minimumFreeSpace) = limit;
    } else if (arg.size() == 2 && arg[1] == ':') {
      const char16_t letter = vlt::ParseDriveLetter(vlt::Utf8ToUtf16(arg));
      if (!letter || !table->FindLetter(letter)) return Fail("no such drive: " + arg);
      drives.push_back(table->FindLetter(letter)->DriveName());
    } else {
      return Usage();
    }
  }
  // Anybody may see what a pass would do; deleting entries of every user's bin folders is an
  // administrator's task.
  if (!dryRun && !vlt::IsAdministrator())
    return Fail("maintain needs an administrator (root); --dry-run shows what it would delete");
  if (drives.empty()) drives = qivStoredProtectedDrives();
  if (drives.empty()) {
    std::printf("no protected volumes are stored: nothing to maintain\n");
    return 0;
  }
  qivStoredMaintenanceHost host(overrides);
  bool locked = false;
  const int count = qivMaintainVolumes(drives, host, vlt::SystemClock(), dryRun, &locked);
  if (!locked) return Fail("cannot take the maintenance lock (VaultineMaintenanceMutex)");
  std::printf("%s %d %s\n", dryRun ? "would delete" : "deleted", count,
              count == 1 ? "entry" : "entries");
  return 0;
}

const VaultinectlCommand kMaintain("maintain", kUsage, Maintain);

}  // namespace
}  // namespace vaultinectl
