// Registry throughput: value reads from one open key, writes (each a durable transaction), and
// reads through a fresh open each time, on a temporary machine root.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main() {
  vlt::testing::TempDir dir;
  setenv("VAULTINE_ROOT", dir.path().c_str(), 1);
  HKEY key;
  if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Lumivane\\Vaultine\\Settings", 0,
                     KEY_ALL_ACCESS, &key, nullptr)) {
    std::fprintf(stderr, "cannot create the key (run as root)\n");
    return 1;
  }
  constexpr int kValues = 200;
  for (int i = 0; i < kValues; ++i) {
    uint32_t v = i;
    if (RegSetValueEx(key, u"MainForm.Value" + ToU16(i), REG_DWORD, &v, 4)) return 1;
  }

  constexpr int kReads = 200000;
  auto t = Clock::now();
  uint64_t sum = 0;
  for (int i = 0; i < kReads; ++i) {
    static std::u16string names[kValues];
    if (names[i % kValues].empty()) names[i % kValues] = u"MainForm.Value" + ToU16(i % kValues);
    uint32_t v = 0;
    DWORD size = 4;
    if (RegQueryValueEx(key, names[i % kValues], nullptr, &v, &size)) return 1;
    sum += v;
  }
  double readSec = Seconds(t);

  constexpr int kWrites = 500;
  t = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    uint32_t v = i;
    if (RegSetValueEx(key, u"Written", REG_DWORD, &v, 4)) return 1;
  }
  double writeSec = Seconds(t);

  constexpr int kOpens = 20000;
  t = Clock::now();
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
  return 0;
}
