// Registry throughput: value reads from one open key, writes (each a durable transaction), and
// reads through a fresh open each time, on a temporary machine root. Then how enumeration,
// export and tree deletion scale with the size of a key: from 1k to 100k values in one key (and
// a chain of keys a twentieth as deep), the rate per value should stay flat.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/base/text.h"
#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;
using Clock = std::chrono::steady_clock;

namespace {

// Measures on the steady clock, so changes to the system clock during a run cannot skew the rates;
// the result is in seconds as a double.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

// Every failing registry call returns 1 at once, so a broken registry stops the run instead of
// printing rates for work that was not done.
int main() {
  vlt::testing::TempDir dir;
  // Points the registry's machine root at the temporary directory, so every key made below lands
  // there and goes away with dir; the last argument replaces any value already set.
  setenv("VAULTINE_ROOT", dir.path().c_str(), 1);
  HKEY key;
  // A nonzero result is an error code.
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lumivane\\Vaultine\\Settings", 0,
                     KEY_ALL_ACCESS, &key, nullptr)) {
    std::fprintf(stderr, "cannot create the key (run as root)\n");
    return 1;
  }
  // Two hundred DWORD values give the read loop a key with several entries to find by name.
  constexpr int kValues = 200;
  for (int i = 0; i < kValues; ++i) {
    uint32_t v = i;
    if (RegSetValueEx(key, u"MainForm.Value" + ToU16(i), REG_DWORD, &v, 4)) return 1;
  }

  constexpr int kReads = 200000;
  auto t = Clock::now();
  uint64_t sum = 0;
  for (int i = 0; i < kReads; ++i) {
    // Each name is built on the first pass, while i is below 200, and reused afterwards, so the
    // timed loop measures lookups rather than string building.
    static std::u16string names[kValues];
    if (names[i % kValues].empty()) names[i % kValues] = u"MainForm.Value" + ToU16(i % kValues);
    uint32_t v = 0;
    DWORD size = 4;
    if (RegQueryValueEx(key, names[i % kValues], nullptr, &v, &size)) return 1;
    // The sum is printed as a checksum so the reads have a visible effect: each of the 200 values
    // is read 1000 times, giving 1000 * (0 + ... + 199) = 19,900,000.
    sum += v;
  }
  double readSec = Seconds(t);

  constexpr int kWrites = 500;
  t = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    uint32_t v = i;
    // Every write goes to the same value name, so the key does not grow and each write pays only
    // for its own durable commit.
    if (RegSetValueEx(key, u"Written", REG_DWORD, &v, 4)) return 1;
  }
  double writeSec = Seconds(t);

  constexpr int kOpens = 20000;
  t = Clock::now();
  // Each pass opens the key, reads one value and closes it, so this rate adds the cost of opening
  // and closing to a read.
  for (int i = 0; i < kOpens; ++i) {
    HKEY k;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lumivane\\Vaultine\\Settings", 0, KEY_READ,
                     &k))
      return 1;
    uint32_t v = 0;
    DWORD size = 4;
    if (RegQueryValueEx(k, u"MainForm.Value7", nullptr, &v, &size)) return 1;
    RegCloseKey(k);
  }
  double openSec = Seconds(t);
  RegCloseKey(key);

  std::printf("registry benchmark (checksum %llu)\n", static_cast<unsigned long long>(sum));
  std::printf("  value reads from one open key : %10.0f per second (goal: 50000)\n",
              kReads / readSec);
  std::printf("  durable value writes          : %10.0f per second\n", kWrites / writeSec);
  std::printf("  open + read + close           : %10.0f per second\n", kOpens / openSec);

  std::printf("\n  %8s %8s %16s %16s %16s\n", "values", "depth", "enum values/s", "export values/s",
              "delete entries/s");
  // Each step roughly doubles the size, so the per-value rates across rows show whether cost grows
  // faster than the number of values.
  for (int n : {1000, 2000, 5000, 10000, 20000, 50000, 100000}) {
    // Each size gets its own key, and the key is deleted at the end of the pass, so rows share no
    // data.
    const std::u16string path = u"SOFTWARE\\Scale" + ToU16(n);
    HKEY big;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &big, nullptr)) return 1;
    // All n values are written in one transaction and not timed; the lambda hands back the first
    // nonzero code, and a nonzero result from the transaction stops the run.
    if (RegTransaction(HKEY_LOCAL_MACHINE, [&]() -> LONG {
          for (int i = 0; i < n; ++i) {
            uint32_t v = i;
            if (LONG rc = RegSetValueEx(big, u"Value" + ToU16(i), REG_DWORD, &v, 4)) return rc;
          }
          return ERROR_SUCCESS;
        }))
      return 1;
    // A chain of keys below it, n / 20 deep.
    const int depth = n / 20;
    std::u16string chain = path;
    if (RegTransaction(HKEY_LOCAL_MACHINE, [&]() -> LONG {
          // Each level makes a child named d under the one before; the parent handle is closed
          // once its child is open, but big stays open because the enumeration below still uses
          // it.
          HKEY parent = big;
          for (int d = 0; d < depth; ++d) {
            HKEY child;
            if (LONG rc = RegCreateKeyEx(parent, u"d", 0, KEY_ALL_ACCESS, &child, nullptr))
              return rc;
            if (parent != big) RegCloseKey(parent);
            parent = child;
          }
          if (parent != big) RegCloseKey(parent);
          return ERROR_SUCCESS;
        }))
      return 1;

    t = Clock::now();
    DWORD seen = 0;
    // Values are fetched by index until ERROR_NO_MORE_ITEMS; no data buffer is passed. The chain's
    // keys are not values, so exactly n entries are expected.
    for (DWORD i = 0;; ++i) {
      std::u16string name;
      DWORD type = 0, size = 0;
      LONG rc = RegEnumValue(big, i, &name, &type, nullptr, &size);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc) return 1;
      ++seen;
    }
    double enumSec = Seconds(t);
    if (seen != static_cast<DWORD>(n)) return 1;
    // The key is closed before export and deletion work on it by path.
    RegCloseKey(big);

    t = Clock::now();
    std::u16string text;
    // Export takes the full path beginning with the root's name; its text covers the values and
    // the whole chain below them.
    if (RegExportText(u"HKEY_LOCAL_MACHINE\\" + path, &text)) return 1;
    double exportSec = Seconds(t);

    t = Clock::now();
    // Deletion removes the key, its n values and the depth keys of the chain, which is why its
    // rate divides n + depth.
    if (RegDeleteTree(HKEY_LOCAL_MACHINE, path)) return 1;
    double deleteSec = Seconds(t);
    std::printf("  %8d %8d %16.0f %16.0f %16.0f\n", n, depth, n / enumSec, n / exportSec,
                (n + depth) / deleteSec);
  }
  return 0;
}
