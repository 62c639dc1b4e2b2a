#include "platform/oleaut/variant_time.h"

#include <cmath>
#include <cstdio>

#include "platform/base/civil_date.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

using zyl::platform::CivilFromDays;
using zyl::platform::DaysFromCivil;
using zyl::platform::DaysInMonth;

constexpr LONGLONG kEpochShift = 25569;  // days from 1899-12-30 to 1970-01-01
constexpr int kSecondsPerDay = 86400;

// Encodes a validated calendar time; `seconds` may carry a fraction.
bool Encode(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, double seconds, DATE* out) {
  if (y < 100 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 ||
      mi > 59 || seconds < 0 || seconds >= 60)
    return false;
  const LONGLONG days = DaysFromCivil(y, mo, d) + kEpochShift;
  const double time = (h * 3600.0 + mi * 60.0 + seconds) / kSecondsPerDay;
  *out = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

// Splits a DATE into a calendar day and whole seconds of that day, rounded to
// the nearest second.
bool Decode(DATE date, LONGLONG* days, LONGLONG* secondOfDay) {
  if (!zyl::platform::IsDateInRange(date)) return false;
  double whole = std::trunc(date);
  const double fraction = std::fabs(date - whole);
  LONGLONG seconds = static_cast<LONGLONG>(std::floor(fraction * kSecondsPerDay + 0.5));
  LONGLONG day = static_cast<LONGLONG>(whole);
  if (seconds >= kSecondsPerDay) {
    seconds -= kSecondsPerDay;
    day += 1;
  }
  if (day > 2958465) return false;
  *days = day;
  *secondOfDay = seconds;
  return true;
}

}  // namespace

namespace zyl::platform {

bool IsDateInRange(double date) { return date >= -657434.0 && date < 2958466.0; }

bool FormatDate(DATE date, ULONG flags, std::u16string* out) {
  LONGLONG days, seconds;
  if (!Decode(date, &days, &seconds)) return false;
  int64_t year;
  unsigned mo, d;
  CivilFromDays(days - kEpochShift, &year, &mo, &d);
  const int y = static_cast<int>(year);  // 100..9999
  char text[40];
  const bool timeOnly = (flags & VAR_TIMEVALUEONLY) || (days == 0 && !(flags & VAR_DATEVALUEONLY));
  const bool dateOnly = (flags & VAR_DATEVALUEONLY) || (seconds == 0 && days != 0);
  const int h = static_cast<int>(seconds / 3600), mi = static_cast<int>(seconds / 60 % 60),
            s = static_cast<int>(seconds % 60);
  if (timeOnly)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, mi, s);
  else if (dateOnly)
    std::snprintf(text, sizeof text, "%02u/%02u/%04d", mo, d, y);
  else
    std::snprintf(text, sizeof text, "%02u/%02u/%04d %02d:%02d:%02d", mo, d, y, h, mi, s);
  out->assign(text, text + std::char_traits<char>::length(text));
  return true;
}

namespace {

class Scanner {
 public:
  explicit Scanner(std::u16string_view t) : t_(t) {}
  void SkipSpaces() {
    while (i_ < t_.size() && (t_[i_] == u' ' || t_[i_] == u'\t')) ++i_;
  }
  bool AtEnd() const { return i_ >= t_.size(); }
  bool Peek(char16_t c) const { return i_ < t_.size() && t_[i_] == c; }
  bool Take(char16_t c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // Reads 1..maxDigits decimal digits.
  bool Number(unsigned maxDigits, unsigned* value, unsigned* digits = nullptr) {
    unsigned v = 0, n = 0;
    while (i_ < t_.size() && t_[i_] >= u'0' && t_[i_] <= u'9' && n < maxDigits) {
      v = v * 10 + (t_[i_] - u'0');
      ++i_;
      ++n;
    }
    if (digits) *digits = n;
    *value = v;
    return n > 0;
  }
  bool Word(std::u16string_view w) {
    if (t_.size() - i_ < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char16_t c = t_[i_ + k];
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if (c != w[k]) return false;
    }
    i_ += w.size();
    return true;
  }
  size_t pos() const { return i_; }
  void set_pos(size_t p) { i_ = p; }

 private:
  std::u16string_view t_;
  size_t i_ = 0;
};

bool ParseTime(Scanner& s, unsigned* h, unsigned* mi, double* sec) {
  unsigned hour, minute, second = 0;
  double fraction = 0;
  if (!s.Number(2, &hour) || !s.Take(u':') || !s.Number(2, &minute)) return false;
  if (s.Take(u':')) {
    if (!s.Number(2, &second)) return false;
    if (s.Take(u'.')) {
      unsigned ms, digits;
      if (!s.Number(3, &ms, &digits)) return false;
      fraction = ms / std::pow(10.0, digits);
    }
  }
  *h = hour;
  *mi = minute;
  *sec = second + fraction;
  return true;
}

}  // namespace

bool ParseDate(std::u16string_view text, DATE* out) {
  Scanner s(text);
  s.SkipSpaces();
  int year = 1899;
  unsigned month = 12, day = 30;
  bool haveDate = false;
  const size_t start = s.pos();
  unsigned a, digits;
  if (s.Number(4, &a, &digits)) {
    if (digits == 4 && s.Take(u'-')) {
      unsigned mo, d;
      if (!s.Number(2, &mo) || !s.Take(u'-') || !s.Number(2, &d)) return false;
      year = static_cast<int>(a);
      month = mo;
      day = d;
      haveDate = true;
    } else if (digits <= 2 && s.Take(u'/')) {
      unsigned d, y, ydigits;
      if (!s.Number(2, &d) || !s.Take(u'/') || !s.Number(4, &y, &ydigits) || ydigits != 4)
        return false;
      year = static_cast<int>(y);
      month = a;
      day = d;
      haveDate = true;
    } else {
      s.set_pos(start);
    }
  }
  unsigned h = 0, mi = 0;
  double sec = 0;
  bool haveTime = false;
  if (haveDate) {
    if (!s.Take(u'T')) s.SkipSpaces();
  }
  if (!s.AtEnd()) {
    if (!ParseTime(s, &h, &mi, &sec)) return false;
    haveTime = true;
    s.SkipSpaces();
    const bool am = s.Word(u"AM");
    const bool pm = !am && s.Word(u"PM");
    if (am || pm) {
      if (h < 1 || h > 12) return false;
      if (h == 12) h = 0;
      if (pm) h += 12;
    }
  }
  if (!haveDate && !haveTime) return false;
  s.SkipSpaces();
  if (!s.AtEnd()) return false;
  if (!haveDate) {
    if (h > 23 || mi > 59 || sec >= 60) return false;
    *out = (h * 3600.0 + mi * 60.0 + sec) / kSecondsPerDay;
    return true;
  }
  return Encode(year, month, day, h, mi, sec, out);
}

}  // namespace zyl::platform

INT SystemTimeToVariantTime(LPSYSTEMTIME lpSystemTime, DOUBLE* pvtime) {
  if (!lpSystemTime || !pvtime) return FALSE;
  const SYSTEMTIME& st = *lpSystemTime;
  DATE date;
  if (!Encode(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, &date)) return FALSE;
  *pvtime = date;
  return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
  if (!lpSystemTime) return FALSE;
  LONGLONG days, seconds;
  if (!Decode(vtime, &days, &seconds)) return FALSE;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days - kEpochShift, &y, &mo, &d);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  // 1899-12-30 was a Saturday (6).
  st.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 6) % 7);
  st.wHour = static_cast<WORD>(seconds / 3600);
  st.wMinute = static_cast<WORD>(seconds / 60 % 60);
  st.wSecond = static_cast<WORD>(seconds % 60);
  st.wMilliseconds = 0;
  *lpSystemTime = st;
  return TRUE;
}

HRESULT VarDateFromStr(const OLECHAR* strIn, LCID, ULONG, DATE* pdateOut) {
  if (!strIn || !pdateOut) return E_INVALIDARG;
  std::u16string_view text(strIn);
  DATE date;
  if (!zyl::platform::ParseDate(text, &date)) return DISP_E_TYPEMISMATCH;
  *pdateOut = date;
  return S_OK;
}

HRESULT VarBstrFromDate(DATE dateIn, LCID, ULONG dwFlags, BSTR* pbstrOut) {
  if (!pbstrOut) return E_INVALIDARG;
  std::u16string text;
  if (!zyl::platform::FormatDate(dateIn, dwFlags, &text)) return E_INVALIDARG;
  *pbstrOut = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pbstrOut ? S_OK : E_OUTOFMEMORY;
}
