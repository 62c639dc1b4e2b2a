/*
 * Checks the Windows time functions: conversion between calendar fields and 100-nanosecond file
 * times, tick counters, and local time under chosen zones. Fixed dates are built with a helper and
 * compared field by field, while tests that read the running clock allow a tolerance or compare
 * two readings. Zone tests set TZ for the whole process through a scoped object, so they depend on
 * it being restored before another test reads local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"

using zyl::platform::FileTimeFromU64;
using zyl::platform::FileTimeToU64;

namespace {

// Performs no range check, so the refusal table can build impossible dates with it. The day of
// week stays 0 whatever the date.
SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// Leaves out the day of week, because Make does not compute it while the conversions fill it in.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

// Runs the body with TZ set to `zone`, restoring the previous zone after.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; the destructor needs the same call after restoring.
    tzset();
  }
  ~ScopedZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells a TZ that was absent, and must be removed again, from one that was set to an empty
  // value.
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(WinTimeTest, SystemTimeFileTimeTable) {
  struct Case {
    const char* name;
    SYSTEMTIME st;
    // Counts 100-nanosecond steps from the start of 1601. The Unix epoch is 134774 days later:
    // 134774 * 86400 * 10000000 = 116444736000000000.
    ULONGLONG ticks;
    // Sunday is 0, so the first day of 1601, a Monday, gives 1.
    WORD day_of_week;
  } cases[] = {
      {"epoch 1601", Make(1601, 1, 1), 0, 1},
      {"Unix epoch", Make(1970, 1, 1), 116444736000000000ull, 4},
      {"leap day 2000", Make(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ull, 2},
      {"2024-03-05 14:07:09.042", Make(2024, 3, 5, 14, 7, 9, 42), 133541212290420000ull, 2},
      {"last supported day", Make(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
  };
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.name;
    EXPECT_EQ(FileTimeToU64(ft), c.ticks) << c.name;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back)) << c.name;
    EXPECT_TRUE(SameTime(back, c.st)) << c.name;
    EXPECT_EQ(back.wDayOfWeek, c.day_of_week) << c.name;
  }
}

// Years run from 1601 to 30827, and the other fields must form a real date. 1900 has no February
// 29, being divisible by 100 but not by 400, unlike 2000 in the table above.
TEST(WinTimeTest, InvalidSystemTimesAreRefused) {
  struct Case {
    const char* name;
    SYSTEMTIME st;
  } cases[] = {
      {"year 1600", Make(1600, 12, 31)},
      {"year 30828", Make(30828, 1, 1)},
      {"month 0", Make(2020, 0, 1)},
      {"month 13", Make(2020, 13, 1)},
      {"day 0", Make(2020, 1, 0)},
      {"April 31", Make(2020, 4, 31)},
      {"February 29 in 2001", Make(2001, 2, 29)},
      {"February 29 in 1900", Make(1900, 2, 29)},
      {"hour 24", Make(2020, 1, 1, 24)},
      {"minute 60", Make(2020, 1, 1, 0, 60)},
      {"second 60", Make(2020, 1, 1, 0, 0, 60)},
      {"millisecond 1000", Make(2020, 1, 1, 0, 0, 0, 1000)},
  };
  for (const auto& c : cases) {
    FILETIME ft{1, 1};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&c.st, &ft)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
  SYSTEMTIME ignored_weekday = Make(2020, 1, 1);
  // That day was a Wednesday, 3, so 6 is deliberately wrong.
  ignored_weekday.wDayOfWeek = 6;
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&ignored_weekday, &ft)) << "day of week is ignored";
  // The top bit of the high half is set, giving 2^63, which is beyond the signed range and is
  // refused.
  FILETIME too_big{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&too_big, &st));
}

TEST(WinTimeTest, CompareFileTime) {
  // The value of c has high part 1 and low part 0, so comparing low parts alone would put it below
  // b.
  FILETIME a = FileTimeFromU64(5), b = FileTimeFromU64(6), c = FileTimeFromU64(0x100000000ull);
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &a), 0);
  EXPECT_EQ(CompareFileTime(&c, &b), 1) << "high part counts";
}

TEST(WinTimeTest, TicksAndCounters) {
  // GetTickCount is GetTickCount64 modulo 2^32: read between two 64-bit
  // readings it lies between them in wrapping arithmetic.
  ULONGLONG before = GetTickCount64();
  DWORD t32 = GetTickCount();
  ULONGLONG after = GetTickCount64();
  // The casts keep the differences modulo 2^32: if the low half was 0xFFFFFFF0 before and the
  // count is now 0x10, the result is 0x20.
  EXPECT_LE(static_cast<DWORD>(t32 - static_cast<DWORD>(before)), static_cast<DWORD>(after - before));
  EXPECT_GE(after, before);
  // Elapsed time by unsigned subtraction, the way callers survive the wrap.
  DWORD start = GetTickCount();
  Sleep(20);
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - start), 20u);
  LARGE_INTEGER f, c1, c2;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  // Ten million counts a second, so 1 ms is 10000 counts and the 20 ms sleep below must show at
  // least 200000.
  EXPECT_EQ(f.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&c1));
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&c2));
  EXPECT_GE(c2.QuadPart - c1.QuadPart, 20 * 10000);
  // 0 means the interval ran out; an alertable sleep ended by a queued call would return something
  // else.
  EXPECT_EQ(SleepEx(1, TRUE), 0u);
}

TEST(WinTimeTest, SystemTimeMatchesClock) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const auto unix_seconds = static_cast<long long>(
      (FileTimeToU64(ft) - zyl::platform::kUnixEpochAsFileTime) / 10000000);
  // time() reads the kernel's coarse clock, which may still show the second
  // before the one the precise clock has just reached.
  EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr)) - unix_seconds), 2);
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_GE(st.wYear, 2024);
}

TEST(WinTimeTest, LocalTimeInFixedZones) {
  // POSIX offsets count westward, so -1 is one hour east of UTC. Summer time runs from the last
  // Sunday in March, at the default 02:00, to the last Sunday in October at 03:00 local time.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  SYSTEMTIME local;
  // Winter: UTC+1; summer: UTC+2 (the null zone uses the C library's rules).
  SYSTEMTIME winter = Make(2024, 1, 15, 12, 0, 0, 250);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter, &local));
  EXPECT_TRUE(SameTime(local, Make(2024, 1, 15, 13, 0, 0, 250)));
  SYSTEMTIME summer = Make(2024, 7, 1, 12, 0);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summer, &local));
  EXPECT_TRUE(SameTime(local, Make(2024, 7, 1, 14, 0)));
  SYSTEMTIME utc;
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  EXPECT_TRUE(SameTime(utc, summer));

  TIME_ZONE_INFORMATION tz;
  DWORD id = GetTimeZoneInformation(&tz);
  // Whether standard or daylight time applies depends on the day the test runs, so the check just
  // excludes the answer for a zone without a daylight rule.
  EXPECT_NE(id, TIME_ZONE_ID_UNKNOWN);
  // Biases are the minutes added to local time to get UTC, hence negative east of it. In summer
  // the two add up to -120.
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_EQ(tz.StandardBias, 0);
  EXPECT_EQ(tz.DaylightDate.wMonth, 3);
  EXPECT_EQ(tz.DaylightDate.wDay, 5) << "last";
  EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0) << "Sunday";
  EXPECT_EQ(tz.DaylightDate.wHour, 2);
  EXPECT_EQ(tz.StandardDate.wMonth, 10);
  EXPECT_EQ(tz.StandardDate.wDay, 5);
  EXPECT_EQ(tz.StandardDate.wHour, 3);
  EXPECT_EQ(std::u16string(tz.StandardName), u"CET");

  // The derived rules give the same answers as the C library.
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  } cases[] = {
      {Make(2024, 3, 31, 0, 59), Make(2024, 3, 31, 1, 59)},
      {Make(2024, 3, 31, 1, 0), Make(2024, 3, 31, 3, 0)},
      {Make(2024, 10, 27, 0, 59), Make(2024, 10, 27, 2, 59)},
      {Make(2024, 10, 27, 1, 0), Make(2024, 10, 27, 2, 0)},
      {Make(2025, 12, 24, 18, 0), Make(2025, 12, 24, 19, 0)},
  };
  for (const auto& c : cases) {
    SYSTEMTIME by_rules, by_libc;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &c.utc, &by_rules));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &by_libc));
    EXPECT_TRUE(SameTime(by_rules, c.local)) << c.utc.wMonth << "/" << c.utc.wDay << " " << c.utc.wHour;
    EXPECT_TRUE(SameTime(by_libc, c.local)) << c.utc.wMonth << "/" << c.utc.wDay << " " << c.utc.wHour;
  }
  SYSTEMTIME back;
  SYSTEMTIME summer_local = Make(2024, 7, 1, 14, 0);
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tz, &summer_local, &back));
  EXPECT_TRUE(SameTime(back, summer));
  SYSTEMTIME invalid = Make(2024, 2, 30);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &invalid, &local));
}

TEST(WinTimeTest, SouthernHemisphereAndUtcZones) {
  {
    ScopedZone zone("UTC0");
    TIME_ZONE_INFORMATION tz;
    // This is the normal answer for a zone that has no daylight time, not a failure.
    EXPECT_EQ(GetTimeZoneInformation(&tz), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tz.Bias, 0);
    FILETIME ft = FileTimeFromU64(123456789), local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    EXPECT_EQ(FileTimeToU64(local), 123456789u);
  }
  {
    // Daylight time starts in October and ends in April, so its start month is later than its end
    // month and the summer period spans the new year.
    ScopedZone zone("AEST-10AEDT,M10.1.0,M4.1.0/3");
    TIME_ZONE_INFORMATION tz;
    ASSERT_NE(GetTimeZoneInformation(&tz), TIME_ZONE_ID_INVALID);
    EXPECT_EQ(tz.Bias, -600);
    SYSTEMTIME january = Make(2024, 1, 10, 0, 0), local;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &january, &local));
    EXPECT_TRUE(SameTime(local, Make(2024, 1, 10, 11, 0))) << "summer in January";
    SYSTEMTIME july = Make(2024, 7, 10, 0, 0);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &july, &local));
    EXPECT_TRUE(SameTime(local, Make(2024, 7, 10, 10, 0)));
    FILETIME ft, lft, back;
    GetSystemTimeAsFileTime(&ft);
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &lft));
    ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
    EXPECT_EQ(FileTimeToU64(back), FileTimeToU64(ft));
    ULONGLONG diff = FileTimeToU64(lft) - FileTimeToU64(ft);
    // The current date decides which offset applies: 36000 seconds are 360000000000 ticks for 10
    // hours, and 11 hours make 396000000000.
    EXPECT_TRUE(diff == 360000000000ull || diff == 396000000000ull);
  }
}

TEST(WinTimeTest, GetLocalTimeFollowsZone) {
  // Five hours east of UTC with no daylight rule, so the expected difference is the same all year.
  ScopedZone zone("XXX-5");
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  FILETIME fu, fl;
  ASSERT_TRUE(SystemTimeToFileTime(&utc, &fu));
  ASSERT_TRUE(SystemTimeToFileTime(&local, &fl));
  LONGLONG diff = static_cast<LONGLONG>(FileTimeToU64(fl) - FileTimeToU64(fu));
  // The two clocks are read one after the other, so the difference may be off by up to one second,
  // 10000000 ticks.
  EXPECT_NEAR(static_cast<double>(diff), 5.0 * 3600 * 10000000, 10000000.0);
}
