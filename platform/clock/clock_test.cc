/*
 * Tests the Linux clock and its conversions: agreement with the wall clock, offsets taken from the
 * zone rules a fresh clock reads from TZ, saturation instead of wrapping in the UTC-to-local step,
 * and date-time values. FileTimeOf works out expected file times with the std::chrono calendar and
 * not with the clock's own code, so a wrong constant in the header shows up as a mismatch here.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace vlt {
namespace {

// File time of a UTC calendar instant, computed independently of the clock (days from civil).
uint64_t FileTimeOf(int year, unsigned month, unsigned day, unsigned hour = 0,
                    unsigned minute = 0) {
  using namespace std::chrono;
  sys_days d =
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // sys_days counts days from 1970 and is negative before it: 1601-01-01 is -134774 days, and
  // -134774 × 86400 s in ticks added to the epoch constant gives 0.
  int64_t seconds = d.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL;
  return static_cast<uint64_t>(static_cast<int64_t>(kFileTimeUnixEpoch) +
                               seconds * static_cast<int64_t>(kFileTimeTicksPerSecond));
}

TEST(ClockTest, SystemTimeFollowsTheWallClock) {
  auto before = std::chrono::system_clock::now();
  uint64_t now = SystemClock().SystemTime();
  auto after = std::chrono::system_clock::now();
  auto toFileTime = [](std::chrono::system_clock::time_point t) {
    auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ticks);
  };
  // Both sides truncate nanoseconds to 100 ns ticks, so one tick of slack covers the rounding
  // between the two clock readings.
  EXPECT_GE(now + 1, toFileTime(before));
  EXPECT_LE(now, toFileTime(after) + 1);
  // The scale itself: 1970-01-01 is the epoch constant, 1601-01-01 is zero.
  EXPECT_EQ(FileTimeOf(1970, 1, 1), kFileTimeUnixEpoch);
  EXPECT_EQ(FileTimeOf(1601, 1, 1), 0u);
}

// Sets TZ for one scope and restores it, so that a clock created inside reads the given zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    // tzset() runs again so that later conversions use the restored zone; clocks only call tzset()
    // when they are constructed.
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ClockTest, LocalOffsetFollowsTheZoneRules) {
  // A POSIX TZ rule: one hour east of UTC, with summer time from the last Sunday of March to the
  // last Sunday of October at 03:00. On 2024-03-31 the change falls at 02:00 local standard time,
  // which is 01:00 UTC.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Created after TZ is set, so its constructor's tzset() reads this zone.
  std::unique_ptr<Clock> clock = NewSystemClock();
  struct Case {
    uint64_t utc;
    int64_t offset;
  } cases[] = {
      {FileTimeOf(2024, 1, 15, 12), 3600},     // winter
      {FileTimeOf(2024, 7, 15, 12), 7200},     // summer
      {FileTimeOf(2024, 3, 31, 0, 59), 3600},  // one minute before the change (01:00 UTC)
      {FileTimeOf(2024, 3, 31, 1, 0), 7200},   // at the change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(clock->LocalOffsetSeconds(c.utc), c.offset);
    EXPECT_EQ(
        UtcToLocalFileTime(*clock, c.utc),
        static_cast<int64_t>(c.utc) + c.offset * static_cast<int64_t>(kFileTimeTicksPerSecond));
  }
}

TEST(ClockTest, UtcToLocalSaturatesInsteadOfWrapping) {
  ManualClock east(0, 3600);
  // A UTC time above INT64_MAX saturates before any offset is added; INT64_MAX - 1 plus one hour
  // would overflow, so it saturates as well.
  EXPECT_EQ(UtcToLocalFileTime(east, UINT64_MAX), INT64_MAX);
  EXPECT_EQ(UtcToLocalFileTime(east, static_cast<uint64_t>(INT64_MAX) - 1), INT64_MAX);
  ManualClock west(0, -3600);
  // A west offset at file time 0 gives a negative local time.
  EXPECT_EQ(UtcToLocalFileTime(west, 0), -3600 * static_cast<int64_t>(kFileTimeTicksPerSecond));
}

TEST(ClockTest, DateTimeCountsDaysSince30December1899) {
  const int64_t hour = static_cast<int64_t>(kFileTimeTicksPerSecond) * 3600;
  struct Case {
    int64_t fileTime;
    double dateTime;
  } cases[] = {
      {static_cast<int64_t>(FileTimeOf(1899, 12, 30)), 0.0},
      {static_cast<int64_t>(FileTimeOf(1899, 12, 30, 6)), 0.25},
      {static_cast<int64_t>(FileTimeOf(1900, 1, 1, 18)), 2.75},
      {static_cast<int64_t>(FileTimeOf(1899, 12, 29, 6)), -1.25},
      {static_cast<int64_t>(FileTimeOf(2000, 1, 1)), 36526.0},
      {static_cast<int64_t>(FileTimeOf(1601, 1, 1)), -109205.0},
      {static_cast<int64_t>(FileTimeOf(1601, 1, 1)) - 6 * hour,
       -109206.75},  // 31 December 1600, 18:00
  };
  // For 1601-01-01 minus 6 h, floor division gives -1 day and 18 h; minus the origin that is
  // -109206 days, and the 0.75 of a day is subtracted, giving -109206.75.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileTime);
    EXPECT_DOUBLE_EQ(FileTimeToDateTime(c.fileTime), c.dateTime);
  }
  // Noon UTC at -6 h is 06:00 local on 2000-01-01, which is 36526 + 0.25.
  ManualClock clock(FileTimeOf(2000, 1, 1, 12), -6 * 3600);
  EXPECT_DOUBLE_EQ(LocalNow(clock), 36526.25);
}

}  // namespace
}  // namespace vlt
