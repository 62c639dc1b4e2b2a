/*
 * Implements the Windows and C runtime string functions for 16-bit WCHAR, which the C library
 * cannot serve on Linux, where wchar_t has 32 bits. The public functions are thin: helpers in the
 * unnamed namespace do the comparing, number parsing, number formatting, bounded copying and case
 * mapping. Number parsing runs in two steps, one that reads sign and magnitude and one that clamps
 * them to the result type. Errors are reported through errno, a returned errno_t or SetLastError,
 * depending on the function family.
 */
#include "platform/base/wide_string.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/base/errors.h"

namespace {

// Simple one-to-one case pairs. See the header for the ranges covered.
char16_t ToUpper(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
  if (c < 0x100) {
    // 0xF7 is the division sign and has no case. 0xDF lies below the range and stays, having no
    // single-unit upper case here.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
    // The upper cases of 0xFF and 0xB5 lie outside Latin-1, so the offset of 32 does not apply.
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C;
    return c;
  }
  if (c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;
    if (c == 0x17F) return 'S';
    if (c == 0x178) return c;
    // In these two ranges the capital is the odd one of a pair (0x13A becomes 0x139); in the rest
    // of the block it is the even one (0x101 becomes 0x100).
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3AC && c <= 0x3CE) {
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 37);
    // Final sigma shares its capital with 0x3C3. The general offset below would give 0x3A2, which
    // is unassigned, so this test must come first.
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3CB) return static_cast<char16_t>(c - 32);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 63);
    return c;
  }
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
  return c;
}

// Not an exact inverse of ToUpper: final sigma 0x3C2 and long s 0x17F are lower case already and
// stay, though ToUpper merges them with 0x3C3 and 's'. The choice of fold therefore affects which
// strings are equal.
char16_t ToLower(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c < 0x100) {
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
    return c;
  }
  if (c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
    return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  }
  if (c >= 0x386 && c <= 0x3AB) {
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return static_cast<char16_t>(c + 37);
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return static_cast<char16_t>(c + 63);
    // 0x3A2 is an unassigned gap among the Greek capitals.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 32);
    return c;
  }
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);
  return c;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

template <class C>
size_t Len(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Compares up to n units; `fold` maps each unit before comparing. Units are
// compared as unsigned values.
template <class C, class Fold>
int Compare(const C* a, const C* b, size_t n, Fold fold) {
  using U = std::make_unsigned_t<C>;
  for (size_t i = 0; i < n; ++i) {
    U ca = static_cast<U>(fold(a[i]));
    U cb = static_cast<U>(fold(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both units are equal here, so a zero means both strings end together. This is what stops
    // calls that pass SIZE_MAX.
    if (ca == 0) return 0;
  }
  return 0;
}

auto kIdentity16 = [](char16_t c) { return c; };
// Folding to lower case also fixes the order: '_' (0x5F) sorts before letters, since 'A' is
// compared as 0x61.
auto kFold16 = [](char16_t c) { return ToLower(c); };
auto kIdentity8 = [](char c) { return c; };
auto kFold8 = [](char c) { return AsciiLower(c); };

int DigitValue(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every permitted base, so a non-digit ends the digit loop by the same test as a
  // digit that is too big.
  return 99;
}

bool IsSpace(char16_t c) { return c == ' ' || (c >= 9 && c <= 13); }

// Parses like strtoull: returns the magnitude (saturated at max), the sign,
// whether it overflowed and where it stopped.
struct Parsed {
  unsigned long long magnitude = 0;
  bool negative = false;
  bool overflow = false;
  // Has no default; ParseInteger sets it before its first return.
  const WCHAR* end;
};

Parsed ParseInteger(const WCHAR* s, int base) {
  Parsed r;
  r.end = s;
  // The result then has magnitude 0 and end equal to s, so callers can go on to convert it as
  // zero.
  if (!s || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return r;
  }
  const WCHAR* p = s;
  while (IsSpace(*p)) ++p;
  if (*p == '+' || *p == '-') r.negative = *p++ == '-';
  // The prefix counts only when a hex digit follows: "0xg" parses as 0 and stops at the 'x'. The
  // tests run left to right, so nothing past the terminator is read.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading zero is left in place as an octal digit, so "0" alone still counts as a number.
    base = p[0] == '0' ? 8 : 10;
  }
  const WCHAR* digits = p;
  for (int d; (d = DigitValue(*p)) < base; ++p) {
    // Tests before multiplying, as the product itself could wrap. In base 10, 1844674407370955161
    // followed by 6 exceeds the quotient and sets the flag. The loop still runs on, so that end
    // lies past all the digits, while magnitude keeps the last value that fitted.
    if (r.magnitude > (~0ull - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) r.overflow = true;
    if (!r.overflow) r.magnitude = r.magnitude * base + static_cast<unsigned>(d);
  }
  // Without a digit nothing is consumed, not even spaces or a sign.
  r.end = p == digits ? s : p;
  return r;
}

template <class T>
T ToSigned(const Parsed& r) {
  using U = std::make_unsigned_t<T>;
  // The negative side reaches one further: for 32 bits "-2147483648" is accepted, while
  // "2147483648" sets ERANGE and gives 2147483647.
  U limit = r.negative ? static_cast<U>(static_cast<U>(~U{0}) / 2 + 1) : static_cast<U>(~U{0}) / 2;
  if (r.overflow || r.magnitude > limit) {
    errno = ERANGE;
    return r.negative ? static_cast<T>(static_cast<U>(~U{0}) / 2 + 1) : static_cast<T>(~U{0} / 2);
  }
  // Negating in the unsigned type avoids signed overflow for the lowest value.
  return r.negative ? static_cast<T>(0 - static_cast<U>(r.magnitude)) : static_cast<T>(r.magnitude);
}

template <class T>
T ToUnsigned(const Parsed& r) {
  // The range check looks at the magnitude alone; a minus sign then wraps the value, so "-1" gives
  // 4294967295 in 32 bits without an error.
  if (r.overflow || r.magnitude > static_cast<T>(~T{0})) {
    errno = ERANGE;
    return static_cast<T>(~T{0});
  }
  T v = static_cast<T>(r.magnitude);
  return r.negative ? static_cast<T>(0 - v) : v;
}

// Takes no buffer size: the caller must provide room for the digits, a possible sign and the
// terminator.
WCHAR* UnsignedToText(unsigned long long v, bool negative, WCHAR* buffer, int radix) {
  if (!buffer) return buffer;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return buffer;
  }
  // Enough for the longest case, 64 binary digits. Digits come out lowest first and are reversed
  // into the buffer afterwards.
  char16_t tmp[72];
  size_t n = 0;
  do {
    unsigned d = static_cast<unsigned>(v % static_cast<unsigned>(radix));
    tmp[n++] = static_cast<char16_t>(d < 10 ? '0' + d : 'a' + d - 10);
    // The test comes after the first digit, so zero is written as "0".
    v /= static_cast<unsigned>(radix);
  } while (v);
  size_t o = 0;
  if (negative) buffer[o++] = '-';
  while (n) buffer[o++] = tmp[--n];
  buffer[o] = 0;
  return buffer;
}

WCHAR* SignedToText(long long v, WCHAR* buffer, int radix, unsigned long long unsigned_view) {
  // Only radix 10 shows a minus sign. Other radixes print the bit pattern from unsigned_view,
  // which callers cast at the original width: -1 as a 32-bit value in radix 16 is "ffffffff", not
  // sixteen digits.
  if (radix == 10 && v < 0) return UnsignedToText(0 - static_cast<unsigned long long>(v), true, buffer, 10);
  return UnsignedToText(unsigned_view, false, buffer, radix);
}

// The secure form of a number-to-text conversion: `to_text` writes the text
// into a scratch buffer, which must then fit `size` with its terminator.
template <class ToText>
errno_t ToTextS(WCHAR* buffer, size_t size, int radix, ToText to_text) {
  if (!buffer || size == 0) return EINVAL;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return EINVAL;
  }
  // Holds 64 digits, a sign and the terminator, so the unbounded conversion cannot overrun it; the
  // radix had to be checked first for that to hold.
  WCHAR text[72];
  to_text(text);
  const size_t n = Len(text);
  if (n + 1 > size) {
    buffer[0] = 0;
    return ERANGE;
  }
  std::memcpy(buffer, text, (n + 1) * sizeof(WCHAR));
  return 0;
}

// Shared by the bounded copy and append functions. Sizes count units including the terminator.
// Apart from truncation, a failure with a usable destination empties it, so a failed append also
// loses the text that was there.
template <class C>
errno_t CopyS(C* dest, size_t size, const C* src, size_t count, bool append) {
  if (!dest || size == 0) return EINVAL;
  size_t start = 0;
  if (append) {
    while (start < size && dest[start]) ++start;
    if (start == size) {  // destination not terminated
      dest[0] = 0;
      return EINVAL;
    }
  }
  if (!src) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t i = 0;
  size_t room = size - start;  // including the terminator
  while (i < count && src[i]) {
    // One place is kept for the terminator: with room for 4, "abc" fits, while "abcd" stops here
    // at i = 3.
    if (i + 1 >= room) {
      // Truncation on request keeps the part that fits and reports STRUNCATE instead of failing.
      if (count == _TRUNCATE) {
        dest[start + i] = 0;
        return STRUNCATE;
      }
      dest[0] = 0;
      return ERANGE;
    }
    dest[start + i] = src[i];
    ++i;
  }
  dest[start + i] = 0;
  return 0;
}

template <class C, class Map>
errno_t MapInPlaceS(C* s, size_t size, Map map) {
  if (!s) return EINVAL;
  size_t n = 0;
  while (n < size && s[n]) ++n;
  // No terminator within size units: the string is emptied rather than mapped in part. With size 0
  // nothing may be written at all.
  if (n == size) {
    if (size) s[0] = 0;
    return EINVAL;
  }
  for (size_t i = 0; i < n; ++i) s[i] = map(s[i]);
  return 0;
}

// Windows lets a character be passed in place of a string pointer; values below 0x10000 are taken
// as such. Null falls in this range too and comes back as null from the Char functions.
bool IsCharInPointer(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }

}  // namespace

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(Len(s)) : 0; }
int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

LPWSTR lstrcpyW(LPWSTR dest, LPCWSTR src) {
  if (!dest || !src) return nullptr;
  size_t i = 0;
  // The terminator is copied before it is tested, so the result is terminated.
  do dest[i] = src[i];
  while (src[i++]);
  return dest;
}
LPSTR lstrcpyA(LPSTR dest, LPCSTR src) {
  if (!dest || !src) return nullptr;
  return std::strcpy(dest, src);
}

template <class C>
static C* CopyN(C* dest, const C* src, int max_length) {
  if (!dest || !src) return nullptr;
  // No room even for a terminator, so the destination is left untouched.
  if (max_length <= 0) return dest;
  int i = 0;
  // max_length counts the terminator: 4 units of "abcdef" give "abc".
  for (; i < max_length - 1 && src[i]; ++i) dest[i] = src[i];
  dest[i] = 0;
  return dest;
}
LPWSTR lstrcpynW(LPWSTR dest, LPCWSTR src, int max_length) { return CopyN(dest, src, max_length); }
LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int max_length) { return CopyN(dest, src, max_length); }

LPWSTR lstrcatW(LPWSTR dest, LPCWSTR src) {
  if (!dest || !src) return nullptr;
  lstrcpyW(dest + Len(dest), src);
  return dest;
}
LPSTR lstrcatA(LPSTR dest, LPCSTR src) {
  if (!dest || !src) return nullptr;
  return std::strcat(dest, src);
}

static const char16_t kEmpty16[1] = {0};
static const char kEmpty8[1] = {0};

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  return Compare(a ? a : kEmpty16, b ? b : kEmpty16, SIZE_MAX, kIdentity16);
}
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  return Compare(a ? a : kEmpty16, b ? b : kEmpty16, SIZE_MAX, kFold16);
}
int lstrcmpA(LPCSTR a, LPCSTR b) { return Compare(a ? a : kEmpty8, b ? b : kEmpty8, SIZE_MAX, kIdentity8); }
int lstrcmpiA(LPCSTR a, LPCSTR b) { return Compare(a ? a : kEmpty8, b ? b : kEmpty8, SIZE_MAX, kFold8); }

size_t wcslen(const WCHAR* s) { return Len(s); }
size_t wcsnlen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}
int wcscmp(const WCHAR* a, const WCHAR* b) { return Compare(a, b, SIZE_MAX, kIdentity16); }
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) { return Compare(a, b, n, kIdentity16); }
WCHAR* wcscpy(WCHAR* dest, const WCHAR* src) {
  // The length is taken before anything is written and memmove permits overlap, so source and
  // destination may share memory.
  std::memmove(dest, src, (Len(src) + 1) * sizeof(WCHAR));
  return dest;
}
WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dest[i] = src[i];
  // Pads with zeros up to n. If the source has n or more units no terminator is written: n = 3
  // with "abcd" leaves just "abc".
  for (; i < n; ++i) dest[i] = 0;
  return dest;
}
WCHAR* wcscat(WCHAR* dest, const WCHAR* src) {
  wcscpy(dest + Len(dest), src);
  return dest;
}
WCHAR* wcsncat(WCHAR* dest, const WCHAR* src, size_t n) {
  WCHAR* d = dest + Len(dest);
  size_t i = 0;
  for (; i < n && src[i]; ++i) d[i] = src[i];
  // Written on top of the n units, so the destination needs room for its own text plus n + 1
  // units.
  d[i] = 0;
  return dest;
}
const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    // Compared before the end test, so searching for 0 finds the terminator instead of returning
    // null.
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }
const WCHAR* wcsstr(const WCHAR* haystack, const WCHAR* needle) {
  size_t n = Len(needle);
  if (n == 0) return haystack;
  for (const WCHAR* p = haystack; *p; ++p) {
    // Compared up to the first difference: never past the haystack's end.
    size_t k = 0;
    while (k < n && p[k] == needle[k]) ++k;
    if (k == n) return p;
  }
  return nullptr;
}
WCHAR* wcsstr(WCHAR* haystack, const WCHAR* needle) {
  return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(haystack), needle));
}
size_t wcsspn(const WCHAR* s, const WCHAR* accept) {
  // The end test is essential: wcschr finds a zero in the terminator of accept, so without it the
  // loop would run past the end of s.
  size_t n = 0;
  while (s[n] && wcschr(accept, s[n])) ++n;
  return n;
}
size_t wcscspn(const WCHAR* s, const WCHAR* reject) {
  size_t n = 0;
  while (s[n] && !wcschr(reject, s[n])) ++n;
  return n;
}
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return Compare(a, b, SIZE_MAX, kFold16); }
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) { return Compare(a, b, n, kFold16); }

// The copy comes from malloc and belongs to the caller, who releases it with free.
WCHAR* _wcsdup(const WCHAR* s) {
  if (!s) return nullptr;
  size_t bytes = (Len(s) + 1) * sizeof(WCHAR);
  auto* copy = static_cast<WCHAR*>(std::malloc(bytes));
  if (copy) std::memcpy(copy, s, bytes);
  else errno = ENOMEM;
  return copy;
}
char* _strdup(const char* s) {
  if (!s) return nullptr;
  size_t bytes = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(bytes));
  if (copy) std::memcpy(copy, s, bytes);
  else errno = ENOMEM;
  return copy;
}

// The result has 32 bits, unlike `long` on 64-bit Linux, and is clamped to that range. errno is
// set only on error and never cleared, so a caller who wants to detect overflow must zero it
// first.
LONG wcstol(const WCHAR* s, WCHAR** end, int base) {
  Parsed r = ParseInteger(s, base);
  if (end) *end = const_cast<WCHAR*>(r.end);
  return ToSigned<int32_t>(r);
}
ULONG wcstoul(const WCHAR* s, WCHAR** end, int base) {
  Parsed r = ParseInteger(s, base);
  if (end) *end = const_cast<WCHAR*>(r.end);
  return ToUnsigned<uint32_t>(r);
}
LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base) {
  Parsed r = ParseInteger(s, base);
  if (end) *end = const_cast<WCHAR*>(r.end);
  return ToSigned<int64_t>(r);
}
ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base) {
  Parsed r = ParseInteger(s, base);
  if (end) *end = const_cast<WCHAR*>(r.end);
  return ToUnsigned<uint64_t>(r);
}
// Parsing stops at the first non-digit, so "12abc" gives 12; out-of-range text is clamped as in
// wcstol.
int _wtoi(const WCHAR* s) { return s ? ToSigned<int32_t>(ParseInteger(s, 10)) : 0; }
LONG _wtol(const WCHAR* s) { return s ? ToSigned<int32_t>(ParseInteger(s, 10)) : 0; }
LONGLONG _wtoi64(const WCHAR* s) { return s ? ToSigned<int64_t>(ParseInteger(s, 10)) : 0; }

WCHAR* _itow(int value, WCHAR* buffer, int radix) {
  // The cast to 32 bits must come before the widening to 64, or negative values would print with
  // extra leading digits.
  return SignedToText(value, buffer, radix, static_cast<uint32_t>(value));
}
WCHAR* _ltow(LONG value, WCHAR* buffer, int radix) {
  return SignedToText(value, buffer, radix, static_cast<uint32_t>(value));
}
WCHAR* _ultow(ULONG value, WCHAR* buffer, int radix) { return UnsignedToText(value, false, buffer, radix); }
WCHAR* _i64tow(LONGLONG value, WCHAR* buffer, int radix) {
  return SignedToText(value, buffer, radix, static_cast<uint64_t>(value));
}
WCHAR* _ui64tow(ULONGLONG value, WCHAR* buffer, int radix) {
  return UnsignedToText(value, false, buffer, radix);
}
errno_t _itow_s(int value, WCHAR* buffer, size_t size, int radix) {
  return ToTextS(buffer, size, radix, [&](WCHAR* text) { _itow(value, text, radix); });
}
errno_t _ultow_s(ULONG value, WCHAR* buffer, size_t size, int radix) {
  return ToTextS(buffer, size, radix, [&](WCHAR* text) { _ultow(value, text, radix); });
}

// One below SIZE_MAX means no limit while staying distinct from _TRUNCATE, which is the highest
// size_t value on Windows; text that is too long then fails instead of being cut.
errno_t wcscpy_s(WCHAR* dest, size_t size, const WCHAR* src) { return CopyS(dest, size, src, SIZE_MAX - 1, false); }
errno_t wcsncpy_s(WCHAR* dest, size_t size, const WCHAR* src, size_t count) {
  return CopyS(dest, size, src, count, false);
}
errno_t wcscat_s(WCHAR* dest, size_t size, const WCHAR* src) { return CopyS(dest, size, src, SIZE_MAX - 1, true); }
errno_t wcsncat_s(WCHAR* dest, size_t size, const WCHAR* src, size_t count) {
  return CopyS(dest, size, src, count, true);
}
errno_t strcpy_s(char* dest, size_t size, const char* src) { return CopyS(dest, size, src, SIZE_MAX - 1, false); }
errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count) {
  return CopyS(dest, size, src, count, false);
}
errno_t strcat_s(char* dest, size_t size, const char* src) { return CopyS(dest, size, src, SIZE_MAX - 1, true); }
errno_t strncat_s(char* dest, size_t size, const char* src, size_t count) {
  return CopyS(dest, size, src, count, true);
}

int _stricmp(const char* a, const char* b) { return Compare(a, b, SIZE_MAX, kFold8); }
int _strnicmp(const char* a, const char* b, size_t n) { return Compare(a, b, n, kFold8); }

errno_t _wcsupr_s(WCHAR* s, size_t size) { return MapInPlaceS(s, size, ToUpper); }
errno_t _wcslwr_s(WCHAR* s, size_t size) { return MapInPlaceS(s, size, ToLower); }
WCHAR* _wcsupr(WCHAR* s) {
  // No bound is given here, so the string must be terminated.
  if (s) MapInPlaceS(s, SIZE_MAX, ToUpper);
  return s;
}
WCHAR* _wcslwr(WCHAR* s) {
  if (s) MapInPlaceS(s, SIZE_MAX, ToLower);
  return s;
}
// Bytes from 0x80 up are left alone, so multi-byte UTF-8 sequences survive unchanged.
errno_t _strupr_s(char* s, size_t size) { return MapInPlaceS(s, size, AsciiUpper); }
errno_t _strlwr_s(char* s, size_t size) { return MapInPlaceS(s, size, AsciiLower); }

WCHAR towupper(WCHAR c) { return ToUpper(c); }
WCHAR towlower(WCHAR c) { return ToLower(c); }

LPWSTR CharUpperW(LPWSTR s) {
  if (IsCharInPointer(s))
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(ToUpper(static_cast<char16_t>(reinterpret_cast<uintptr_t>(s)))));
  return _wcsupr(s);
}
LPWSTR CharLowerW(LPWSTR s) {
  if (IsCharInPointer(s))
    return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(ToLower(static_cast<char16_t>(reinterpret_cast<uintptr_t>(s)))));
  return _wcslwr(s);
}
DWORD CharUpperBuffW(LPWSTR s, DWORD length) {
  if (!s) return 0;
  // Runs over exactly length units; a zero inside the buffer does not end it and no terminator is
  // needed.
  for (DWORD i = 0; i < length; ++i) s[i] = ToUpper(s[i]);
  return length;
}
DWORD CharLowerBuffW(LPWSTR s, DWORD length) {
  if (!s) return 0;
  for (DWORD i = 0; i < length; ++i) s[i] = ToLower(s[i]);
  return length;
}
LPSTR CharUpperA(LPSTR s) {
  // In the character form the result goes through unsigned char, as sign extension would otherwise
  // turn a byte such as 0xE9 into a huge pointer value.
  if (IsCharInPointer(s))
    return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<unsigned char>(
        AsciiUpper(static_cast<char>(reinterpret_cast<uintptr_t>(s))))));
  MapInPlaceS(s, SIZE_MAX, AsciiUpper);
  return s;
}
LPSTR CharLowerA(LPSTR s) {
  if (IsCharInPointer(s))
    return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(static_cast<unsigned char>(
        AsciiLower(static_cast<char>(reinterpret_cast<uintptr_t>(s))))));
  MapInPlaceS(s, SIZE_MAX, AsciiLower);
  return s;
}

// Returns one of the CSTR_ constants, with 0 kept for errors, so the result must be compared with
// CSTR_EQUAL and not with 0. A length of -1 means terminated text; with explicit lengths, embedded
// zeros are compared like other units.
int CompareStringOrdinal(LPCWSTR a, int length_a, LPCWSTR b, int length_b, BOOL ignore_case) {
  if (!a || !b || length_a < -1 || length_b < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t na = length_a == -1 ? Len(a) : static_cast<size_t>(length_a);
  size_t nb = length_b == -1 ? Len(b) : static_cast<size_t>(length_b);
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i) {
    // Folds to upper case, unlike _wcsicmp, so the order can differ: '_' (0x5F) sorts after 'a',
    // which is compared as 0x41.
    char16_t ca = ignore_case ? ToUpper(a[i]) : a[i];
    char16_t cb = ignore_case ? ToUpper(b[i]) : b[i];
    if (ca != cb) return ca < cb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  // The common part is equal, so length decides: "ab" sorts before "abc".
  if (na == nb) return CSTR_EQUAL;
  return na < nb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}
