// DATE: the OLE Automation date, and its conversions to SYSTEMTIME and text.
//
// A DATE counts days since 1899-12-30 00:00 as a double; the fraction is the
// time of day. For days before 1899-12-30 the integer part is negative and
// the fraction still counts the time forward from the start of that day:
// -1.25 is 1899-12-29 06:00, so -0.25 and 0.25 are the same instant. Valid
// dates run from 0100-01-01 (-657434.0) to 9999-12-31 23:59:59.
//
// Resolution is one second:
// SystemTimeToVariantTime ignores wMilliseconds and VariantTimeToSystemTime
// rounds to the nearest second (wMilliseconds is 0).
//
// Date text uses the invariant form whatever the LCID: "MM/dd/yyyy",
// "HH:mm:ss" (24-hour), or both separated by a space. Parsing accepts that
// form, ISO "yyyy-MM-dd[Thh:mm[:ss]]", and 12-hour times with AM/PM.
// Differences from Windows: no locale-specific month names or orders, no
// two-digit years; out-of-range SYSTEMTIME fields are rejected, not rolled
// over. All functions are stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

#define VAR_TIMEVALUEONLY 0x00000001u
#define VAR_DATEVALUEONLY 0x00000002u
#define VAR_VALIDDATE 0x00000004u
#define VAR_CALENDAR_HIJRI 0x00000008u
#define VAR_LOCALBOOL 0x00000010u
#define VAR_FORMAT_NOSUBSTITUTE 0x00000020u
#define VAR_FOURDIGITYEARS 0x00000040u

// TRUE on success; FALSE for a time outside the valid range or with fields
// out of range (month, day of the month, hour, minute, second).
INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime);
// TRUE on success, with every field including wDayOfWeek; FALSE outside the
// valid range.
INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime);

// DISP_E_TYPEMISMATCH for text that is no valid date within the range.
HRESULT VarDateFromStr(const OLECHAR* strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut);
// VAR_TIMEVALUEONLY / VAR_DATEVALUEONLY select the parts written;
// E_INVALIDARG for a DATE outside the range.
HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut);

namespace zyl::platform {
// -657434.0 (0100-01-01) <= date < 2958466.0 (the day after 9999-12-31).
bool IsDateInRange(double date);
// The text of a DATE as VarBstrFromDate writes it.
bool FormatDate(DATE date, ULONG flags, std::u16string* out);
bool ParseDate(std::u16string_view text, DATE* out);
}  // namespace zyl::platform
