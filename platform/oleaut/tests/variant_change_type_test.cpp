/*
 * Checks VariantChangeType and the typed Var helpers for results, error codes and ownership. Most
 * conversions are rows of one table: a row builds its source, a parameterized test converts it,
 * and Describe() turns the result into text that carries type and value, so one string comparison
 * checks both. Separate tests take what a row cannot express: conversion in place, sources by
 * reference, arrays, and COM objects whose reference counts are watched.
 */
#include "platform/oleaut/variant_change_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/tests/counting_object.h"

namespace {

using zyl::platform::testing::CountingObject;

// A readable form of a VARIANT's type and value: "I4:42", "BSTR:abc", ...
std::string Describe(const VARIANT& v) {
  char buf[96];
  switch (v.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I1:
      return "I1:" + std::to_string(v.cVal);
    case VT_UI1:
      return "UI1:" + std::to_string(v.bVal);
    case VT_I2:
      return "I2:" + std::to_string(v.iVal);
    case VT_UI2:
      return "UI2:" + std::to_string(v.uiVal);
    case VT_I4:
      return "I4:" + std::to_string(v.lVal);
    case VT_UI4:
      return "UI4:" + std::to_string(v.ulVal);
    case VT_INT:
      return "INT:" + std::to_string(v.intVal);
    case VT_UINT:
      return "UINT:" + std::to_string(v.uintVal);
    case VT_I8:
      return "I8:" + std::to_string(v.llVal);
    case VT_UI8:
      return "UI8:" + std::to_string(v.ullVal);
    case VT_BOOL:
      return "BOOL:" + std::to_string(v.boolVal);
    case VT_R4:
      // Nine significant digits tell any two floats apart and seventeen any two doubles, so the
      // text hides no difference. This is why the table expects 0.1 as R8:0.10000000000000001.
      std::snprintf(buf, sizeof buf, "R4:%.9g", v.fltVal);
      return buf;
    case VT_R8:
      std::snprintf(buf, sizeof buf, "R8:%.17g", v.dblVal);
      return buf;
    case VT_DATE:
      std::snprintf(buf, sizeof buf, "DATE:%.17g", v.date);
      return buf;
    case VT_CY:
      // Prints the raw integer in ten-thousandths, so an amount of 1.5 reads CY:15000.
      return "CY:" + std::to_string(v.cyVal.int64);
    case VT_DECIMAL: {
      // The mantissa has 96 bits, with Hi32 above Lo64. No std::to_string overload takes a 128-bit
      // integer, so the loop peels off decimal digits, lowest first.
      unsigned __int128 m = (static_cast<unsigned __int128>(v.decVal.Hi32) << 64) | v.decVal.Lo64;
      std::string digits;
      // Testing after the body gives a zero mantissa its single digit 0 instead of an empty
      // string.
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
      } while (m);
      // The scale is printed as stored, so equal numbers with different scales stay distinct: 1.5
      // can be 15000e-4 or 15e-1.
      return std::string("DEC:") + (v.decVal.sign ? "-" : "") + digits + "e-" +
             std::to_string(v.decVal.scale);
    }
    case VT_BSTR:
      // The length comes from the BSTR itself, not from a terminator, so embedded NULs are kept. A
      // null BSTR reads the same as an empty one.
      return "BSTR:" + zyl::platform::Utf16ToUtf8Lossy(std::u16string_view(
                           v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal)));
    default:
      // A type without a case above, such as VT_ERROR, shows only its tag; its value is not
      // compared.
      return "vt" + std::to_string(v.vt);
  }
}

// Sets the tag and the one union member that belongs to it; if the two did not match, a conversion
// would read the wrong member. The scalar builders below follow the same pattern.
VARIANT I4(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}
VARIANT I8(LONGLONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I8;
  v.llVal = x;
  return v;
}
VARIANT UI8(ULONGLONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI8;
  v.ullVal = x;
  return v;
}
// Source for the rounding rows. A tie goes to the even neighbour, and the range is checked on the
// rounded value: 32767.5 becomes 32768 and overflows VT_I2, while 32766.5 becomes 32766 and fits.
VARIANT R8(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}
// The table expects 0.1f to become the text 0.1, so a float needs its own precision; widened to
// double and printed with fifteen digits it would read 0.100000001490116.
VARIANT R4(float x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R4;
  v.fltVal = x;
  return v;
}
// Days since 1899-12-30 with the time of day as the fraction, so 36526.5 is noon on 2000-01-01.
VARIANT Date(double x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = x;
  return v;
}
VARIANT Cy(LONGLONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_CY;
  v.cyVal.int64 = x;
  return v;
}
// VARIANT_TRUE is -1, not 1. Hence the table expects true to become -1 in VT_I4 and 255, its low
// byte, in VT_UI1, where a -1 rounded from VT_R8 overflows.
VARIANT Bool(bool x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
VARIANT Empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}
// Unlike an empty variant, which converts to zero, false or an empty string, null has no default:
// the table expects a type mismatch for VT_I4 and VT_BSTR.
VARIANT Null() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}
VARIANT Error(SCODE e) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = e;
  return v;
}
// The returned variant owns a new BSTR, so its receiver must call VariantClear. Text is rounded
// from its exact digits, not by way of a double: the str_above_half row must give 3, though the
// nearest double is exactly 2.5.
VARIANT Str(const char16_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}
// Builds mant divided by ten to the power scale, so Dec(25, 1, false) is 2.5. The sign is a
// separate flag and mant the magnitude.
VARIANT Dec(ULONGLONG mant, BYTE scale, bool neg) {
  VARIANT v;
  // The DECIMAL overlays the variant, including bytes in front of the usual value field. Only Lo64
  // is passed in, so this zeroing is what makes Hi32 zero.
  std::memset(&v, 0, sizeof v);
  v.decVal.Lo64 = mant;
  v.decVal.scale = scale;
  v.decVal.sign = neg ? DECIMAL_NEG : 0;
  v.vt = VT_DECIMAL;
  return v;
}

// One row of the matrix. hr and expect go together: a row with S_OK gives the expected text, a
// failing row gives nullptr, which makes the test check that the destination was kept.
struct ChangeCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique and made of letters,
  // digits and underscores.
  const char* name;
  // A factory rather than a ready VARIANT, so a BSTR is allocated and cleared within one test run
  // and the static table owns none.
  std::function<VARIANT()> make;
  VARTYPE to;
  USHORT flags;
  HRESULT hr;
  const char* expect;  // Describe() of the result on success
};

// Some limits interact. A DECIMAL holds 96 bits and at most 28 decimals, so
// 79228162514264337593543950335 fits and one more overflows, but surplus fraction digits are
// rounded away: the 29 decimals of 0.12345678901234567890123456785 drop to 28, and the tie goes to
// the even digit 8. Doubles reach text and DECIMAL through 15 significant digits, so 1/3 gives
// 333333333333333e-15. A number too large reports overflow, unreadable text a type mismatch, and
// text too small for a double becomes zero.
const ChangeCase kCases[] = {
    // Floating to integer: banker's rounding, then the range.
    {"r8_2_5_to_i4", [] { return R8(2.5); }, VT_I4, 0, S_OK, "I4:2"},
    {"r8_3_5_to_i4", [] { return R8(3.5); }, VT_I4, 0, S_OK, "I4:4"},
    {"r8_m2_5_to_i4", [] { return R8(-2.5); }, VT_I4, 0, S_OK, "I4:-2"},
    {"r8_m3_5_to_i4", [] { return R8(-3.5); }, VT_I4, 0, S_OK, "I4:-4"},
    {"r8_2_49_to_i4", [] { return R8(2.49); }, VT_I4, 0, S_OK, "I4:2"},
    {"r8_big_to_i4", [] { return R8(1e10); }, VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"r8_i2_edge_rounds_over", [] { return R8(32767.5); }, VT_I2, 0, DISP_E_OVERFLOW, nullptr},
    {"r8_i2_edge_rounds_down", [] { return R8(32766.5); }, VT_I2, 0, S_OK, "I2:32766"},
    {"r8_small_negative_to_ui1", [] { return R8(-0.4); }, VT_UI1, 0, S_OK, "UI1:0"},
    {"r8_negative_to_ui1", [] { return R8(-0.6); }, VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
    {"r8_nan_to_i4", [] { return R8(std::nan("")); }, VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"r8_to_r4_overflow", [] { return R8(1e39); }, VT_R4, 0, DISP_E_OVERFLOW, nullptr},
    {"r4_to_r8", [] { return R4(0.5f); }, VT_R8, 0, S_OK, "R8:0.5"},
    {"date_to_i4_rounds", [] { return Date(36526.5); }, VT_I4, 0, S_OK, "I4:36526"},
    // Integer ranges.
    {"i4_256_to_ui1", [] { return I4(256); }, VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
    {"i4_255_to_ui1", [] { return I4(255); }, VT_UI1, 0, S_OK, "UI1:255"},
    {"i4_m1_to_ui4", [] { return I4(-1); }, VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
    {"i4_m128_to_i1", [] { return I4(-128); }, VT_I1, 0, S_OK, "I1:-128"},
    {"i4_to_uint", [] { return I4(7); }, VT_UINT, 0, S_OK, "UINT:7"},
    {"ui8_max_to_i8", [] { return UI8(~0ull); }, VT_I8, 0, DISP_E_OVERFLOW, nullptr},
    {"i8_m1_to_ui8", [] { return I8(-1); }, VT_UI8, 0, DISP_E_OVERFLOW, nullptr},
    {"i8_max_to_r8", [] { return I8(INT64_MAX); }, VT_R8, 0, S_OK, "R8:9.2233720368547758e+18"},
    // Text to numbers (invariant locale).
    {"str_spaces", [] { return Str(u"  42  "); }, VT_I4, 0, S_OK, "I4:42"},
    {"str_sign", [] { return Str(u"-17"); }, VT_I2, 0, S_OK, "I2:-17"},
    {"str_plus", [] { return Str(u"+17"); }, VT_I2, 0, S_OK, "I2:17"},
    {"str_hex", [] { return Str(u"&H1F"); }, VT_I4, 0, S_OK, "I4:31"},
    {"str_octal", [] { return Str(u"&o17"); }, VT_I4, 0, S_OK, "I4:15"},
    {"str_bad_hex", [] { return Str(u"&HG"); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_grouped", [] { return Str(u"1,000"); }, VT_I4, 0, S_OK, "I4:1000"},
    {"str_trailing_junk", [] { return Str(u"12abc"); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_empty", [] { return Str(u""); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_null_bstr", [] { VARIANT v = Str(u""); SysFreeString(v.bstrVal); v.bstrVal = nullptr; return v; }, VT_I4, 0,
     DISP_E_TYPEMISMATCH, nullptr},
    {"str_blank", [] { return Str(u"   "); }, VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_inner_space", [] { return Str(u"1 2"); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_half_even_down", [] { return Str(u"2.5"); }, VT_I4, 0, S_OK, "I4:2"},
    {"str_half_even_up", [] { return Str(u"3.5"); }, VT_I4, 0, S_OK, "I4:4"},
    {"str_above_half", [] { return Str(u"2.500000000000000000000000000000000000000000001"); }, VT_I4, 0, S_OK, "I4:3"},
    {"str_exponent", [] { return Str(u"1e3"); }, VT_I4, 0, S_OK, "I4:1000"},
    {"str_i4_overflow", [] { return Str(u"99999999999"); }, VT_I4, 0, DISP_E_OVERFLOW, nullptr},
    {"str_ui4_max", [] { return Str(u"4294967295"); }, VT_UI4, 0, S_OK, "UI4:4294967295"},
    {"str_i8_max", [] { return Str(u"9223372036854775807"); }, VT_I8, 0, S_OK, "I8:9223372036854775807"},
    {"str_i8_min", [] { return Str(u"-9223372036854775808"); }, VT_I8, 0, S_OK, "I8:-9223372036854775808"},
    {"str_ui8_max", [] { return Str(u"18446744073709551615"); }, VT_UI8, 0, S_OK, "UI8:18446744073709551615"},
    {"str_r8", [] { return Str(u"0.1"); }, VT_R8, 0, S_OK, "R8:0.10000000000000001"},
    {"str_r8_leading_point", [] { return Str(u".5"); }, VT_R8, 0, S_OK, "R8:0.5"},
    {"str_r8_overflow", [] { return Str(u"1e400"); }, VT_R8, 0, DISP_E_OVERFLOW, nullptr},
    {"str_r8_underflow_is_zero", [] { return Str(u"1e-400"); }, VT_R8, 0, S_OK, "R8:0"},
    {"str_r8_word", [] { return Str(u"abc"); }, VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_r4_overflow", [] { return Str(u"3.5e38"); }, VT_R4, 0, DISP_E_OVERFLOW, nullptr},
    // Booleans.
    {"bool_to_i4", [] { return Bool(true); }, VT_I4, 0, S_OK, "I4:-1"},
    {"bool_to_ui1", [] { return Bool(true); }, VT_UI1, 0, S_OK, "UI1:255"},
    {"bool_to_r8", [] { return Bool(true); }, VT_R8, 0, S_OK, "R8:-1"},
    {"bool_to_str", [] { return Bool(true); }, VT_BSTR, 0, S_OK, "BSTR:-1"},
    {"false_to_str", [] { return Bool(false); }, VT_BSTR, 0, S_OK, "BSTR:0"},
    {"bool_to_str_alpha", [] { return Bool(true); }, VT_BSTR, VARIANT_ALPHABOOL, S_OK, "BSTR:True"},
    {"false_to_str_local", [] { return Bool(false); }, VT_BSTR, VARIANT_LOCALBOOL, S_OK, "BSTR:False"},
    {"str_true", [] { return Str(u" true "); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"str_false", [] { return Str(u"FALSE"); }, VT_BOOL, 0, S_OK, "BOOL:0"},
    {"str_zero_to_bool", [] { return Str(u"0"); }, VT_BOOL, 0, S_OK, "BOOL:0"},
    {"str_fraction_to_bool", [] { return Str(u"0.25"); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"str_word_to_bool", [] { return Str(u"yes"); }, VT_BOOL, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"i4_to_bool", [] { return I4(5); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    {"r8_zero_to_bool", [] { return R8(0.0); }, VT_BOOL, 0, S_OK, "BOOL:0"},
    {"r8_fraction_to_bool", [] { return R8(0.25); }, VT_BOOL, 0, S_OK, "BOOL:-1"},
    // Numbers to text.
    {"i4_to_str", [] { return I4(-123); }, VT_BSTR, 0, S_OK, "BSTR:-123"},
    {"r8_to_str", [] { return R8(0.1); }, VT_BSTR, 0, S_OK, "BSTR:0.1"},
    {"r8_third_to_str", [] { return R8(1.0 / 3); }, VT_BSTR, 0, S_OK, "BSTR:0.333333333333333"},
    {"r8_big_to_str", [] { return R8(1e20); }, VT_BSTR, 0, S_OK, "BSTR:1E+20"},
    {"r8_negative_to_str", [] { return R8(-2.5); }, VT_BSTR, 0, S_OK, "BSTR:-2.5"},
    {"r4_to_str", [] { return R4(0.1f); }, VT_BSTR, 0, S_OK, "BSTR:0.1"},
    {"ui8_to_str", [] { return UI8(~0ull); }, VT_BSTR, 0, S_OK, "BSTR:18446744073709551615"},
    // Currency.
    {"r8_to_cy", [] { return R8(1.5); }, VT_CY, 0, S_OK, "CY:15000"},
    {"r8_to_cy_rounds", [] { return R8(1.23456); }, VT_CY, 0, S_OK, "CY:12346"},
    {"r8_to_cy_overflow", [] { return R8(1e15); }, VT_CY, 0, DISP_E_OVERFLOW, nullptr},
    {"cy_2_5_to_i4", [] { return Cy(25000); }, VT_I4, 0, S_OK, "I4:2"},
    {"cy_3_5_to_i4", [] { return Cy(35000); }, VT_I4, 0, S_OK, "I4:4"},
    {"cy_to_str", [] { return Cy(12345); }, VT_BSTR, 0, S_OK, "BSTR:1.2345"},
    {"cy_to_str_trims", [] { return Cy(-15000); }, VT_BSTR, 0, S_OK, "BSTR:-1.5"},
    {"cy_to_r8", [] { return Cy(15000); }, VT_R8, 0, S_OK, "R8:1.5"},
    {"str_to_cy_half_even_up", [] { return Str(u"1.23455"); }, VT_CY, 0, S_OK, "CY:12346"},
    {"str_to_cy_half_even_down", [] { return Str(u"1.23445"); }, VT_CY, 0, S_OK, "CY:12344"},
    {"i8_to_cy_overflow", [] { return I8(INT64_MAX / 1000); }, VT_CY, 0, DISP_E_OVERFLOW, nullptr},
    // Decimal.
    {"str_to_dec", [] { return Str(u"-123.450"); }, VT_DECIMAL, 0, S_OK, "DEC:-12345e-2"},
    {"str_to_dec_max", [] { return Str(u"79228162514264337593543950335"); }, VT_DECIMAL, 0, S_OK,
     "DEC:79228162514264337593543950335e-0"},
    {"str_to_dec_overflow", [] { return Str(u"79228162514264337593543950336"); }, VT_DECIMAL, 0, DISP_E_OVERFLOW,
     nullptr},
    {"str_to_dec_rounds_scale", [] { return Str(u"0.12345678901234567890123456785"); }, VT_DECIMAL, 0, S_OK,
     "DEC:1234567890123456789012345678e-28"},
    {"str_to_dec_max_mantissa_with_scale", [] { return Str(u"7.9228162514264337593543950335"); }, VT_DECIMAL, 0, S_OK,
     "DEC:79228162514264337593543950335e-28"},
    {"str_to_dec_too_precise", [] { return Str(u"79228162514264337593543950.3355"); }, VT_DECIMAL, 0, S_OK,
     "DEC:7922816251426433759354395034e-2"},
    {"r8_to_dec", [] { return R8(0.1); }, VT_DECIMAL, 0, S_OK, "DEC:1e-1"},
    {"r8_to_dec_15_digits", [] { return R8(1.0 / 3); }, VT_DECIMAL, 0, S_OK, "DEC:333333333333333e-15"},
    {"dec_2_5_to_i4", [] { return Dec(25, 1, false); }, VT_I4, 0, S_OK, "I4:2"},
    {"dec_m3_5_to_i4", [] { return Dec(35, 1, true); }, VT_I4, 0, S_OK, "I4:-4"},
    {"dec_to_str", [] { return Dec(150, 2, true); }, VT_BSTR, 0, S_OK, "BSTR:-1.5"},
    {"dec_to_r8", [] { return Dec(12345, 2, false); }, VT_R8, 0, S_OK, "R8:123.45"},
    {"dec_to_cy", [] { return Dec(123455, 5, false); }, VT_CY, 0, S_OK, "CY:12346"},
    {"i8_min_to_dec", [] { return I8(INT64_MIN); }, VT_DECIMAL, 0, S_OK, "DEC:-9223372036854775808e-0"},
    {"bool_to_dec", [] { return Bool(true); }, VT_DECIMAL, 0, S_OK, "DEC:-1e-0"},
    {"cy_to_dec", [] { return Cy(15000); }, VT_DECIMAL, 0, S_OK, "DEC:15000e-4"},
    // Dates.
    {"r8_to_date", [] { return R8(36526.5); }, VT_DATE, 0, S_OK, "DATE:36526.5"},
    {"r8_to_date_overflow", [] { return R8(3e6); }, VT_DATE, 0, DISP_E_OVERFLOW, nullptr},
    {"r8_to_date_underflow", [] { return R8(-657435); }, VT_DATE, 0, DISP_E_OVERFLOW, nullptr},
    {"date_to_str", [] { return Date(36526.5); }, VT_BSTR, 0, S_OK, "BSTR:01/01/2000 12:00:00"},
    {"date_day_to_str", [] { return Date(36526); }, VT_BSTR, 0, S_OK, "BSTR:01/01/2000"},
    {"date_time_to_str", [] { return Date(0.75); }, VT_BSTR, 0, S_OK, "BSTR:18:00:00"},
    {"date_negative_to_str", [] { return Date(-1.25); }, VT_BSTR, 0, S_OK, "BSTR:12/29/1899 06:00:00"},
    {"str_iso_to_date", [] { return Str(u"2000-01-01T12:00:00"); }, VT_DATE, 0, S_OK, "DATE:36526.5"},
    {"str_us_to_date", [] { return Str(u"1/1/2000 12:00 PM"); }, VT_DATE, 0, S_OK, "DATE:36526.5"},
    {"str_midnight_am", [] { return Str(u"1/1/2000 12:00 AM"); }, VT_DATE, 0, S_OK, "DATE:36526"},
    {"str_time_only", [] { return Str(u"18:00"); }, VT_DATE, 0, S_OK, "DATE:0.75"},
    {"str_bad_date", [] { return Str(u"13/45/2000"); }, VT_DATE, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"str_not_date", [] { return Str(u"soon"); }, VT_DATE, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"bool_to_date", [] { return Bool(true); }, VT_DATE, 0, S_OK, "DATE:-1"},
    // Empty, null, error.
    {"empty_to_i4", [] { return Empty(); }, VT_I4, 0, S_OK, "I4:0"},
    {"empty_to_str", [] { return Empty(); }, VT_BSTR, 0, S_OK, "BSTR:"},
    {"empty_to_bool", [] { return Empty(); }, VT_BOOL, 0, S_OK, "BOOL:0"},
    {"empty_to_date", [] { return Empty(); }, VT_DATE, 0, S_OK, "DATE:0"},
    {"empty_to_null", [] { return Empty(); }, VT_NULL, 0, S_OK, "NULL"},
    {"null_to_i4", [] { return Null(); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"null_to_str", [] { return Null(); }, VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"null_to_null", [] { return Null(); }, VT_NULL, 0, S_OK, "NULL"},
    {"i4_to_empty", [] { return I4(3); }, VT_EMPTY, 0, S_OK, "EMPTY"},
    {"i4_to_null", [] { return I4(3); }, VT_NULL, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"error_to_i4", [] { return Error(DISP_E_PARAMNOTFOUND); }, VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"i4_to_error", [] { return I4(3); }, VT_ERROR, 0, DISP_E_TYPEMISMATCH, nullptr},
    {"i4_to_unknown", [] { return I4(3); }, VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, nullptr},
    // Types that cannot be targets or sources.
    {"to_variant", [] { return I4(3); }, VT_VARIANT, 0, DISP_E_BADVARTYPE, nullptr},
    {"to_byref", [] { return I4(3); }, VT_BYREF | VT_I4, 0, DISP_E_BADVARTYPE, nullptr},
    {"to_void", [] { return I4(3); }, VT_VOID, 0, DISP_E_BADVARTYPE, nullptr},
    {"from_bad", [] { VARIANT v = I4(3); v.vt = 0x7F; return v; }, VT_I4, 0, DISP_E_BADVARTYPE, nullptr},
    {"hijri_calendar", [] { return Date(36526.5); }, VT_BSTR, VARIANT_CALENDAR_HIJRI, E_INVALIDARG, nullptr},
    {"scalar_to_array", [] { return I4(3); }, VT_ARRAY | VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
};

class ChangeTypeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTypeTest, Converts) {
  const ChangeCase& c = GetParam();
  VARIANT src = c.make();
  VARIANT dst;
  VariantInit(&dst);
  // The marker owns nothing, so overwriting it cannot leak, and no row expects I2:77, so it cannot
  // pass for a result.
  dst.vt = VT_I2;
  dst.iVal = 77;  // a failure leaves it untouched
  const HRESULT hr = VariantChangeType(&dst, &src, c.flags, c.to);
  EXPECT_EQ(hr, c.hr) << std::hex << hr;
  if (c.expect) {
    EXPECT_EQ(Describe(dst), c.expect);
  } else {
    EXPECT_EQ(Describe(dst), "I2:77");
  }
  // Either variant may own a BSTR. The from_bad row leaves an invalid tag in src, but its payload
  // is a plain integer with nothing to free.
  VariantClear(&dst);
  VariantClear(&src);
}

INSTANTIATE_TEST_SUITE_P(Matrix, ChangeTypeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With one variant as source and destination, the conversion has to finish reading before it frees
// or overwrites anything.
TEST(ChangeTypeInPlaceTest, SameVariantAsSourceAndDestination) {
  VARIANT v = Str(u"123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR is freed (ASan checks)
  EXPECT_EQ(Describe(v), "I4:123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(v), "BSTR:123");
  // A failure in place must leave the old BSTR unchanged and still owned. Freeing it before the
  // target type is checked would break the comparison and the final VariantClear.
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_NULL), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Describe(v), "BSTR:123");
  VariantClear(&v);
}

// A VT_BYREF source points at the caller's variable, and the conversion works on the value behind
// the pointer. src owns nothing and is not cleared.
TEST(ChangeTypeByRefTest, SourceByReferenceIsConvertedByValue) {
  double d = 7.5;
  BSTR text = SysAllocString(u"9");
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_BYREF | VT_R8;
  src.pdblVal = &d;
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(dst), "I4:8");
  src.vt = VT_BYREF | VT_BSTR;
  src.pbstrVal = &text;
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_I2), S_OK);
  EXPECT_EQ(Describe(dst), "I2:9");
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
  // Even when the type already matches, the result must be a new string: dst and text are freed
  // separately below, so a shared pointer would be freed twice.
  EXPECT_NE(dst.bstrVal, text);
  VariantClear(&dst);
  SysFreeString(text);
}

TEST(ChangeTypeArrayTest, ArrayConvertsOnlyToItsOwnType) {
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_ARRAY | VT_I4;
  src.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_ARRAY | VT_I4), S_OK);
  // Both variants are cleared at the end and each destroys its array, so the copy has to be a
  // separate one.
  EXPECT_NE(dst.parray, src.parray);
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_ARRAY | VT_R8), DISP_E_TYPEMISMATCH);
  VariantClear(&dst);
  VariantClear(&src);
}

// An array-aware conversion as callers build it: every element read as a
// value of the source element type, converted, and stored in an array of the
// same shape.
TEST(ChangeTypeArrayTest, ElementWiseConversionKeepsTheShape) {
  // Each bound is an element count followed by a lower bound: the first index runs from 1 to 2,
  // the second from -1 to 1.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
  SAFEARRAY* src = SafeArrayCreate(VT_I2, 2, bounds);
  SAFEARRAY* dst = SafeArrayCreate(VT_BSTR, 2, bounds);
  for (LONG j = -1; j <= 1; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      LONG idx[2] = {i, j};
      // Encodes the indices so that the six cells all differ, from 9 at (1, -1) to 21 at (2, 1); a
      // swapped index shows up as a wrong number.
      SHORT v = static_cast<SHORT>(i * 10 + j);
      ASSERT_EQ(SafeArrayPutElement(src, idx, &v), S_OK);
    }
  for (LONG j = -1; j <= 1; ++j)
    for (LONG i = 1; i <= 2; ++i) {
      LONG idx[2] = {i, j};
      VARIANT element, converted;
      VariantInit(&element);
      VariantInit(&converted);
      // The array stores bare SHORTs, so the element goes straight into iVal. The tag set
      // afterwards makes it a valid source.
      ASSERT_EQ(SafeArrayGetElement(src, idx, &element.iVal), S_OK);
      element.vt = VT_I2;
      ASSERT_EQ(VariantChangeType(&converted, &element, 0, VT_BSTR), S_OK);
      // For a BSTR array the string itself is passed, not its address. The array stores its own
      // copy, so converted must still be cleared.
      ASSERT_EQ(SafeArrayPutElement(dst, idx, converted.bstrVal), S_OK);
      VariantClear(&converted);
    }
  LONG idx[2] = {2, -1};
  BSTR text = nullptr;
  ASSERT_EQ(SafeArrayGetElement(dst, idx, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"19");
  SysFreeString(text);
  // Looks at the raw storage, where the first index varies fastest: cell (2, 1) is at (2 - 1) + 2
  // * (1 + 1) = 5. These strings still belong to the array.
  const BSTR* items = static_cast<const BSTR*>(dst->pvData);
  EXPECT_EQ(std::u16string(items[0]), u"9");   // (1, -1)
  EXPECT_EQ(std::u16string(items[5]), u"21");  // (2, 1)
  SafeArrayDestroy(src);
  SafeArrayDestroy(dst);
}

TEST(ChangeTypeObjectTest, UnknownAndDispatchConvertByQueryInterface) {
  CountingObject obj;
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_UNKNOWN;
  // src borrows the object without an AddRef, so it must not be cleared; that would release a
  // reference it never took.
  src.punkVal = &obj;
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(dst.vt, VT_DISPATCH);
  EXPECT_EQ(dst.pdispVal, static_cast<IDispatch*>(&obj));
  EXPECT_EQ(obj.refs(), 2u);
  // In place, the new interface is acquired and the old one released, so the total stays at two.
  ASSERT_EQ(VariantChangeType(&dst, &dst, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(dst.vt, VT_UNKNOWN);
  EXPECT_EQ(obj.refs(), 2u);
  VariantClear(&dst);
  EXPECT_EQ(obj.refs(), 1u);

  CountingObject plain(/*dispatch=*/false);
  src.punkVal = &plain;
  // The refusal by QueryInterface is passed on, and the count of one shows that no reference was
  // left behind.
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_DISPATCH), E_NOINTERFACE);
  EXPECT_EQ(plain.refs(), 1u);
  EXPECT_EQ(VariantChangeType(&dst, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);

  src.punkVal = nullptr;
  // A null interface has nothing to query, so it converts to a null one. dst then holds no object
  // to release.
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(dst.pdispVal, nullptr);
}

TEST(ChangeTypeObjectTest, ObjectConvertsThroughItsValueProperty) {
  CountingObject obj;
  VARIANT value = Str(u"41.5");
  obj.set_value(value);
  VariantClear(&value);
  VARIANT src, dst;
  VariantInit(&dst);
  src.vt = VT_DISPATCH;
  src.pdispVal = &obj;
  // Takes two steps: one Invoke fetches the object's value, the text 41.5, and that text is then
  // converted. The tie goes to the even 42.
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(dst), "I4:42");
  EXPECT_EQ(obj.invokes(), 1);
  // The flag forbids fetching the value, which leaves no path from object to number. The unchanged
  // invoke count shows the object was not asked.
  EXPECT_EQ(VariantChangeType(&dst, &src, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(obj.invokes(), 1);
  // punkVal and pdispVal share storage and IDispatch derives from IUnknown, so changing the tag is
  // enough to make this an IUnknown source.
  src.vt = VT_UNKNOWN;
  ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(dst), "BSTR:41.5");
  VariantClear(&dst);
  EXPECT_EQ(obj.refs(), 1u);
}

TEST(VarHelpersTest, NumbersAndText) {
  LONG l = 0;
  EXPECT_EQ(VarI4FromStr(u" -42 ", 0, 0, &l), S_OK);
  EXPECT_EQ(l, -42);
  EXPECT_EQ(VarI4FromStr(u"x", 0, 0, &l), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VarI4FromStr(u"3000000000", 0, 0, &l), DISP_E_OVERFLOW);
  double d = 0;
  EXPECT_EQ(VarR8FromStr(u"1.5E-3", 0, 0, &d), S_OK);
  // Compared exactly, so the parser has to reach the same double as this literal.
  EXPECT_EQ(d, 0.0015);
  BSTR b = nullptr;
  ASSERT_EQ(VarBstrFromR8(-0.125, 0, 0, &b), S_OK);
  EXPECT_EQ(std::u16string(b), u"-0.125");
  SysFreeString(b);
  // INT32_MIN has no positive counterpart in 32 bits, so negating it before printing the digits
  // would overflow.
  ASSERT_EQ(VarBstrFromI4(INT32_MIN, 0, 0, &b), S_OK);
  EXPECT_EQ(std::u16string(b), u"-2147483648");
  SysFreeString(b);
  EXPECT_EQ(VarI4FromR8(-1.5, &l), S_OK);
  EXPECT_EQ(l, -2);
}

TEST(VarHelpersTest, BstrCompare) {
  BSTR empty = SysAllocString(u"");
  BSTR a = SysAllocString(u"abc");
  BSTR A = SysAllocString(u"ABC");
  BSTR ab = SysAllocString(u"ab");
  // The length is passed explicitly because SysAllocString would stop at the NUL and produce plain
  // ab.
  BSTR nul = SysAllocStringLen(u"ab\0", 3);
  EXPECT_EQ(VarBstrCmp(nullptr, empty, 0, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, nullptr, 0, 0), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(nullptr, a, 0, 0), VARCMP_LT);
  EXPECT_EQ(VarBstrCmp(a, ab, 0, 0), VARCMP_GT);
  // Without flags lower case sorts after upper case, as in their code units: a is 0x61 and A is
  // 0x41.
  EXPECT_EQ(VarBstrCmp(a, A, 0, 0), VARCMP_GT);
  EXPECT_EQ(VarBstrCmp(a, A, 0x0400, NORM_IGNORECASE), VARCMP_EQ);
  EXPECT_EQ(VarBstrCmp(ab, nul, 0, 0), VARCMP_LT);  // embedded NUL counts
  for (BSTR s : {empty, a, A, ab, nul}) SysFreeString(s);
}

TEST(VarHelpersTest, BstrConcatenationKeepsBytes) {
  BSTR odd = SysAllocStringByteLen("abc", 3);
  BSTR w = SysAllocString(u"xy");
  BSTR out = nullptr;
  ASSERT_EQ(VarBstrCat(nullptr, w, &out), S_OK);
  EXPECT_EQ(std::u16string(out, SysStringLen(out)), u"xy");
  SysFreeString(out);
  // Lengths add up in bytes, 3 + 3 = 6. Counting whole UTF-16 units would see one per string and
  // lose each c.
  ASSERT_EQ(VarBstrCat(odd, odd, &out), S_OK);
  EXPECT_EQ(SysStringByteLen(out), 6u);
  EXPECT_EQ(std::memcmp(out, "abcabc", 6), 0);
  SysFreeString(out);
  ASSERT_EQ(VarBstrCat(nullptr, nullptr, &out), S_OK);
  // Joining two nulls still allocates an empty string, which the caller has to free.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  EXPECT_EQ(VarBstrCat(w, w, nullptr), E_INVALIDARG);
  SysFreeString(odd);
  SysFreeString(w);
}

}  // namespace
