// Conversions between SYSTEMTIME, the C `tm` record and the OLE DATE, with
// millisecond precision, and the linear day count of a DATE.
//
// OLE DATE: days since 1899-12-30 00:00; for days before that date the
// fraction still counts the time forward from the start of the day. The
// functions keep no state and may run on any thread.
//
// Negative DATEs (before 1899-12-30) are rounded towards the time of day they
// encode: QvDateFromSt nudges them by 1e-10 away from zero and QvStFromDate
// takes the day from the integer part and the time from the magnitude of the
// fraction, so a value converted one way and back keeps its day and time.
#pragma once

#include <ctime>

#include "platform/base/types.h"

extern "C" {

// 1 and *date for a valid time; 0 (out untouched) for an invalid one. The day
// of week is ignored; milliseconds of 1000 or more are ignored.
int QvDateFromSt(const SYSTEMTIME* st, DATE* date);

// 1 and every field of *st (day of week included); 0 for a DATE outside
// -657434.0 to 2958465.0.
int QvStFromDate(DATE date, SYSTEMTIME* st);

// Turns a record filled with calendar numbers into the C convention in place:
// year - 1900, month - 1, day of week - 1, day of year - 1.
void QvTmConvertToStandardFormat(struct tm* t);

// Linear day count: non-negative values pass unchanged; a negative DATE x
// becomes 2*ceil(x) - x, and QvDateFromDouble inverts it with 2*floor(y) - y.
double QvDoubleFromDate(DATE date);
DATE QvDateFromDouble(double linear);

}  // extern "C"
