#include "commlib/date_conversion.h"

#include <cmath>

#include "platform/base/civil_date.h"

namespace {

constexpr int kDaysBeforeMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr long kDayOffset = 693959;  // absolute day number of 1899-12-30
constexpr double kHalfMillisecond = 5.787037037037037e-9;

}  // namespace

extern "C" int QvDateFromSt(const SYSTEMTIME* st, DATE* date) {
  if (!st || !date) return 0;
  long year = st->wYear;
  int month = st->wMonth;
  if (year > 9999 || month == 0 || month > 12) return 0;
  if (st->wDay < 1 || st->wDay > zyl::platform::DaysInMonth(year, static_cast<unsigned>(month))) return 0;
  if (st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59) return 0;

  long day = year * 365 + year / 4 - year / 100 + year / 400 + kDaysBeforeMonth[month - 1] + st->wDay;
  if (zyl::platform::IsLeapYear(year) && month <= 2) day -= 1;
  day -= kDayOffset;

  double time = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
  if (st->wMilliseconds >= 1 && st->wMilliseconds <= 999) time += st->wMilliseconds / 8.64e7;

  double result = day >= 0 ? day + time : day - time;
  double stored_fraction = result - static_cast<double>(day);
  if (day >= 0) {
    if (time - stored_fraction >= 0) result += 1e-10;
  } else {
    // Before 1899-12-30 the time runs away from zero; nudge the same way.
    if (time + stored_fraction >= 0) result -= 1e-10;
  }
  *date = result;
  return 1;
}

extern "C" int QvStFromDate(DATE date, SYSTEMTIME* st) {
  // The lower bound allows the 1e-10 nudge that QvDateFromSt gives 0100-01-01.
  if (!st || std::isnan(date) || date > 2958465.0 || date < -657434.0 - 1e-9) return 0;

  long day_count;
  double ms_of_day_f;
  double seconds_f;
  if (date >= 0) {
    double sum = date + kHalfMillisecond;
    day_count = static_cast<long>(std::trunc(sum));
    ms_of_day_f = (sum - std::floor(sum)) * 8.64e7;
    seconds_f = (std::fabs(sum) - std::floor(std::fabs(sum))) * 86400.0;
  } else {
    double whole = std::trunc(date);
    double time = std::fabs(date - whole) + kHalfMillisecond;
    day_count = static_cast<long>(whole);
    if (time >= 1.0) {
      time -= 1.0;
      day_count += 1;
    }
    ms_of_day_f = time * 8.64e7;
    seconds_f = time * 86400.0;
  }
  long ms_of_day = static_cast<long>(ms_of_day_f);
  long seconds = static_cast<long>(seconds_f);
  long absolute = day_count + kDayOffset;

  st->wDayOfWeek = static_cast<WORD>((absolute - 1) % 7);

  long blocks400 = absolute / 146097;
  long rest = absolute % 146097;
  long century = (rest - 1) / 36524;
  long blocks4;
  long day_in_block;
  bool has_leap = true;
  if (century != 0) {
    rest = (rest - 1) % 36524;
    blocks4 = (rest + 1) / 1461;
    if (blocks4 != 0) {
      day_in_block = (rest + 1) % 1461;
    } else {
      has_leap = false;
      day_in_block = rest;
    }
  } else {
    blocks4 = rest / 1461;
    day_in_block = rest % 1461;
  }
  long year_in_block;
  long day;
  if (has_leap) {
    year_in_block = (day_in_block - 1) / 365;
    day = year_in_block != 0 ? (day_in_block - 1) % 365 : day_in_block;
  } else {
    year_in_block = day_in_block / 365;
    day = day_in_block % 365;
  }
  long year = blocks400 * 400 + century * 100 + blocks4 * 4 + year_in_block;

  int month;
  int mday;
  if (has_leap && year_in_block == 0 && day == 59) {
    month = 2;
    mday = 29;
  } else {
    if (has_leap && year_in_block == 0 && day >= 60) --day;
    long day_of_year = day + 1;
    month = static_cast<int>(day_of_year / 32) + 1;
    while (month < 12 && day_of_year > kDaysBeforeMonth[month]) ++month;
    mday = static_cast<int>(day_of_year - kDaysBeforeMonth[month - 1]);
  }
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(mday);

  if (seconds == 0 && ms_of_day == 0) {
    st->wHour = st->wMinute = st->wSecond = st->wMilliseconds = 0;
  } else {
    st->wMilliseconds = static_cast<WORD>(ms_of_day % 1000);
    st->wSecond = static_cast<WORD>(seconds % 60);
    st->wMinute = static_cast<WORD>((seconds / 60) % 60);
    st->wHour = static_cast<WORD>(seconds / 3600);
  }
  return 1;
}

extern "C" void QvTmConvertToStandardFormat(struct tm* t) {
  if (!t) return;
  t->tm_year -= 1900;
  t->tm_mon -= 1;
  t->tm_wday -= 1;
  t->tm_yday -= 1;
}

extern "C" double QvDoubleFromDate(DATE date) {
  if (date >= 0) return date;
  return 2 * std::ceil(date) - date;
}

extern "C" DATE QvDateFromDouble(double linear) {
  if (linear >= 0) return linear;
  return 2 * std::floor(linear) - linear;
}
