// Windows time: tick counts, performance counter, FILETIME/SYSTEMTIME,
// local time and time-zone conversion, Sleep.
//
// GetTickCount counts milliseconds of CLOCK_MONOTONIC (since boot, not
// counting suspend) and wraps at 2^32 like Windows' (after 49.7 days);
// compare ticks by unsigned subtraction. GetTickCount64 does not wrap.
// QueryPerformanceFrequency is 10 MHz; the counter is CLOCK_MONOTONIC in
// 100-ns units.
//
// Local time is the C library's zone (TZ, /etc/localtime). Passing a null
// zone to SystemTimeToTzSpecificLocalTime / TzSpecificLocalTimeToSystemTime
// uses that zone with its full history; an explicit TIME_ZONE_INFORMATION is
// evaluated by its Windows rules (bias, and "n-th weekday of month" or
// absolute transition dates). FileTimeToLocalFileTime and back use the bias
// in effect now, as Windows documents.
// GetTimeZoneInformation derives the rules of the current year from the C
// library's zone. Deliberate difference: the zone names are the C library's
// abbreviations (for example "CET"/"CEST"), not Windows' long names.
//
// SystemTimeToFileTime refuses (ERROR_INVALID_PARAMETER) years outside
// 1601..30827, months outside 1..12, days beyond the month, hours > 23,
// minutes > 59, seconds > 59 and milliseconds > 999; wDayOfWeek is ignored.
// FileTimeToSystemTime refuses times >= 0x8000000000000000.
// All functions are thread-safe.
#pragma once

#include "platform/base/types.h"

extern "C" {
DWORD GetTickCount();
ULONGLONG GetTickCount64();
}  // extern "C"
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

void GetSystemTimeAsFileTime(LPFILETIME time);
void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
BOOL FileTimeToSystemTime(const FILETIME* file_time, LPSYSTEMTIME system_time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, LPFILETIME file_time);
BOOL FileTimeToLocalFileTime(const FILETIME* file_time, LPFILETIME local_file_time);
BOOL LocalFileTimeToFileTime(const FILETIME* local_file_time, LPFILETIME file_time);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes; UTC = local time + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;
using PTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone);
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     LPSYSTEMTIME local);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     LPSYSTEMTIME universal);

extern "C" {
// Sleep(0) yields; Sleep(INFINITE) never returns. Interrupted sleeps resume.
void Sleep(DWORD milliseconds);
// Returns 0 after the interval. There are no APCs, so an alertable sleep is
// an ordinary one and never returns WAIT_IO_COMPLETION.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
}  // extern "C"

namespace zyl::platform {

// 100-ns intervals since 1601-01-01 as one number, and back.
inline ULONGLONG FileTimeToU64(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
inline FILETIME FileTimeFromU64(ULONGLONG v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
// FILETIME value of the Unix epoch (1970-01-01 00:00 UTC).
inline constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

// Nanoseconds of CLOCK_MONOTONIC: the clock of GetTickCount and of every
// timeout.
int64_t MonotonicNowNs();

}  // namespace zyl::platform
