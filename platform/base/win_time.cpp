/*
 * Reads the Linux clocks and converts between UTC, local time and calendar fields, using one
 * signed 64-bit count of 100 ns ticks since 1601 as the common form. SYSTEMTIME input passes
 * IsValid, becomes ticks through TicksOf, is shifted by an offset and returns through FromTicks,
 * which needs a non-negative count. Offsets come either from the C library (OffsetAt, mktime) or
 * from the rules of a TIME_ZONE_INFORMATION (InDaylight, RuleTicks). GetTimeZoneInformation goes
 * the other way and builds such rules from the C library's zone. Tick counts, the performance
 * counter and sleeps use the monotonic clock, so setting the wall clock does not move them.
 */
#include "platform/base/win_time.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

#include "platform/base/civil_date.h"
#include "platform/base/errors.h"
#include "platform/base/sleep_notice.h"

int64_t zyl::platform::MonotonicNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

using zyl::platform::CivilFromDays;
using zyl::platform::DaysFromCivil;
using zyl::platform::DaysInMonth;
using zyl::platform::FileTimeFromU64;
using zyl::platform::FileTimeToU64;
using zyl::platform::kUnixEpochAsFileTime;
using zyl::platform::MonotonicNowNs;

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

// Negative (-134774), since DaysFromCivil counts from 1970-01-01. TicksOf subtracts it and
// FromTicks adds it back to move between the two epochs.
constexpr int64_t kDays1601 = DaysFromCivil(1601, 1, 1);

// Ticks (100 ns since 1601) of a SYSTEMTIME without validation.
int64_t TicksOf(const SYSTEMTIME& st) {
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  return days * kTicksPerDay + (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) * kTicksPerSecond +
         st.wMilliseconds * kTicksPerMs;
}

// The month is checked before DaysInMonth uses it. The year limits keep the result of TicksOf
// non-negative and within int64_t.
bool IsValid(const SYSTEMTIME& st) {
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour <= 23 && st.wMinute <= 59 &&
         st.wSecond <= 59 && st.wMilliseconds <= 999;
}

// Needs ticks >= 0: division truncates toward zero, so a negative count would give negative
// remainders and wrong fields. Callers reject such values first.
SYSTEMTIME FromTicks(int64_t ticks) {
  int64_t days = ticks / kTicksPerDay;
  int64_t rest = ticks % kTicksPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + kDays1601, &y, &m, &d);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  st.wMinute = static_cast<WORD>(rest / kTicksPerMinute % 60);
  st.wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  st.wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
  return st;
}

int64_t NowTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(kUnixEpochAsFileTime) + static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond +
         ts.tv_nsec / 100;
}

// Offset of local time from UTC (seconds east) at Unix time `t`, per libc.
long OffsetAt(time_t t, int* is_dst = nullptr) {
  tm local;
  localtime_r(&t, &local);
  if (is_dst) *is_dst = local.tm_isdst > 0;
  return local.tm_gmtoff;
}

// Rounds down, also before 1970, where plain division would round toward zero: rel = -1 gives -((1
// + 9999999) / 10000000) = -1, not 0.
time_t UnixSeconds(int64_t ticks) {
  int64_t rel = ticks - static_cast<int64_t>(kUnixEpochAsFileTime);
  return static_cast<time_t>(rel >= 0 ? rel / kTicksPerSecond : -((-rel + kTicksPerSecond - 1) / kTicksPerSecond));
}

// Local ticks of a transition rule in `year`: "wDay-th wDayOfWeek of wMonth"
// when wYear is 0 (5 = last), else the absolute date.
int64_t RuleTicks(const SYSTEMTIME& rule, int64_t year) {
  SYSTEMTIME st = rule;
  st.wYear = static_cast<WORD>(year);
  if (rule.wYear == 0) {
    int64_t first = DaysFromCivil(year, rule.wMonth, 1);
    // `first % 7` lies in -6..6, so adding 11 keeps the sum positive for months before 1970 too.
    // With first = 0 this is 11 % 7 = 4, Thursday, counting from Sunday = 0.
    unsigned first_dow = static_cast<unsigned>(((first % 7) + 11) % 7);  // 1970-01-01: Thursday
    // First matching weekday plus whole weeks; week 5 may overshoot and is stepped back by the
    // loop. Last Sunday of October 2024: the 1st is a Tuesday (2), so 1 + 5 + 28 = 34, which
    // becomes 27.
    unsigned day = 1 + (rule.wDayOfWeek + 7 - first_dow) % 7 + 7 * (rule.wDay - 1u);
    while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
    st.wDay = static_cast<WORD>(day);
  }
  return TicksOf(st);
}

bool HasDaylight(const TIME_ZONE_INFORMATION& tz) { return tz.DaylightDate.wMonth != 0 && tz.StandardDate.wMonth != 0; }

// Whether daylight time applies; `ticks` is UTC when `utc`, else local.
bool InDaylight(const TIME_ZONE_INFORMATION& tz, int64_t ticks, bool utc) {
  if (!HasDaylight(tz)) return false;
  int64_t year = FromTicks(ticks).wYear;
  int64_t start = RuleTicks(tz.DaylightDate, year);  // local standard time
  int64_t end = RuleTicks(tz.StandardDate, year);    // local daylight time
  if (utc) {
    // Each rule is written in the local time in force just before its change, so each gets a
    // different bias. With Bias -60, StandardBias 0 and DaylightBias -60, a start at 02:00 and an
    // end at 03:00 both become 01:00 UTC.
    start += (tz.Bias + tz.StandardBias) * kTicksPerMinute;
    end += (tz.Bias + tz.DaylightBias) * kTicksPerMinute;
  }
  // For local input, the hour skipped at the start and the hour repeated before the end both count
  // as daylight time.
  if (start < end) return ticks >= start && ticks < end;
  // Daylight time spans the new year (southern hemisphere), so only the stretch from `end` to
  // `start` is standard time.
  return !(ticks >= end && ticks < start);
}

// Maps each byte to one WCHAR without decoding; the unsigned cast keeps bytes above 0x7F from
// being sign-extended. Text is cut to n - 1 characters, a null `s` gives an empty string, and n
// must be at least 1.
void Widen(const char* s, WCHAR* out, size_t n) {
  size_t i = 0;
  for (; s && s[i] && i + 1 < n; ++i) out[i] = static_cast<unsigned char>(s[i]);
  out[i] = 0;
}

// Turns a transition moment into the weekday form that RuleTicks reads; wYear = 0 selects that
// form. A day with no same weekday after it in the month becomes week 5: 27 October gives 26 / 7 +
// 1 = 4, but 27 + 7 > 31 makes it 5. 10 March stays week 2.
SYSTEMTIME AsRule(int64_t local_ticks) {
  SYSTEMTIME st = FromTicks(local_ticks);
  unsigned week = (st.wDay - 1u) / 7 + 1;
  if (st.wDay + 7u > DaysInMonth(st.wYear, st.wMonth)) week = 5;
  st.wDay = static_cast<WORD>(week);
  st.wYear = 0;
  st.wMilliseconds = 0;
  return st;
}

void SleepUntil(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  // The deadline is absolute, so restarting after a signal does not lengthen the wait.
  // clock_nanosleep returns the error code itself and does not set errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }
ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(MonotonicNowNs() / 1000000); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  // Dividing by 100 gives the 10 MHz units that QueryPerformanceFrequency reports; the two must
  // change together.
  count->QuadPart = MonotonicNowNs() / 100;
  return TRUE;
}
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  if (time) *time = FileTimeFromU64(static_cast<ULONGLONG>(NowTicks()));
}
void GetSystemTime(LPSYSTEMTIME time) {
  if (time) *time = FromTicks(NowTicks());
}
void GetLocalTime(LPSYSTEMTIME time) {
  if (!time) return;
  // One clock reading serves both the time and its offset, so a zone change between two readings
  // cannot mix them.
  int64_t now = NowTicks();
  *time = FromTicks(now + OffsetAt(UnixSeconds(now)) * kTicksPerSecond);
}

BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time) {
  // A set top bit would turn negative in the cast to int64_t, which FromTicks cannot handle.
  if (!file_time || !system_time || (file_time->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *system_time = FromTicks(static_cast<int64_t>(FileTimeToU64(*file_time)));
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time) {
  if (!system_time || !file_time || !IsValid(*system_time)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *file_time = FileTimeFromU64(static_cast<ULONGLONG>(TicksOf(*system_time)));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* file_time, LPFILETIME local_file_time) {
  if (!file_time || !local_file_time) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A negative offset works through the unsigned cast below, because addition modulo 2^64 then
  // subtracts. LocalFileTimeToFileTime reverses this only while the current offset stays the same.
  int64_t offset = OffsetAt(time(nullptr)) * kTicksPerSecond;
  *local_file_time = FileTimeFromU64(FileTimeToU64(*file_time) + static_cast<ULONGLONG>(offset));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local_file_time, LPFILETIME file_time) {
  if (!file_time || !local_file_time) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t offset = OffsetAt(time(nullptr)) * kTicksPerSecond;
  *file_time = FileTimeFromU64(FileTimeToU64(*local_file_time) - static_cast<ULONGLONG>(offset));
  return TRUE;
}

// Both pointers must be non-null; they are read without a check.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  ULONGLONG x = FileTimeToU64(*a), y = FileTimeToU64(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone) {
  if (!zone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // localtime_r need not set tzname, which is read below, so the zone is loaded explicitly.
  tzset();
  *zone = TIME_ZONE_INFORMATION{};
  time_t now = time(nullptr);
  int now_dst = 0;
  long now_offset = OffsetAt(now, &now_dst);
  // Scan the current year day by day for the two transitions, then narrow
  // each down to the second.
  tm utc_now;
  gmtime_r(&now, &utc_now);
  time_t year_start = static_cast<time_t>(DaysFromCivil(utc_now.tm_year + 1900, 1, 1) * 86400);
  time_t to_daylight = 0, to_standard = 0;
  // The current offset seeds whichever state applies now; the scan supplies the other.
  long std_offset = now_dst ? 0 : now_offset, dst_offset = now_dst ? now_offset : 0;
  bool have_std = !now_dst, have_dst = now_dst;
  int prev_dst;
  OffsetAt(year_start, &prev_dst);
  // Samples once a day, comparing with the day before. Running to day 367 covers a leap year, and
  // only the first change in each direction is kept.
  for (time_t t = year_start + 86400; t <= year_start + 367 * 86400; t += 86400) {
    int dst;
    long off = OffsetAt(t, &dst);
    if (dst) {
      dst_offset = off;
      have_dst = true;
    } else if (!have_std) {
      std_offset = off;
      have_std = true;
    }
    if (dst != prev_dst) {
      time_t lo = t - 86400, hi = t;  // state changes in (lo, hi]
      // `lo` keeps the old state and `hi` the new one, so `hi` ends as the first second after the
      // change, in about 17 halvings of a day.
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        int mid_dst;
        OffsetAt(mid, &mid_dst);
        (mid_dst == prev_dst ? lo : hi) = mid;
      }
      if (dst && !to_daylight) to_daylight = hi;
      if (!dst && !to_standard) to_standard = hi;
    }
    prev_dst = dst;
  }
  if (!have_std) std_offset = now_offset;
  zone->Bias = static_cast<LONG>(-std_offset / 60);
  zone->StandardBias = 0;
  Widen(tzname[0], zone->StandardName, 32);
  Widen(tzname[1], zone->DaylightName, 32);
  // The transition dates are still zero here, and HasDaylight reads month 0 as no daylight time,
  // so the zone acts as a fixed bias.
  if (!have_dst || !to_daylight || !to_standard) return TIME_ZONE_ID_UNKNOWN;
  // Relative to Bias, not to UTC: offsets of 3600 and 7200 seconds give Bias -60 and DaylightBias
  // -60.
  zone->DaylightBias = static_cast<LONG>(-(dst_offset - std_offset) / 60);
  auto ticks = [](time_t t) { return static_cast<int64_t>(kUnixEpochAsFileTime) + static_cast<int64_t>(t) * kTicksPerSecond; };
  // Each change is expressed in the local time that applied before it, as InDaylight expects:
  // 01:00 UTC becomes 02:00 for the start and 03:00 for the end with the offsets above.
  zone->DaylightDate = AsRule(ticks(to_daylight) + std_offset * kTicksPerSecond);
  zone->StandardDate = AsRule(ticks(to_standard) + dst_offset * kTicksPerSecond);
  return now_dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     LPSYSTEMTIME local) {
  if (!universal || !local || !IsValid(*universal)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ticks = TicksOf(*universal);
  int64_t offset;
  if (!zone) {
    offset = OffsetAt(UnixSeconds(ticks)) * kTicksPerSecond;
  } else {
    bool dst = InDaylight(*zone, ticks, true);
    // Bias is UTC minus local, hence the sign: -60 and -60 give an offset of +120 minutes.
    offset = -(zone->Bias + (dst ? zone->DaylightBias : zone->StandardBias)) * kTicksPerMinute;
  }
  // A moment early on 1601-01-01 can fall before the epoch once shifted west.
  if (ticks + offset < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = FromTicks(ticks + offset);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     LPSYSTEMTIME universal) {
  if (!local || !universal || !IsValid(*local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t ticks = TicksOf(*local);
  int64_t offset;  // local - UTC
  if (!zone) {
    tm t{};
    t.tm_year = local->wYear - 1900;
    t.tm_mon = local->wMonth - 1;
    t.tm_mday = local->wDay;
    t.tm_hour = local->wHour;
    t.tm_min = local->wMinute;
    t.tm_sec = local->wSecond;
    // Lets mktime work out whether daylight time applies at that local time.
    t.tm_isdst = -1;
    time_t utc = mktime(&t);
    // mktime yields whole seconds, so the milliseconds are left out of the offset and survive in
    // `ticks - offset`. For 12:00:00.250 at UTC+2 the offset is exactly two hours and the result
    // 10:00:00.250.
    int64_t local_whole = ticks - local->wMilliseconds * kTicksPerMs;
    offset = local_whole - (static_cast<int64_t>(kUnixEpochAsFileTime) + static_cast<int64_t>(utc) * kTicksPerSecond);
  } else {
    bool dst = InDaylight(*zone, ticks, false);
    offset = -(zone->Bias + (dst ? zone->DaylightBias : zone->StandardBias)) * kTicksPerMinute;
  }
  if (ticks - offset < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *universal = FromTicks(ticks - offset);
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  zyl::platform::RunSleepNotice();
  // Tested before the deadline is computed, otherwise INFINITE would be taken as a finite number
  // of milliseconds.
  if (milliseconds == INFINITE) {
    // Sleep(INFINITE) is a deliberate wait without end.
    for (;;) SleepUntil(MonotonicNowNs() + 3600ll * 1000000000);
  }
  // The deadline is taken after RunSleepNotice, so time spent there does not shorten the sleep.
  // The product needs 64 bits from 4295 ms upward.
  SleepUntil(MonotonicNowNs() + static_cast<int64_t>(milliseconds) * 1000000);
}

DWORD SleepEx(DWORD milliseconds, BOOL /*alertable*/) {
  Sleep(milliseconds);
  return 0;
}
