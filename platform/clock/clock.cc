// The system clock on Linux: CLOCK_REALTIME for the time, the C library's zone rules for the
// local offset.
#include "platform/clock/clock.h"

#include <time.h>

namespace vlt {
namespace {

class LinuxClock : public Clock {
 public:
  // tzset() reads TZ or the zone file now; localtime_r() then keeps using what was read.
  LinuxClock() { tzset(); }

  uint64_t SystemTime() const override {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return kFileTimeUnixEpoch;
    // Times before 1970 cannot come from a running system clock; clamp them to the epoch.
    if (ts.tv_sec < 0) return kFileTimeUnixEpoch;
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kFileTimeTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
  }

  int64_t LocalOffsetSeconds(uint64_t utcFileTime) const override {
    int64_t unixSeconds = static_cast<int64_t>(utcFileTime / kFileTimeTicksPerSecond) -
                          static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
  }
};

}  // namespace

Clock& SystemClock() {
  static LinuxClock clock;
  return clock;
}

std::unique_ptr<Clock> NewSystemClock() {
  return std::make_unique<LinuxClock>();
}

int64_t UtcToLocalFileTime(const Clock& clock, uint64_t utcFileTime) {
  int64_t offset =
      clock.LocalOffsetSeconds(utcFileTime) * static_cast<int64_t>(kFileTimeTicksPerSecond);
  // File times above INT64_MAX lie beyond year 30000; they saturate rather than wrap.
  if (utcFileTime > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  int64_t utc = static_cast<int64_t>(utcFileTime);
  if (offset > 0 && utc > INT64_MAX - offset) return INT64_MAX;
  return utc + offset;
}

double FileTimeToDateTime(int64_t fileTime) {
  const int64_t perDay = static_cast<int64_t>(kFileTimeTicksPerDay);
  int64_t days = fileTime / perDay;
  int64_t ticks = fileTime % perDay;
  if (ticks < 0) {  // floor division: whole days before, time of day after
    ticks += perDay;
    --days;
  }
  days -= kDateTimeOriginDays;
  double timeOfDay = static_cast<double>(ticks) / static_cast<double>(perDay);
  return days >= 0 ? static_cast<double>(days) + timeOfDay : static_cast<double>(days) - timeOfDay;
}

double LocalNow(const Clock& clock) {
  return FileTimeToDateTime(UtcToLocalFileTime(clock, clock.SystemTime()));
}

}  // namespace vlt
