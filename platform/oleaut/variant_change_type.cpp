/*
 * Converts VARIANT values from one type to another, with thin wrappers for single C types and
 * helpers that compare and join BSTRs. VariantChangeTypeEx checks the types, copies out what a
 * by-reference source refers to, and calls Convert, which settles identical types, arrays, null
 * and objects. What remains goes to ConvertScalar, which reduces the source to a Number and writes
 * the target from it. Numeric text, currency and DECIMAL stay exact decimals, so they meet binary
 * floating point only when the target is a real type. The result replaces the destination last, so
 * a failed conversion leaves the destination unchanged.
 */
#include "platform/oleaut/variant_change_type.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/variant_time.h"

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// An exact decimal: (neg ? -1 : 1) * digits * 10^exp. `digits` has no leading
// zeros; empty means zero. Text with more significant digits than kept
// carries a final sticky '1' so that half-way rounding stays right.
struct Exact {
  // The functions that fill an Exact leave this false for zero.
  bool neg = false;
  std::string digits;
  // Digits 12345 with exp -2 stand for 123.45.
  int exp = 0;
};

// Two more than the 38 digits ToInt can return, so cutting text here does not drop a digit that an
// integer, currency or DECIMAL result would keep.
constexpr size_t kKeptDigits = 40;

// Zero gives an empty string, as Exact requires. The largest 128-bit value has 39 digits, so the
// buffer holds it; they come out lowest first and are reversed at the end.
std::string UnsignedDigits(UInt128 v) {
  if (v == 0) return std::string();
  char buf[48];
  int n = 0;
  while (v) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string s(n, '0');
  for (int i = 0; i < n; ++i) s[i] = buf[n - 1 - i];
  return s;
}

Exact FromInt(Int128 v) {
  Exact e;
  e.neg = v < 0;
  e.digits = UnsignedDigits(v < 0 ? static_cast<UInt128>(-v) : static_cast<UInt128>(v));
  return e;
}

// The 96-bit mantissa is Hi32 above Lo64. Trailing zeros are kept, so 1.50 becomes digits 150 with
// exp -2, and FormatExact drops them when it prints.
Exact FromDecimal(const DECIMAL& d) {
  Exact e;
  const UInt128 mant = (static_cast<UInt128>(d.Hi32) << 64) | d.Lo64;
  e.digits = UnsignedDigits(mant);
  e.exp = -static_cast<int>(d.scale);
  e.neg = (d.sign & DECIMAL_NEG) && !e.digits.empty();
  return e;
}

// Parses text written by printf's %e into an Exact.
Exact FromScientific(const char* text) {
  Exact e;
  const char* p = text;
  if (*p == '-') {
    e.neg = true;
    ++p;
  }
  std::string digits;
  int exp = 0;
  bool afterPoint = false;
  for (; *p && *p != 'e'; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    digits.push_back(*p);
    if (afterPoint) --exp;
  }
  if (*p == 'e') exp += std::atoi(p + 1);
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  e.digits = digits.substr(lead);
  while (!e.digits.empty() && e.digits.back() == '0') {
    e.digits.pop_back();
    ++exp;
  }
  e.exp = e.digits.empty() ? 0 : exp;
  if (e.digits.empty()) e.neg = false;
  return e;
}

// Rounds half to even to an integer; false when it needs more than 38 digits.
bool ToInt(const Exact& e, Int128* out) {
  if (e.digits.empty()) {
    *out = 0;
    return true;
  }
  UInt128 v = 0;
  if (e.exp >= 0) {
    // 38 digits are the limit because 10^38 still fits a signed 128-bit integer, even after the
    // rounding step adds one.
    if (e.digits.size() + static_cast<size_t>(e.exp) > 38) return false;
    for (char c : e.digits) v = v * 10 + static_cast<unsigned>(c - '0');
    for (int i = 0; i < e.exp; ++i) v *= 10;
  } else {
    // The digits after the point are cut off and decide the rounding. 2.5 is digits 25 with drop
    // 1, so v is 2, the first dropped digit is 5 with nothing after it, and the even 2 stays; 3.5
    // goes to 4.
    const size_t drop = static_cast<size_t>(-static_cast<long>(e.exp));
    const size_t keep = e.digits.size() > drop ? e.digits.size() - drop : 0;
    if (keep > 38) return false;
    for (size_t i = 0; i < keep; ++i) v = v * 10 + static_cast<unsigned>(e.digits[i] - '0');
    char first = '0';
    bool restNonZero = false;
    if (e.digits.size() >= drop) {
      first = e.digits[keep];
      for (size_t i = keep + 1; i < e.digits.size(); ++i) restNonZero |= e.digits[i] != '0';
    } else {
      restNonZero = true;  // the digits all lie below the first dropped place
    }
    if (first > '5' || (first == '5' && (restNonZero || (v & 1)))) ++v;
  }
  *out = e.neg ? -static_cast<Int128>(v) : static_cast<Int128>(v);
  return true;
}

// strtod rounds straight from the decimal digits, for example from -15e-1. Only overflow to
// infinity is an error; a value too small for a normal double is accepted as strtod returns it.
bool ToDouble(const Exact& e, double* out) {
  if (e.digits.empty()) {
    *out = 0.0;
    return true;
  }
  std::string text = (e.neg ? "-" : "") + e.digits + "e" + std::to_string(e.exp);
  errno = 0;
  const double d = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) return false;
  *out = d;
  return true;
}

// Rounds to at most 28 decimals and 96 bits of mantissa. Every rounding
// starts from the exact input, so no value is rounded twice.
HRESULT ToDecimal(const Exact& e, DECIMAL* out) {
  const UInt128 kLimit = static_cast<UInt128>(1) << 96;
  // Digits of the value at `scale` decimals (half to even); false when they
  // need more than 38 digits.
  auto atScale = [&](int scale, UInt128* mant) -> bool {
    // The sign is left out here and put back with the final mantissa, so a value that rounds to
    // zero ends up without one.
    Exact scaled{false, e.digits, e.digits.empty() ? 0 : e.exp + scale};
    Int128 v;
    if (!ToInt(scaled, &v)) return false;
    *mant = static_cast<UInt128>(v);
    return true;
  };
  int scale = e.exp < 0 ? -e.exp : 0;
  if (scale > 28) scale = 28;
  // The integer digits alone decide how many decimals can fit at all.
  const long intDigits = static_cast<long>(e.digits.size()) + e.exp;
  if (intDigits > 29) return DISP_E_OVERFLOW;
  // The limit 2^96 is about 7.9e28, a 29-digit number, so integer digits and decimals together
  // cannot exceed 29.
  if (intDigits > 0 && scale > 29 - intDigits) scale = static_cast<int>(29 - intDigits);
  // A 29-digit mantissa may still be too large. 8.1234567890123456789012345678 needs about 8.1e28
  // at scale 28, which is over the limit, so it is rounded again at scale 27 and fits.
  for (;; --scale) {
    UInt128 mant;
    if (atScale(scale, &mant) && mant < kLimit) {
      out->wReserved = 0;
      out->scale = static_cast<BYTE>(scale);
      out->sign = (e.neg && mant != 0) ? DECIMAL_NEG : 0;
      out->Hi32 = static_cast<ULONG>(mant >> 64);
      out->Lo64 = static_cast<ULONGLONG>(mant);
      return S_OK;
    }
    if (scale == 0) return DISP_E_OVERFLOW;
  }
}

// Zeros are dropped only from the decimals: 150 with exp -2 prints as 1.5, while 15 with exp 1
// prints as 150. Digits 5 with exp -3 need two filler zeros and print as 0.005.
std::string FormatExact(const Exact& e) {
  if (e.digits.empty()) return "0";
  std::string s = e.neg ? "-" : "";
  if (e.exp >= 0) return s + e.digits + std::string(static_cast<size_t>(e.exp), '0');
  std::string digits = e.digits;
  size_t frac = static_cast<size_t>(-static_cast<long>(e.exp));
  while (frac > 0 && digits.back() == '0') {
    digits.pop_back();
    --frac;
  }
  if (frac == 0) return s + digits;
  if (digits.size() > frac)
    return s + digits.substr(0, digits.size() - frac) + "." + digits.substr(digits.size() - frac);
  return s + "0." + std::string(frac - digits.size(), '0') + digits;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trim(std::u16string_view t) {
  while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
  return t;
}

// Number text of the invariant locale (see the header).
bool ParseNumber(std::u16string_view text, Exact* out) {
  std::u16string_view t = Trim(text);
  Exact e;
  size_t i = 0;
  if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
    e.neg = t[i] == u'-';
    ++i;
  }
  if (t.size() - i >= 2 && t[i] == u'&' &&
      (t[i + 1] == u'H' || t[i + 1] == u'h' || t[i + 1] == u'O' || t[i + 1] == u'o')) {
    const unsigned base = (t[i + 1] == u'H' || t[i + 1] == u'h') ? 16 : 8;
    i += 2;
    if (i == t.size()) return false;
    UInt128 v = 0;
    for (; i < t.size(); ++i) {
      char16_t c = t[i];
      unsigned d;
      if (c >= u'0' && c <= u'9')
        d = c - u'0';
      else if (c >= u'a' && c <= u'f')
        d = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F')
        d = c - u'A' + 10;
      else
        return false;
      if (d >= base) return false;
      v = v * base + d;
      // Checked after each digit, so v is below 2^64 before the next multiplication and cannot
      // wrap. &HFFFFFFFF is 4294967295 here, which is out of range for VT_I4.
      if (v >> 64) return false;
    }
    e.digits = UnsignedDigits(v);
    if (e.digits.empty()) e.neg = false;
    *out = e;
    return true;
  }
  std::string digits;
  long exp = 0;
  bool sticky = false, anyDigit = false, point = false;
  auto addDigit = [&](char16_t c) {
    anyDigit = true;
    // Leading zeros are not stored, but after the point they still move the exponent: 0.05 gives
    // digits 5 with exp -2.
    if (digits.empty() && c == u'0') {
      if (point) --exp;
      return;
    }
    if (digits.size() < kKeptDigits) {
      digits.push_back(static_cast<char>(c));
      if (point) --exp;
    } else {
      // Past the limit a digit's value is lost. Only whether one of them was non-zero is kept, and
      // an integer digit raises the exponent to hold its place.
      sticky |= c != u'0';
      if (!point) ++exp;
    }
  };
  for (; i < t.size(); ++i) {
    const char16_t c = t[i];
    if (c >= u'0' && c <= u'9') {
      addDigit(c);
    } else if (c == u',' && !point && anyDigit && i + 1 < t.size() && t[i + 1] >= u'0' &&
               t[i + 1] <= u'9') {
      // A comma is skipped only between digits before the point. Group sizes are not checked, so
      // 1,234 and 12,34 both read as 1234.
      continue;
    } else if (c == u'.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return false;
  if (i < t.size() && (t[i] == u'E' || t[i] == u'e' || t[i] == u'D' || t[i] == u'd')) {
    ++i;
    bool expNeg = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) {
      expNeg = t[i] == u'-';
      ++i;
    }
    if (i == t.size() || t[i] < u'0' || t[i] > u'9') return false;
    // Stops growing once it reaches 100000, so a very long exponent cannot overflow; its remaining
    // digits are read past.
    long ev = 0;
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i)
      if (ev < 100000) ev = ev * 10 + (t[i] - u'0');
    exp += expNeg ? -ev : ev;
  }
  if (i != t.size()) return false;
  // Places the lost digits just above the kept ones, so a value slightly over a half still rounds
  // up and is not taken for a tie.
  if (sticky) {
    digits.push_back('1');
    --exp;
  }
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exp;
  }
  // An exponent of this size is far outside the range of the numeric targets, so clamping keeps
  // the outcome: overflow above, zero below. It also makes the cast to int fit.
  if (exp > 100000 || exp < -100000) {
    if (digits.empty())
      exp = 0;
    else if (exp > 0)
      exp = 100000;
    else
      exp = -100000;
  }
  e.digits = digits;
  e.exp = digits.empty() ? 0 : static_cast<int>(exp);
  if (digits.empty()) e.neg = false;
  *out = e;
  return true;
}

// A source value reduced to one of three number forms.
struct Number {
  // Says which of i, r and e holds the value. The default, kInt with i at 0, is what VT_EMPTY
  // converts as.
  enum Kind { kInt, kReal, kExact } kind = kInt;
  Int128 i = 0;
  double r = 0;
  // Set to 7 for a VT_R4, so that 0.1f gives 0.1 and not the extra digits it shows as a double.
  int realDigits = 15;  // significant digits of a kReal in text
  Exact e;
  // Keeps TRUE apart from an ordinary -1, which unsigned targets refuse.
  bool isBool = false;
};

// Doubles as the range table: `lo` and `hi` are set only when it returns true. VT_BOOL is not an
// integer here, because it converts by a rule of its own.
bool IsIntegerType(VARTYPE vt, Int128* lo, Int128* hi) {
  switch (vt) {
    case VT_I1:
      *lo = -128;
      *hi = 127;
      return true;
    case VT_UI1:
      *lo = 0;
      *hi = 255;
      return true;
    case VT_I2:
      *lo = -32768;
      *hi = 32767;
      return true;
    case VT_UI2:
      *lo = 0;
      *hi = 65535;
      return true;
    case VT_I4:
    case VT_INT:
      *lo = INT32_MIN;
      *hi = INT32_MAX;
      return true;
    case VT_UI4:
    case VT_UINT:
      *lo = 0;
      *hi = UINT32_MAX;
      return true;
    case VT_I8:
      *lo = INT64_MIN;
      *hi = INT64_MAX;
      return true;
    case VT_UI8:
      *lo = 0;
      *hi = UINT64_MAX;
      return true;
    default:
      return false;
  }
}

// The caller must have range-checked `v`, since the casts would cut it silently. The value area is
// zeroed first so that a narrow type leaves no stale bytes above it.
void StoreInteger(VARIANT* out, VARTYPE vt, Int128 v) {
  out->llVal = 0;
  switch (vt) {
    case VT_I1:
      out->cVal = static_cast<CHAR>(v);
      break;
    case VT_UI1:
      out->bVal = static_cast<BYTE>(v);
      break;
    case VT_I2:
      out->iVal = static_cast<SHORT>(v);
      break;
    case VT_UI2:
      out->uiVal = static_cast<USHORT>(v);
      break;
    case VT_I4:
      out->lVal = static_cast<LONG>(v);
      break;
    case VT_INT:
      out->intVal = static_cast<INT>(v);
      break;
    case VT_UI4:
      out->ulVal = static_cast<ULONG>(v);
      break;
    case VT_UINT:
      out->uintVal = static_cast<UINT>(v);
      break;
    case VT_I8:
      out->llVal = static_cast<LONGLONG>(v);
      break;
    case VT_UI8:
      out->ullVal = static_cast<ULONGLONG>(v);
      break;
    default:
      break;
  }
  out->vt = vt;
}

bool IsNumericSource(VARTYPE vt) {
  Int128 lo, hi;
  return IsIntegerType(vt, &lo, &hi) || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE ||
         vt == VT_CY || vt == VT_DECIMAL || vt == VT_BOOL || vt == VT_EMPTY;
}

// Call it only after IsNumericSource has accepted the type; another type would come back as
// integer 0.
Number NumberOf(const VARIANT& v) {
  Number n;
  switch (v.vt) {
    case VT_EMPTY:
      n.i = 0;
      break;
    case VT_I1:
      n.i = v.cVal;
      break;
    case VT_UI1:
      n.i = v.bVal;
      break;
    case VT_I2:
      n.i = v.iVal;
      break;
    case VT_UI2:
      n.i = v.uiVal;
      break;
    case VT_I4:
      n.i = v.lVal;
      break;
    case VT_INT:
      n.i = v.intVal;
      break;
    case VT_UI4:
      n.i = v.ulVal;
      break;
    case VT_UINT:
      n.i = v.uintVal;
      break;
    case VT_I8:
      n.i = v.llVal;
      break;
    case VT_UI8:
      n.i = v.ullVal;
      break;
    case VT_BOOL:
      // A boolVal other than 0 counts as TRUE, whatever its bits, and becomes -1.
      n.i = v.boolVal ? -1 : 0;
      n.isBool = true;
      break;
    case VT_R4:
      n.kind = Number::kReal;
      n.r = v.fltVal;
      n.realDigits = 7;
      break;
    case VT_R8:
    case VT_DATE:
      n.kind = Number::kReal;
      n.r = v.dblVal;
      break;
    case VT_CY:
      n.kind = Number::kExact;
      n.e = FromInt(v.cyVal.int64);
      // Currency counts ten-thousandths, so 12345 means 1.2345. Zero keeps exp 0.
      if (!n.e.digits.empty()) n.e.exp = -4;
      break;
    case VT_DECIMAL:
      n.kind = Number::kExact;
      n.e = FromDecimal(v.decVal);
      break;
    default:
      break;
  }
  return n;
}

HRESULT RealToInteger(double r, Int128 lo, Int128 hi, Int128* out) {
  // NaN would slip through both comparisons below, and casting it to an integer is undefined.
  if (std::isnan(r)) return DISP_E_OVERFLOW;
  // Halves go to even in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
  const long double rounded = std::nearbyint(static_cast<long double>(r));
  // Where long double is no wider than double, UINT64_MAX turns into 2^64 here, so both callers
  // check the range again in exact Int128 arithmetic.
  if (rounded < static_cast<long double>(lo) || rounded > static_cast<long double>(hi))
    return DISP_E_OVERFLOW;
  *out = static_cast<Int128>(rounded);
  return S_OK;
}

HRESULT ToIntegerValue(const Number& n, VARTYPE vt, Int128* out) {
  Int128 lo, hi;
  IsIntegerType(vt, &lo, &hi);
  Int128 v = 0;
  switch (n.kind) {
    case Number::kInt:
      v = n.i;
      // A boolean TRUE is all bits set in an unsigned target.
      if (n.isBool && lo == 0 && v == -1) v = hi;
      break;
    case Number::kReal: {
      HRESULT hr = RealToInteger(n.r, lo, hi, &v);
      if (FAILED(hr)) return hr;
      break;
    }
    case Number::kExact:
      // Text, currency and DECIMAL round from their decimal digits here, without passing through a
      // double.
      if (!ToInt(n.e, &v)) return DISP_E_OVERFLOW;
      break;
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

HRESULT ToRealValue(const Number& n, double* out) {
  switch (n.kind) {
    case Number::kInt:
      *out = static_cast<double>(n.i);
      return S_OK;
    case Number::kReal:
      *out = n.r;
      return S_OK;
    case Number::kExact:
      return ToDouble(n.e, out) ? S_OK : DISP_E_OVERFLOW;
  }
  return E_UNEXPECTED;
}

HRESULT ToCurrencyValue(const Number& n, LONGLONG* out) {
  Int128 v = 0;
  switch (n.kind) {
    case Number::kInt:
      // The largest whole amount is 922337203685477, because the stored value is multiplied by
      // 10000 and must fit 64 bits.
      if (n.i > INT64_MAX / 10000 || n.i < INT64_MIN / 10000) return DISP_E_OVERFLOW;
      v = n.i * 10000;
      break;
    case Number::kReal: {
      HRESULT hr = RealToInteger(n.r * 10000.0, INT64_MIN, INT64_MAX, &v);
      if (FAILED(hr)) return hr;
      break;
    }
    case Number::kExact: {
      Exact shifted = n.e;
      // Moves the point four places and lets ToInt round: 1.00005 becomes 10000.5, which ties to
      // the even 10000, that is 1.0000.
      if (!shifted.digits.empty()) shifted.exp += 4;
      if (!ToInt(shifted, &v)) return DISP_E_OVERFLOW;
      break;
    }
  }
  if (v < INT64_MIN || v > INT64_MAX) return DISP_E_OVERFLOW;
  *out = static_cast<LONGLONG>(v);
  return S_OK;
}

HRESULT ToDecimalValue(const Number& n, DECIMAL* out) {
  switch (n.kind) {
    case Number::kInt:
      return ToDecimal(FromInt(n.i), out);
    case Number::kReal: {
      // Infinity and NaN print as words, which FromScientific cannot read.
      if (!std::isfinite(n.r)) return DISP_E_OVERFLOW;
      char text[64];
      // Going through 15 significant digits (7 for VT_R4) turns the double 0.1 into exactly 0.1
      // rather than its long binary expansion. %e puts one digit before the point, hence the minus
      // one.
      std::snprintf(text, sizeof text, "%.*e", n.realDigits - 1, n.r);
      return ToDecimal(FromScientific(text), out);
    }
    case Number::kExact:
      return ToDecimal(n.e, out);
  }
  return E_UNEXPECTED;
}

// NaN compares unequal to 0.0, so it counts as non-zero and converts to TRUE.
bool IsZero(const Number& n) {
  switch (n.kind) {
    case Number::kInt:
      return n.i == 0;
    case Number::kReal:
      return n.r == 0.0;
    case Number::kExact:
      return n.e.digits.empty();
  }
  return true;
}

std::string NumberText(const Number& n) {
  switch (n.kind) {
    case Number::kInt:
      return FormatExact(FromInt(n.i));
    case Number::kReal: {
      char text[64];
      // %G drops trailing zeros and switches to an exponent when the number outgrows the
      // precision: 0.1 stays 0.1, and 1e15 prints as 1E+15.
      std::snprintf(text, sizeof text, "%.*G", n.realDigits, n.r);
      return text;
    }
    case Number::kExact:
      return FormatExact(n.e);
  }
  return std::string();
}

// Widens char by char, which suits the ASCII text passed here. The type is set only after the
// allocation succeeds, so a failure does not leave a VT_BSTR with a null pointer.
HRESULT StoreText(VARIANT* out, std::string_view text) {
  std::u16string wide(text.begin(), text.end());
  out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  if (!out->bstrVal) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  return S_OK;
}

// Only A to Z are folded, which is enough for the English words it is compared with.
bool EqualsWordIgnoreCase(std::u16string_view t, std::u16string_view word) {
  if (t.size() != word.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char16_t a = t[i], b = word[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Converts a scalar number, boolean, date or string `src` (no interfaces, no
// VT_BYREF, no arrays) to `vt`, writing `out` only on success.
HRESULT ConvertScalar(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT* out) {
  Number n;
  if (src.vt == VT_BSTR) {
    // A null BSTR is read as text of length 0.
    std::u16string_view text(src.bstrVal ? src.bstrVal : u"", SysStringLen(src.bstrVal));
    // The words are tried first. Other text falls through to the number parser, so 2 gives TRUE
    // and 0 gives FALSE.
    if (vt == VT_BOOL) {
      const std::u16string_view t = Trim(text);
      if (EqualsWordIgnoreCase(t, u"true") || EqualsWordIgnoreCase(t, u"false")) {
        out->llVal = 0;
        out->boolVal = EqualsWordIgnoreCase(t, u"true") ? VARIANT_TRUE : VARIANT_FALSE;
        out->vt = VT_BOOL;
        return S_OK;
      }
    }
    if (vt == VT_DATE) {
      DATE d;
      // There is no numeric fallback: text that ParseDate rejects is a type mismatch, even if
      // ParseNumber could read it.
      if (!zyl::platform::ParseDate(text, &d)) return DISP_E_TYPEMISMATCH;
      out->llVal = 0;
      out->date = d;
      out->vt = VT_DATE;
      return S_OK;
    }
    n.kind = Number::kExact;
    if (!ParseNumber(text, &n.e)) return DISP_E_TYPEMISMATCH;
  } else if (IsNumericSource(src.vt)) {
    n = NumberOf(src);
  } else {
    return DISP_E_TYPEMISMATCH;
  }

  Int128 lo, hi;
  if (IsIntegerType(vt, &lo, &hi)) {
    Int128 v;
    HRESULT hr = ToIntegerValue(n, vt, &v);
    if (FAILED(hr)) return hr;
    StoreInteger(out, vt, v);
    return S_OK;
  }
  switch (vt) {
    case VT_R4: {
      double d;
      HRESULT hr = ToRealValue(n, &d);
      if (FAILED(hr)) return hr;
      // Checked as a double before narrowing. An infinite source is not an overflow and stays
      // infinite.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
      out->llVal = 0;
      out->fltVal = static_cast<float>(d);
      out->vt = VT_R4;
      return S_OK;
    }
    case VT_R8:
    case VT_DATE: {
      double d;
      HRESULT hr = ToRealValue(n, &d);
      if (FAILED(hr)) return hr;
      if (vt == VT_DATE && !zyl::platform::IsDateInRange(d)) return DISP_E_OVERFLOW;
      out->dblVal = d;
      out->vt = vt;
      return S_OK;
    }
    case VT_CY: {
      LONGLONG cy;
      HRESULT hr = ToCurrencyValue(n, &cy);
      if (FAILED(hr)) return hr;
      out->cyVal.int64 = cy;
      out->vt = VT_CY;
      return S_OK;
    }
    case VT_DECIMAL: {
      DECIMAL d;
      HRESULT hr = ToDecimalValue(n, &d);
      if (FAILED(hr)) return hr;
      out->decVal = d;
      // decVal overlays vt, so the type must be written after it.
      out->vt = VT_DECIMAL;
      return S_OK;
    }
    case VT_BOOL:
      out->llVal = 0;
      out->boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
      out->vt = VT_BOOL;
      return S_OK;
    case VT_BSTR:
      // Booleans and dates are picked out by source type, because NumberText would print them as
      // plain numbers. TRUE is written as -1 unless a flag asks for words.
      if (src.vt == VT_BOOL) {
        const bool t = src.boolVal != VARIANT_FALSE;
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
          return StoreText(out, t ? "True" : "False");
        return StoreText(out, t ? "-1" : "0");
      }
      if (src.vt == VT_DATE) {
        std::u16string text;
        if (!zyl::platform::FormatDate(src.date, 0, &text)) return DISP_E_OVERFLOW;
        out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!out->bstrVal) return E_OUTOFMEMORY;
        out->vt = VT_BSTR;
        return S_OK;
      }
      // Handled apart because NumberText would print it as 0.
      if (src.vt == VT_EMPTY) return StoreText(out, "");
      return StoreText(out, NumberText(n));
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// A plain type a value can be converted to: every valid type without flags
// except the containers VT_VARIANT and VT_RECORD.
bool IsTargetType(VARTYPE vt) {
  return (vt & ~VT_TYPEMASK) == 0 && vt != VT_RECORD && zyl::platform::IsValidVariantType(vt);
}

// Declared ahead because ValueProperty and Convert call each other. The recursion ends after one
// round: ValueProperty adds VARIANT_NOVALUEPROP to the flags and refuses to run when it is set.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out);

// An object's value: its DISPID_VALUE property.
HRESULT ValueProperty(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
  if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
  if (!src.punkVal) return DISP_E_TYPEMISMATCH;
  IDispatch* disp = nullptr;
  if (src.vt == VT_DISPATCH) {
    disp = src.pdispVal;
    // QueryInterface in the other branch also returns an added reference, so the one Release after
    // Invoke balances both.
    disp->AddRef();
  } else if (FAILED(src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) ||
             !disp) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value,
                            nullptr, nullptr);
  disp->Release();
  if (FAILED(hr)) {
    VariantClear(&value);
    // The object's own error code is not passed on; the caller sees only that the conversion was
    // impossible.
    return DISP_E_TYPEMISMATCH;
  }
  // The value of a value is not looked up again.
  hr = Convert(value, lcid, static_cast<USHORT>(flags | VARIANT_NOVALUEPROP), vt, out);
  VariantClear(&value);
  return hr;
}

// Builds the converted value in `out` (uninitialised on entry, an owned
// VARIANT on success). `src` is neither VT_BYREF nor the same as `out`.
HRESULT Convert(const VARIANT& src, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  // Identical types are plain copies, arrays included, so this must come before the test that
  // refuses arrays.
  if (src.vt == vt) return VariantCopy(out, &src);
  if ((vt & VT_ARRAY) || (src.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  // Any source that is not an array can become VT_EMPTY, even VT_NULL or VT_ERROR, so this comes
  // before the tests that refuse those.
  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) return src.vt == VT_EMPTY ? (out->vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
  if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (src.vt != VT_DISPATCH && src.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    // A null interface converts to a null interface of the other type. Otherwise QueryInterface
    // supplies a reference that `out` then owns.
    out->punkVal = nullptr;
    if (src.punkVal) {
      void* itf = nullptr;
      HRESULT hr =
          src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &itf);
      if (FAILED(hr)) return hr;
      out->punkVal = static_cast<IUnknown*>(itf);
    }
    out->vt = vt;
    return S_OK;
  }
  // Interface targets are settled by now, so what is wanted from the object is its value.
  if (src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN)
    return ValueProperty(src, lcid, flags, vt, out);
  // An error code is not treated as a number: a VT_ERROR source converts only to itself or to
  // VT_EMPTY.
  if (vt == VT_ERROR || src.vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  return ConvertScalar(src, vt, flags, out);
}

}  // namespace

// `lcid` reaches only the Invoke on an object; the number and date text routines are not given it.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                            USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (wFlags & (VARIANT_CALENDAR_HIJRI | VARIANT_CALENDAR_THAI)) return E_INVALIDARG;
  if (!zyl::platform::IsValidVariantType(pvarSrc->vt)) return DISP_E_BADVARTYPE;
  if ((vt & (VT_BYREF | VT_VECTOR | VT_RESERVED)) || !IsTargetType(vt & ~VT_ARRAY) ||
      ((vt & VT_ARRAY) && !zyl::platform::IsValidVariantType(vt)))
    return DISP_E_BADVARTYPE;
  VARIANT value;
  const VARIANT* src = pvarSrc;
  VariantInit(&value);
  // Convert does not take references, so the referent is copied and the copy is converted. If
  // copying fails, `value` is still VT_EMPTY and needs no clearing.
  if (pvarSrc->vt & VT_BYREF) {
    HRESULT hr = VariantCopyInd(&value, pvarSrc);
    if (FAILED(hr)) return hr;
    src = &value;
  }
  VARIANT result;
  HRESULT hr = Convert(*src, lcid, wFlags, vt, &result);
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  // The source is not read after this point, so source and destination may be the same VARIANT.
  return zyl::platform::ReplaceVariant(pvargDest, &result);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                          VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

namespace {

// Converts through a VARIANT holding `in` (not owned) to `vt`.
HRESULT ConvertFrom(VARIANT in, ULONG flags, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  return VariantChangeTypeEx(out, &in, LOCALE_USER_DEFAULT, static_cast<USHORT>(flags), vt);
}

// Converts the text `s` to `vt`.
HRESULT ConvertString(const OLECHAR* s, ULONG flags, VARTYPE vt, VARIANT* out) {
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_BSTR;
  in.bstrVal = SysAllocString(s);
  if (!in.bstrVal) return E_OUTOFMEMORY;
  HRESULT hr = ConvertFrom(in, flags, vt, out);
  // The result does not share this string, since Convert copies even for VT_BSTR, so it is freed
  // on success and failure alike.
  SysFreeString(in.bstrVal);
  return hr;
}

}  // namespace

// 1,234.5 becomes digits 12345 with exp -1 and ties to the even 1234. `out` needs no clearing, as
// a VT_I4 owns nothing.
HRESULT VarI4FromStr(const OLECHAR* strIn, LCID, ULONG dwFlags, LONG* plOut) {
  if (!strIn || !plOut) return E_INVALIDARG;
  VARIANT out;
  HRESULT hr = ConvertString(strIn, dwFlags, VT_I4, &out);
  if (SUCCEEDED(hr)) *plOut = out.lVal;
  return hr;
}

// Text beyond the range of a double, such as 1e400, returns DISP_E_OVERFLOW and leaves *pdblOut
// alone.
HRESULT VarR8FromStr(const OLECHAR* strIn, LCID, ULONG dwFlags, DOUBLE* pdblOut) {
  if (!strIn || !pdblOut) return E_INVALIDARG;
  VARIANT out;
  HRESULT hr = ConvertString(strIn, dwFlags, VT_R8, &out);
  if (SUCCEEDED(hr)) *pdblOut = out.dblVal;
  return hr;
}

HRESULT VarBstrFromR8(DOUBLE dblIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_R8;
  in.dblVal = dblIn;
  VARIANT out;
  HRESULT hr = ConvertFrom(in, dwFlags, VT_BSTR, &out);
  // Ownership of the string moves to the caller, so `out` is not cleared here.
  if (SUCCEEDED(hr)) *pbstrOut = out.bstrVal;
  return hr;
}

HRESULT VarBstrFromI4(LONG lIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_I4;
  in.lVal = lIn;
  VARIANT out;
  HRESULT hr = ConvertFrom(in, dwFlags, VT_BSTR, &out);
  // The caller must free this string too.
  if (SUCCEEDED(hr)) *pbstrOut = out.bstrVal;
  return hr;
}

// Rounds half to even before the range check: 2.5 gives 2, while 2147483647.5 rounds to 2147483648
// and overflows.
HRESULT VarI4FromR8(DOUBLE dblIn, LONG* plOut) {
  if (!plOut) return E_INVALIDARG;
  VARIANT in;
  VariantInit(&in);
  in.vt = VT_R8;
  in.dblVal = dblIn;
  VARIANT out;
  HRESULT hr = ConvertFrom(in, 0, VT_I4, &out);
  if (SUCCEEDED(hr)) *plOut = out.lVal;
  return hr;
}

// Compares code units by number, not in the order of a language. A null BSTR has length 0, so it
// is not read and equals an empty one.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags) {
  const UINT ln = SysStringLen(bstrLeft), rn = SysStringLen(bstrRight);
  auto fold = [&](char16_t c) -> char16_t {
    if (!(dwFlags & NORM_IGNORECASE)) return c;
    // The letters from 0xE0 to 0xFE lie 32 above their capitals, just as a to z do. 0xF7 is the
    // division sign and would otherwise fold to the multiplication sign.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
      return static_cast<char16_t>(c - 32);
    return c;
  };
  const UINT n = ln < rn ? ln : rn;
  for (UINT i = 0; i < n; ++i) {
    const char16_t a = fold(bstrLeft[i]), b = fold(bstrRight[i]);
    if (a != b) return a < b ? VARCMP_LT : VARCMP_GT;
  }
  // One string is a prefix of the other here, so the shorter sorts first: ab before abc.
  if (ln == rn) return VARCMP_EQ;
  return ln < rn ? VARCMP_LT : VARCMP_GT;
}

// Joins by byte length, so content with an odd number of bytes is kept whole. The old *pbstrResult
// is overwritten, not freed; if it holds one of the inputs, the caller must keep another copy of
// that pointer.
HRESULT VarBstrCat(BSTR bstrLeft, BSTR bstrRight, BSTR* pbstrResult) {
  if (!pbstrResult) return E_INVALIDARG;
  const UINT lb = SysStringByteLen(bstrLeft), rb = SysStringByteLen(bstrRight);
  // Summed in 64 bits, since two 32-bit lengths could wrap to a small total and the copies would
  // overrun the buffer.
  if (static_cast<ULONGLONG>(lb) + rb > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  BSTR result = SysAllocStringByteLen(nullptr, lb + rb);
  if (!result) return E_OUTOFMEMORY;
  // A null BSTR has length 0 and is skipped, as memcpy must not be given a null pointer.
  if (lb) std::memcpy(result, bstrLeft, lb);
  if (rb) std::memcpy(reinterpret_cast<char*>(result) + lb, bstrRight, rb);
  *pbstrResult = result;
  return S_OK;
}
