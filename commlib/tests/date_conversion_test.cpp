#include <gtest/gtest.h>

#include <cmath>

#include "commlib/date_conversion.h"

namespace {

SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

int FromSt(SYSTEMTIME st, DATE* d) { return QvDateFromSt(&st, d); }

bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
         a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

TEST(DateFromStTest, EdgeValues) {
  DATE d = -1;
  ASSERT_EQ(FromSt(St(1899, 12, 30), &d), 1);
  EXPECT_EQ(d, 1e-10);
  ASSERT_EQ(FromSt(St(2000, 1, 1, 12), &d), 1);
  EXPECT_NEAR(d, 36526.5000000001, 1e-11);
  EXPECT_GT(d, 36526.5);
  ASSERT_EQ(FromSt(St(2000, 2, 29, 23, 59, 59, 999), &d), 1);
}

TEST(DateFromStTest, InvalidTimesLeaveOutputUntouched) {
  SYSTEMTIME bad[] = {St(2001, 2, 29), St(10000, 1, 1), St(2000, 0, 1), St(2000, 13, 1),
                      St(2000, 4, 31), St(2000, 1, 0), St(2000, 1, 1, 24), St(2000, 1, 1, 0, 60),
                      St(2000, 1, 1, 0, 0, 60), St(1900, 2, 29)};
  for (auto& st : bad) {
    DATE d = 42.0;
    EXPECT_EQ(QvDateFromSt(&st, &d), 0) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(d, 42.0);
  }
  DATE d = 0;
  EXPECT_EQ(FromSt(St(2000, 1, 1, 0, 0, 0, 1500), &d), 1) << "milliseconds above 999 are ignored";
}

TEST(StFromDateTest, EdgeValues) {
  SYSTEMTIME st{};
  ASSERT_EQ(QvStFromDate(36526.5, &st), 1);
  EXPECT_TRUE(SameTime(st, St(2000, 1, 1, 12)));
  EXPECT_EQ(st.wDayOfWeek, 6);
  ASSERT_EQ(QvStFromDate(0.0, &st), 1);
  EXPECT_TRUE(SameTime(st, St(1899, 12, 30)));
  ASSERT_EQ(QvStFromDate(2958465.0, &st), 1);
  EXPECT_TRUE(SameTime(st, St(9999, 12, 31)));
  EXPECT_EQ(QvStFromDate(2958465.5, &st), 0);
  EXPECT_EQ(QvStFromDate(-657434.5, &st), 0);
  EXPECT_EQ(QvStFromDate(-657435.0, &st), 0);
  ASSERT_EQ(QvStFromDate(-1.25, &st), 1);
  EXPECT_TRUE(SameTime(st, St(1899, 12, 29, 6)));
}

TEST(DateRoundTripTest, MillisecondsSurviveAcrossTheCalendar) {
  SYSTEMTIME cases[] = {St(1899, 12, 30, 0, 0, 0, 1), St(1899, 12, 31, 23, 59, 59, 999),
                        St(1900, 2, 28, 12, 0, 0, 500), St(1900, 3, 1), St(1999, 12, 31, 23, 59, 59, 999),
                        St(2000, 2, 29, 23, 59, 59, 999), St(2000, 3, 1, 0, 0, 0, 1), St(2024, 7, 15, 8, 30, 15, 123),
                        St(2100, 2, 28, 1, 2, 3, 4), St(9999, 12, 31), St(1899, 12, 29, 6),
                        St(1800, 1, 1, 13, 14, 15, 16), St(100, 1, 1), St(100, 3, 1, 23, 0, 0, 7)};
  for (auto& in : cases) {
    DATE d;
    ASSERT_EQ(QvDateFromSt(&in, &d), 1);
    SYSTEMTIME out{};
    ASSERT_EQ(QvStFromDate(d, &out), 1) << d;
    EXPECT_TRUE(SameTime(in, out)) << in.wYear << "-" << in.wMonth << "-" << in.wDay << " " << in.wHour << ":"
                                   << in.wMinute << ":" << in.wSecond << "." << in.wMilliseconds << " came back as "
                                   << out.wYear << "-" << out.wMonth << "-" << out.wDay << " " << out.wHour << ":"
                                   << out.wMinute << ":" << out.wSecond << "." << out.wMilliseconds;
  }
}

TEST(DateRoundTripTest, DayOfWeekFollowsTheCalendar) {
  // 2026-12-16 is a Wednesday; 1899-12-30 a Saturday.
  SYSTEMTIME st{};
  DATE d;
  ASSERT_EQ(FromSt(St(2026, 12, 16), &d), 1);
  ASSERT_EQ(QvStFromDate(d, &st), 1);
  EXPECT_EQ(st.wDayOfWeek, 3);
  ASSERT_EQ(QvStFromDate(0.0, &st), 1);
  EXPECT_EQ(st.wDayOfWeek, 6);
}

TEST(LinearDateTest, NegativeValuesMirrorTheFraction) {
  EXPECT_DOUBLE_EQ(QvDoubleFromDate(-1.25), -0.75);
  EXPECT_DOUBLE_EQ(QvDateFromDouble(-0.75), -1.25);
  EXPECT_DOUBLE_EQ(QvDoubleFromDate(2.5), 2.5);
  EXPECT_DOUBLE_EQ(QvDateFromDouble(2.5), 2.5);
  for (double x : {-1.5, -3.75, -100.125}) EXPECT_DOUBLE_EQ(QvDateFromDouble(QvDoubleFromDate(x)), x);
}

TEST(TmConversionTest, ShiftsToTheCConvention) {
  struct tm t {};
  t.tm_year = 2024;
  t.tm_mon = 7;
  t.tm_mday = 15;
  t.tm_wday = 2;
  t.tm_yday = 197;
  QvTmConvertToStandardFormat(&t);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 6);
  EXPECT_EQ(t.tm_mday, 15);
  EXPECT_EQ(t.tm_wday, 1);
  EXPECT_EQ(t.tm_yday, 196);
}

}  // namespace
