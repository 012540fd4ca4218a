// The system clock as the system sees it: time in 100-nanosecond units since 1601-01-01 UTC
// (the platform's file-time scale), and the conversion of such a time to local time.
//
// The local-time conversion uses the process's time-zone rules (TZ, else the system's zone file),
// read once when the system clock is first used, so a program sees one zone for its whole run;
// the daylight-saving rule applied is the one in force at the converted instant. Date-time values
// count days since 30 December 1899, the time of day being the fraction; they are what the desktop
// programs show and store.
//
// Every Clock may be used from any thread. Tests replace the system clock with a ManualClock.
#pragma once

#include <cstdint>
#include <memory>

namespace vlt {

// File-time scale: 100 ns ticks since 1601-01-01 00:00:00 UTC.
inline constexpr uint64_t kFileTimeTicksPerSecond = 10'000'000;
inline constexpr uint64_t kFileTimeTicksPerDay = kFileTimeTicksPerSecond * 86'400;
// File time of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;
// Days from 1601-01-01 to 1899-12-30, the origin of date-time values.
inline constexpr int64_t kDateTimeOriginDays = 109'205;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current system time (UTC) as a file time.
  virtual uint64_t SystemTime() const = 0;

  // Offset of local time from UTC, in seconds (east positive), at the UTC instant given as a
  // file time. 0 when the instant lies outside what the time-zone rules can convert.
  virtual int64_t LocalOffsetSeconds(uint64_t utcFileTime) const = 0;
};

// The process's clock. The time-zone rules are read at its first use and kept for the run.
Clock& SystemClock();

// A new clock on the system time. Creating it reads the time-zone rules again, for the whole
// process (tests use it after changing TZ).
std::unique_ptr<Clock> NewSystemClock();

// A clock for tests: a settable time and a fixed local offset.
class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t now = 0, int64_t offsetSeconds = 0)
      : now_(now), offset_(offsetSeconds) {}
  uint64_t SystemTime() const override { return now_; }
  int64_t LocalOffsetSeconds(uint64_t) const override { return offset_; }
  void Set(uint64_t now) { now_ = now; }

 private:
  uint64_t now_;
  int64_t offset_;
};

// The local file time of a UTC file time (may be negative for instants just after 1601 in zones
// west of Greenwich).
int64_t UtcToLocalFileTime(const Clock& clock, uint64_t utcFileTime);

// A date-time value (days since 1899-12-30, time of day as fraction) of a file time on the same
// scale. Before the origin the whole days are negative and the time of day is subtracted, as
// date-time values count them (-1.25 is 29 December 1899, 06:00).
double FileTimeToDateTime(int64_t fileTime);

// The local time now as a date-time value.
double LocalNow(const Clock& clock);

}  // namespace vlt
