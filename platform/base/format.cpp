/*
 * Implements the printf-style and StringCch/StringCb functions for wide and narrow text. The
 * exported functions are thin wrappers over templates on the character type, and the formatting
 * ones reach the shared engine through FormatVa. The engine reports the full output length even
 * when the buffer is smaller, and each template uses that length to apply its own family's rules
 * for truncation, termination and return value. The CRT-style templates report failure by -1,
 * mostly with errno, while the StringCch and StringCb ones return an HRESULT.
 */
#include "platform/base/format.h"

#include <cerrno>
#include <climits>

#include "platform/base/errors.h"
#include "platform/base/format_engine.h"

namespace zyl::platform {
namespace {

using format_internal::Sink;
using format_internal::VaArgs;

// Callers compare `length` with their capacity to detect truncation, and must look at `ok`
// separately for a format the engine refused.
struct Outcome {
  bool ok;
  size_t length;  // of the whole output, also beyond the capacity
};

// Runs the engine on a copy of `ap`, so the caller's list stays unread.
template <class C>
bool FormatVa(Sink<C>& sink, const C* format, va_list ap) {
  // A va_copy needs its va_end in the same function, so the engine's result is held in `ok` until
  // the copy has been released.
  va_list copy;
  va_copy(copy, ap);
  VaArgs args(&copy);
  bool ok = format_internal::FormatTo(sink, format, args);
  va_end(copy);
  return ok;
}

// Writes at most `capacity` characters of the output into `buffer` (no
// terminator) and reports the full length.
template <class C>
Outcome FormatInto(C* buffer, size_t capacity, const C* format, va_list ap) {
  Sink<C> sink;
  sink.buffer = buffer;
  // Without a buffer the capacity is 0, so the run only measures; the size queries rely on this.
  sink.capacity = buffer ? capacity : 0;
  bool ok = FormatVa(sink, format, ap);
  return {ok, sink.length};
}

// With count 4, "abc" is terminated and returns 3, "abcd" fills the buffer without a terminator
// and returns 4, and "abcde" returns -1 with no terminator written. Callers must not assume a
// terminated buffer unless the result is below count.
template <class C>
int VsnPrintf(C* buffer, size_t count, const C* format, va_list ap) {
  if (!format || (!buffer && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  Outcome r = FormatInto(buffer, count, format, ap);
  if (!r.ok) {
    errno = EINVAL;
    return -1;
  }
  if (r.length > INT_MAX) return -1;
  if (!buffer) return static_cast<int>(r.length);  // size query
  if (r.length < count) {
    buffer[r.length] = 0;
    return static_cast<int>(r.length);
  }
  if (r.length == count) return static_cast<int>(count);
  return -1;
}

template <class C>
int VscPrintf(const C* format, va_list ap) {
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  // The character type is given explicitly because it cannot be deduced from a nullptr argument.
  Outcome r = FormatInto<C>(nullptr, 0, format, ap);
  if (!r.ok) {
    errno = EINVAL;
    return -1;
  }
  return r.length > INT_MAX ? -1 : static_cast<int>(r.length);
}

template <class C>
int VsPrintfS(C* buffer, size_t size, const C* format, va_list ap) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!format) {
    buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  Outcome r = FormatInto(buffer, size, format, ap);
  // The length must stay below `size` to leave room for the terminator: with size 4, "abc" fits
  // and "abcd" does not. Part of the output may already be in the buffer by now, so it is emptied
  // instead of being left cut or unterminated.
  if (!r.ok || r.length >= size || r.length > INT_MAX) {
    buffer[0] = 0;
    errno = r.ok ? ERANGE : EINVAL;
    return -1;
  }
  buffer[r.length] = 0;
  return static_cast<int>(r.length);
}

template <class C>
int VsnPrintfS(C* buffer, size_t size, size_t count, const C* format, va_list ap) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!format) {
    buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  // Cutting the text is an accepted outcome only when the caller asked for it, by _TRUNCATE or by
  // a count that fits the buffer with a terminator. Otherwise overflow is an error that empties
  // the buffer.
  bool truncate_allowed = count == _TRUNCATE || count < size;
  // The limit leaves room for the terminator. Size 8 with count 3 gives limit 3, so "abcdef" is
  // stored as "abc" and returns -1. Size 4 with count 8 also gives limit 3, but there "abcd"
  // empties the buffer and sets ERANGE.
  size_t limit = count == _TRUNCATE ? size - 1 : (count < size ? count : size - 1);
  Outcome r = FormatInto(buffer, limit, format, ap);
  if (!r.ok) {
    buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  if (r.length <= limit && r.length <= INT_MAX) {
    buffer[r.length] = 0;
    return static_cast<int>(r.length);
  }
  if (truncate_allowed) {
    buffer[limit] = 0;
    return -1;
  }
  buffer[0] = 0;
  errno = ERANGE;
  return -1;
}

// Counts the terminator, so at most 1023 characters of text are written.
constexpr size_t kWsprintfMax = 1024;

template <class C>
int WvsPrintf(C* buffer, const C* format, va_list ap) {
  // No buffer size is passed in, so the caller must provide room for the whole output, up to
  // kWsprintfMax characters. Longer output is cut, and the return value counts what was kept.
  if (!buffer || !format) return 0;
  Outcome r = FormatInto(buffer, kWsprintfMax - 1, format, ap);
  size_t n = r.length < kWsprintfMax - 1 ? r.length : kWsprintfMax - 1;
  buffer[n] = 0;
  return static_cast<int>(n);
}

// Tests the bound before reading, so s[max] is not touched. A result equal to `max` means no
// terminator was found, which StringCchCat and StringCchLength treat as an invalid argument.
template <class C>
size_t Length(const C* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

template <class C>
HRESULT StringCchVPrintf(C* dest, size_t cch, const C* format, va_list ap) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH || !dest) return STRSAFE_E_INVALID_PARAMETER;
  if (!format) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // One character is held back for the terminator. With cch 4, "abcd" leaves "abc" in the buffer
  // and returns STRSAFE_E_INSUFFICIENT_BUFFER, so truncated text is still terminated.
  Outcome r = FormatInto(dest, cch - 1, format, ap);
  if (r.ok && r.length <= cch - 1) {
    dest[r.length] = 0;
    return S_OK;
  }
  dest[r.length < cch - 1 ? r.length : cch - 1] = 0;
  return STRSAFE_E_INSUFFICIENT_BUFFER;
}

template <class C>
HRESULT StringCchCopyN(C* dest, size_t cch, const C* src, size_t max_copy) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH || !dest) return STRSAFE_E_INVALID_PARAMETER;
  if (!src || max_copy > STRSAFE_MAX_CCH) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t i = 0;
  // The bounds come before src[i], so a source without a terminator is read for at most max_copy
  // characters.
  while (i < cch - 1 && i < max_copy && src[i]) {
    dest[i] = src[i];
    ++i;
  }
  dest[i] = 0;
  // Separates text cut by the buffer from a copy that ended as asked. With cch 4 and source
  // "abcd", a max_copy of 10 stops at i = 3 with 'd' left over and fails, while a max_copy of 3
  // yields the same "abc" and succeeds.
  if (i == cch - 1 && i < max_copy && src[i]) return STRSAFE_E_INSUFFICIENT_BUFFER;
  return S_OK;
}

template <class C>
HRESULT StringCchCat(C* dest, size_t cch, const C* src) {
  if (cch == 0 || cch > STRSAFE_MAX_CCH || !dest) return STRSAFE_E_INVALID_PARAMETER;
  size_t used = Length(dest, cch);
  if (used == cch) return STRSAFE_E_INVALID_PARAMETER;  // destination not terminated
  // A null source leaves the destination as it was, whereas StringCchCopyN empties it.
  if (!src) return STRSAFE_E_INVALID_PARAMETER;
  // `used` is below cch here, so at least one character of room remains. Appending "cde" to "ab"
  // with cch 5 leaves 3, which stores "abcd" and reports the insufficient buffer.
  return StringCchCopyN(dest + used, cch - used, src, STRSAFE_MAX_CCH);
}

template <class C>
HRESULT StringCchLength(const C* psz, size_t cch_max, size_t* out) {
  HRESULT hr = S_OK;
  size_t n = 0;
  if (!psz || cch_max > STRSAFE_MAX_CCH) {
    hr = STRSAFE_E_INVALID_PARAMETER;
  } else {
    n = Length(psz, cch_max);
    // The terminator must lie within cch_max: "abc" needs at least 4. A cch_max of 0 ends here as
    // well.
    if (n == cch_max) {
      hr = STRSAFE_E_INVALID_PARAMETER;
      n = 0;
    }
  }
  if (out) *out = n;
  return hr;
}

template <class C>
HRESULT StringCbLength(const C* psz, size_t cb_max, size_t* out) {
  size_t cch = 0;
  // A size that is not a whole number of characters is rounded down, so 7 bytes of wide text allow
  // 3 characters. The length goes back in bytes without the terminator: 6 for a wide "abc".
  HRESULT hr = cb_max > STRSAFE_MAX_CCH * sizeof(C)
                   ? STRSAFE_E_INVALID_PARAMETER
                   : StringCchLength(psz, cb_max / sizeof(C), &cch);
  if (out) *out = FAILED(hr) ? 0 : cch * sizeof(C);
  return hr;
}

// An oversized byte count maps to one more than STRSAFE_MAX_CCH so that the callee's range check
// refuses it; plain division could round a slightly too large count down to the accepted maximum.
// For WCHAR, 5 bytes give 2 characters, and 1 byte gives 0, which the callee refuses too.
template <class C>
size_t CchFromCb(size_t cb) {
  return cb > STRSAFE_MAX_CCH * sizeof(C) ? STRSAFE_MAX_CCH + size_t{1} : cb / sizeof(C);
}

// Lets the sink grow a string instead of filling a fixed buffer. A null or refused format returns
// an empty string, which the caller cannot tell from output that is really empty.
template <class C>
std::basic_string<C> FormatToString(const C* format, va_list ap) {
  std::basic_string<C> text;
  if (!format) return text;
  Sink<C> sink;
  sink.text = &text;
  if (!FormatVa(sink, format, ap)) text.clear();
  return text;
}

}  // namespace

std::u16string FormatVW(const WCHAR* format, va_list args) { return FormatToString(format, args); }
std::string FormatVA(const char* format, va_list args) { return FormatToString(format, args); }

std::u16string FormatW(const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string text = FormatToString(format, ap);
  va_end(ap);
  return text;
}

std::string FormatA(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = FormatToString(format, ap);
  va_end(ap);
  return text;
}

}  // namespace zyl::platform

using namespace zyl::platform;

// Must be the whole body of a variadic function whose last named parameter is called `format`,
// because va_start names it. The result is stored first so that va_end runs before the return.
#define ZYL_VARARGS_FORWARD(call) \
  va_list ap;                     \
  va_start(ap, format);           \
  auto result = call;             \
  va_end(ap);                     \
  return result

int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  return VsnPrintf(buffer, count, format, args);
}
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  ZYL_VARARGS_FORWARD(VsnPrintf(buffer, count, format, ap));
}
int _vscwprintf(const WCHAR* format, va_list args) { return VscPrintf(format, args); }
int _scwprintf(const WCHAR* format, ...) { ZYL_VARARGS_FORWARD(VscPrintf(format, ap)); }
int vswprintf_s(WCHAR* buffer, size_t size_in_words, const WCHAR* format, va_list args) {
  return VsPrintfS(buffer, size_in_words, format, args);
}
int swprintf_s(WCHAR* buffer, size_t size_in_words, const WCHAR* format, ...) {
  ZYL_VARARGS_FORWARD(VsPrintfS(buffer, size_in_words, format, ap));
}
int _vsnwprintf_s(WCHAR* buffer, size_t size_of_buffer, size_t count, const WCHAR* format,
                  va_list args) {
  return VsnPrintfS(buffer, size_of_buffer, count, format, args);
}
int _snwprintf_s(WCHAR* buffer, size_t size_of_buffer, size_t count, const WCHAR* format, ...) {
  ZYL_VARARGS_FORWARD(VsnPrintfS(buffer, size_of_buffer, count, format, ap));
}
int wvsprintfW(LPWSTR buffer, LPCWSTR format, va_list args) { return WvsPrintf(buffer, format, args); }
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) { ZYL_VARARGS_FORWARD(WvsPrintf(buffer, format, ap)); }

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return VsnPrintf(buffer, count, format, args);
}
int _snprintf(char* buffer, size_t count, const char* format, ...) {
  ZYL_VARARGS_FORWARD(VsnPrintf(buffer, count, format, ap));
}
int _vscprintf(const char* format, va_list args) { return VscPrintf(format, args); }
int _scprintf(const char* format, ...) { ZYL_VARARGS_FORWARD(VscPrintf(format, ap)); }
int vsprintf_s(char* buffer, size_t size_in_bytes, const char* format, va_list args) {
  return VsPrintfS(buffer, size_in_bytes, format, args);
}
int sprintf_s(char* buffer, size_t size_in_bytes, const char* format, ...) {
  ZYL_VARARGS_FORWARD(VsPrintfS(buffer, size_in_bytes, format, ap));
}
int _vsnprintf_s(char* buffer, size_t size_of_buffer, size_t count, const char* format,
                 va_list args) {
  return VsnPrintfS(buffer, size_of_buffer, count, format, args);
}
int _snprintf_s(char* buffer, size_t size_of_buffer, size_t count, const char* format, ...) {
  ZYL_VARARGS_FORWARD(VsnPrintfS(buffer, size_of_buffer, count, format, ap));
}
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args) { return WvsPrintf(buffer, format, args); }
int wsprintfA(LPSTR buffer, LPCSTR format, ...) { ZYL_VARARGS_FORWARD(WvsPrintf(buffer, format, ap)); }

HRESULT StringCchVPrintfW(LPWSTR dest, size_t cch_dest, LPCWSTR format, va_list args) {
  return StringCchVPrintf(dest, cch_dest, format, args);
}
HRESULT StringCchPrintfW(LPWSTR dest, size_t cch_dest, LPCWSTR format, ...) {
  ZYL_VARARGS_FORWARD(StringCchVPrintf(dest, cch_dest, format, ap));
}
HRESULT StringCbVPrintfW(LPWSTR dest, size_t cb_dest, LPCWSTR format, va_list args) {
  return StringCchVPrintf(dest, CchFromCb<WCHAR>(cb_dest), format, args);
}
HRESULT StringCbPrintfW(LPWSTR dest, size_t cb_dest, LPCWSTR format, ...) {
  ZYL_VARARGS_FORWARD(StringCchVPrintf(dest, CchFromCb<WCHAR>(cb_dest), format, ap));
}
// The copy limit is the largest accepted value, so only the end of the source or of the
// destination stops the copy.
HRESULT StringCchCopyW(LPWSTR dest, size_t cch_dest, LPCWSTR src) {
  return StringCchCopyN(dest, cch_dest, src, STRSAFE_MAX_CCH);
}
HRESULT StringCchCopyNW(LPWSTR dest, size_t cch_dest, LPCWSTR src, size_t cch_to_copy) {
  return StringCchCopyN(dest, cch_dest, src, cch_to_copy);
}
HRESULT StringCchCatW(LPWSTR dest, size_t cch_dest, LPCWSTR src) { return StringCchCat(dest, cch_dest, src); }
HRESULT StringCchLengthW(LPCWSTR psz, size_t cch_max, size_t* pcch_length) {
  return StringCchLength(psz, cch_max, pcch_length);
}
HRESULT StringCbCopyW(LPWSTR dest, size_t cb_dest, LPCWSTR src) {
  return StringCchCopyN(dest, CchFromCb<WCHAR>(cb_dest), src, STRSAFE_MAX_CCH);
}
HRESULT StringCbCatW(LPWSTR dest, size_t cb_dest, LPCWSTR src) {
  return StringCchCat(dest, CchFromCb<WCHAR>(cb_dest), src);
}
HRESULT StringCbLengthW(LPCWSTR psz, size_t cb_max, size_t* pcb_length) {
  return StringCbLength(psz, cb_max, pcb_length);
}

HRESULT StringCchVPrintfA(LPSTR dest, size_t cch_dest, LPCSTR format, va_list args) {
  return StringCchVPrintf(dest, cch_dest, format, args);
}
HRESULT StringCchPrintfA(LPSTR dest, size_t cch_dest, LPCSTR format, ...) {
  ZYL_VARARGS_FORWARD(StringCchVPrintf(dest, cch_dest, format, ap));
}
// For char the conversion leaves accepted sizes unchanged and matters only for those above the
// limit.
HRESULT StringCbVPrintfA(LPSTR dest, size_t cb_dest, LPCSTR format, va_list args) {
  return StringCchVPrintf(dest, CchFromCb<char>(cb_dest), format, args);
}
HRESULT StringCbPrintfA(LPSTR dest, size_t cb_dest, LPCSTR format, ...) {
  ZYL_VARARGS_FORWARD(StringCchVPrintf(dest, CchFromCb<char>(cb_dest), format, ap));
}
HRESULT StringCchCopyA(LPSTR dest, size_t cch_dest, LPCSTR src) {
  return StringCchCopyN(dest, cch_dest, src, STRSAFE_MAX_CCH);
}
HRESULT StringCchCopyNA(LPSTR dest, size_t cch_dest, LPCSTR src, size_t cch_to_copy) {
  return StringCchCopyN(dest, cch_dest, src, cch_to_copy);
}
HRESULT StringCchCatA(LPSTR dest, size_t cch_dest, LPCSTR src) { return StringCchCat(dest, cch_dest, src); }
HRESULT StringCchLengthA(LPCSTR psz, size_t cch_max, size_t* pcch_length) {
  return StringCchLength(psz, cch_max, pcch_length);
}
HRESULT StringCbCopyA(LPSTR dest, size_t cb_dest, LPCSTR src) {
  return StringCchCopyN(dest, CchFromCb<char>(cb_dest), src, STRSAFE_MAX_CCH);
}
HRESULT StringCbCatA(LPSTR dest, size_t cb_dest, LPCSTR src) {
  return StringCchCat(dest, CchFromCb<char>(cb_dest), src);
}
HRESULT StringCbLengthA(LPCSTR psz, size_t cb_max, size_t* pcb_length) {
  return StringCbLength(psz, cb_max, pcb_length);
}
