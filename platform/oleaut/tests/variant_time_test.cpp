/*
 * Checks the conversions between SYSTEMTIME, the floating-point DATE and text. Table rows are
 * converted in both directions, and further tests cover invalid input, rounding, range limits and
 * a sweep through the valid years. A DATE counts days from 1899-12-30: its whole part selects the
 * day, and the size of its fraction gives the time, counted forward even for negative numbers.
 */
#include "platform/oleaut/variant_time.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

// Does no checking, so it can build invalid dates too. wDayOfWeek stays zero even where the table
// lists another day, so a conversion that insisted on a matching weekday would fail those rows.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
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

struct DateCase {
  const char* name;
  SYSTEMTIME st;
  // In -1.25 the whole part -1 is 1899-12-29 and the fraction 0.25 is 06:00 on that day, not six
  // hours before it.
  double date;
  // Runs from 0 for Sunday to 6 for Saturday.
  WORD dayOfWeek;
};

// In the row no_1900_leap_day, 1 January 1900 is day 2, January adds 31 and February 28, which
// gives 61. A leap day, as in 1600, would make it 62.
const DateCase kDates[] = {
    {"epoch", St(1899, 12, 30), 0.0, 6},
    {"day_after_epoch", St(1899, 12, 31), 1.0, 0},
    {"noon_2000", St(2000, 1, 1, 12), 36526.5, 6},
    {"no_1900_leap_day", St(1900, 3, 1), 61.0, 4},
    {"day_before_epoch", St(1899, 12, 29), -1.0, 5},
    {"before_epoch_time_counts_forward", St(1899, 12, 29, 6), -1.25, 5},
    {"before_epoch_evening", St(1899, 12, 29, 18), -1.75, 5},
    {"nineteenth_century", St(1800, 1, 1, 12), -36522.5, 3},
    {"gregorian_leap_1600", St(1600, 2, 29), -109512.0, 2},
    {"first_valid_day", St(100, 1, 1), -657434.0, 5},
    {"last_valid_day", St(9999, 12, 31), 2958465.0, 5},
    {"last_valid_second", St(9999, 12, 31, 23, 59, 59), 2958465.0 + 86399.0 / 86400.0, 5},
};

class DateTableTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateTableTest, SystemTimeToDateAndBack) {
  const DateCase& c = GetParam();
  SYSTEMTIME st = c.st;
  double date = 1234.0;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
  EXPECT_DOUBLE_EQ(date, c.date);
  SYSTEMTIME back{};
  // Starts from the table's date, not the one just computed, so an error in one direction cannot
  // cancel an error in the other.
  ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
  EXPECT_EQ(back.wYear, c.st.wYear);
  EXPECT_EQ(back.wMonth, c.st.wMonth);
  EXPECT_EQ(back.wDay, c.st.wDay);
  EXPECT_EQ(back.wHour, c.st.wHour);
  EXPECT_EQ(back.wMinute, c.st.wMinute);
  EXPECT_EQ(back.wSecond, c.st.wSecond);
  EXPECT_EQ(back.wMilliseconds, 0);
  EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
}

INSTANTIATE_TEST_SUITE_P(Dates, DateTableTest, ::testing::ValuesIn(kDates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VariantTimeTest, InvalidSystemTimesAreRejected) {
  const SYSTEMTIME bad[] = {St(2001, 2, 29),    St(1900, 2, 29),       St(2000, 13, 1),
                            St(2000, 0, 1),     St(2000, 1, 0),        St(2000, 4, 31),
                            St(2000, 1, 1, 24), St(2000, 1, 1, 0, 60), St(2000, 1, 1, 0, 0, 60),
                            St(99, 12, 31),     St(10000, 1, 1)};
  for (SYSTEMTIME st : bad) {
    // A marker value that a rejected time must leave unchanged.
    double date = 42.0;
    EXPECT_FALSE(SystemTimeToVariantTime(&st, &date))
        << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(date, 42.0);
  }
  SYSTEMTIME leap = St(2000, 2, 29, 23, 59, 59);
  double date;
  EXPECT_TRUE(SystemTimeToVariantTime(&leap, &date));
}

TEST(VariantTimeTest, MillisecondsAreIgnoredAndTimesRoundToTheSecond) {
  // Milliseconds are cut off in this direction, so even 999 of them do not reach the next second.
  SYSTEMTIME st = St(2000, 1, 1, 12, 0, 0, 999);
  double date;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
  EXPECT_EQ(date, 36526.5);

  // The way back rounds to the nearest second and carries upwards: 59.6 seconds after noon becomes
  // 12:01:00, and 0.2 seconds before midnight becomes the next day.
  struct {
    double date;
    WORD day, hour, minute, second;
  } rounding[] = {
      {36526.5 + 0.4 / 86400, 1, 12, 0, 0},
      {36526.5 + 0.6 / 86400, 1, 12, 0, 1},
      {36526.5 + 59.6 / 86400, 1, 12, 1, 0},
      {36527.0 - 0.2 / 86400, 2, 0, 0, 0},  // rounds over midnight
  };
  for (const auto& r : rounding) {
    SYSTEMTIME out{};
    ASSERT_TRUE(VariantTimeToSystemTime(r.date, &out));
    EXPECT_EQ(out.wDay, r.day);
    EXPECT_EQ(out.wHour, r.hour);
    EXPECT_EQ(out.wMinute, r.minute);
    EXPECT_EQ(out.wSecond, r.second);
    EXPECT_EQ(out.wMilliseconds, 0);
  }
}

TEST(VariantTimeTest, NegativeDatesRoundForwardInTheirDay) {
  SYSTEMTIME out{};
  // Just before midnight at the end of 1899-12-29 rounds to 1899-12-30.
  ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - (86399.8 / 86400), &out));
  // The input is about -1.9999977. Rounding moves on to day 0, the next calendar day, and not to
  // -2, which is 1899-12-28.
  EXPECT_EQ(out.wYear, 1899);
  EXPECT_EQ(out.wMonth, 12);
  EXPECT_EQ(out.wDay, 30);
  EXPECT_EQ(out.wHour, 0);
  EXPECT_EQ(out.wSecond, 0);
  // -0.25 and 0.25 are both 1899-12-30 06:00.
  ASSERT_TRUE(VariantTimeToSystemTime(-0.25, &out));
  EXPECT_EQ(out.wDay, 30);
  EXPECT_EQ(out.wHour, 6);
  // Seconds of a negative date.
  ASSERT_TRUE(VariantTimeToSystemTime(-2.0 - (3661.0 / 86400), &out));
  // Day -2 is 1899-12-28, and 3661 seconds forward from its midnight is 01:01:01.
  EXPECT_EQ(out.wDay, 28);
  EXPECT_EQ(out.wHour, 1);
  EXPECT_EQ(out.wMinute, 1);
  EXPECT_EQ(out.wSecond, 1);
}

TEST(VariantTimeTest, RangeEdges) {
  SYSTEMTIME out{};
  EXPECT_TRUE(VariantTimeToSystemTime(-657434.0, &out));
  // By the forward rule this would be 8.64 seconds into the first valid day, but the limit applies
  // to the number itself.
  EXPECT_FALSE(VariantTimeToSystemTime(-657434.0001, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
  // 23:59:59.9 on the last day would round into year 10000.
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0 - 0.1 / 86400, &out));
  EXPECT_FALSE(VariantTimeToSystemTime(0.0, nullptr));
}

TEST(VariantTimeTest, RoundTripAcrossTheWholeRange) {
  // 97 shares no factor with 24 or 60, so hour and minute change from one tested year to the next.
  for (int y = 100; y <= 9999; y += 97) {
    for (WORD mo : {1, 2, 7, 12}) {
      SYSTEMTIME st =
          St(static_cast<WORD>(y), mo, mo == 2 ? 28 : 31 - (mo == 12 ? 0 : 0),
             static_cast<WORD>(y % 24), static_cast<WORD>(y % 60), static_cast<WORD>((y / 7) % 60));
      if (mo == 7) st.wDay = 15;
      double date;
      ASSERT_TRUE(SystemTimeToVariantTime(&st, &date)) << y << "-" << mo;
      SYSTEMTIME back{};
      ASSERT_TRUE(VariantTimeToSystemTime(date, &back)) << date;
      EXPECT_EQ(back.wYear, st.wYear);
      EXPECT_EQ(back.wMonth, st.wMonth);
      EXPECT_EQ(back.wDay, st.wDay);
      EXPECT_EQ(back.wHour, st.wHour);
      EXPECT_EQ(back.wMinute, st.wMinute);
      // Near the year 9999 neighbouring doubles are about 40 microseconds apart, so whole seconds
      // survive the trip.
      EXPECT_EQ(back.wSecond, st.wSecond) << y << "-" << mo;
    }
  }
}

TEST(VariantTimeTest, TextRoundTrip) {
  for (double date :
       {0.0, 0.5, 1.0, 36526.5, -1.25, -657434.0, 2958465.0 + 86399.0 / 86400.0, 45000.123456}) {
    BSTR text = nullptr;
    ASSERT_EQ(VarBstrFromDate(date, 0, 0, &text), S_OK);
    DATE back = -99;
    ASSERT_EQ(VarDateFromStr(text, 0, 0, &back), S_OK)
        << std::string(text, text + SysStringLen(text));
    // The text holds whole seconds, so up to half a second is lost: 45000.123456 lies 10666.5984
    // seconds into its day and comes back as 10667.
    EXPECT_NEAR(back, date, 0.5 / 86400 + 1e-9) << date;
    SysFreeString(text);
  }
}

TEST(VariantTimeTest, TextParts) {
  BSTR text = nullptr;
  ASSERT_EQ(VarBstrFromDate(36526.75, 0, VAR_DATEVALUEONLY, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"01/01/2000");
  SysFreeString(text);
  ASSERT_EQ(VarBstrFromDate(36526.75, 0, VAR_TIMEVALUEONLY, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"18:00:00");
  SysFreeString(text);
  EXPECT_EQ(VarBstrFromDate(3e6, 0, 0, &text), E_INVALIDARG);
  DATE d;
  // Well-formed text is not enough: the day must exist, minutes end at 59, and hour 13 cannot take
  // PM.
  EXPECT_EQ(VarDateFromStr(u"2000-02-30", 0, 0, &d), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VarDateFromStr(u"12:61", 0, 0, &d), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VarDateFromStr(u"13:00 PM", 0, 0, &d), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VarDateFromStr(u"", 0, 0, &d), DISP_E_TYPEMISMATCH);
  // Spaces around the text are ignored, while the one inside separates date and time.
  ASSERT_EQ(VarDateFromStr(u" 2000-01-01 06:00:30 ", 0, 0, &d), S_OK);
  EXPECT_DOUBLE_EQ(d, 36526.0 + (6 * 3600 + 30) / 86400.0);
}

}  // namespace
