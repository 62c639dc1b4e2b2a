// The printf-style formatting engine shared by every formatting function of
// the platform (the _vsnwprintf family, wsprintf, StringCchPrintf, FormatW,
// FormatMessage inserts). Internal to platform/base: callers use format.h.
//
// One template for both output widths: CharT is char (UTF-8 output) or
// char16_t (UTF-16 output). The argument source is a template parameter too,
// so that FormatMessage can feed the engine from an array of pointer-sized
// values instead of a va_list.
//
// Windows rules: in a wide format %s/%c take wide arguments and %S/%C narrow
// ones; in a narrow format the reverse. h forces narrow, l/w force wide.
// l is 32-bit (Windows long); I64, ll, q are 64-bit; I, z, t, j are 64-bit.
// %p prints 16 upper-case hex digits. %n and unknown conversions fail the
// whole call. Text crossing widths is converted UTF-8 <-> UTF-16 lossily
// (ill-formed sequences become U+FFFD); same-width text is copied unchanged,
// so unpaired surrogates in a wide %s reach wide output as they are.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/base/types.h"
#include "platform/base/utf.h"

namespace zyl::platform::format_internal {

// Collects output: writes the first `capacity` characters into `buffer` (or
// appends everything to `text` when it is set) and counts all of them.
template <class CharT>
struct Sink {
  CharT* buffer = nullptr;
  size_t capacity = 0;
  std::basic_string<CharT>* text = nullptr;
  size_t length = 0;

  void Put(CharT c) {
    if (text) {
      text->push_back(c);
    } else if (length < capacity) {
      buffer[length] = c;
    }
    ++length;
  }
  void Put(const CharT* s, size_t n) {
    if (text) {
      text->append(s, n);
    } else if (length < capacity) {
      size_t room = capacity - length;
      std::memcpy(buffer + length, s, (n < room ? n : room) * sizeof(CharT));
    }
    length += n;
  }
  // Only what lands in the buffer is written: a huge width costs nothing
  // beyond the capacity.
  void Fill(CharT c, size_t n) {
    if (text) {
      text->append(n, c);
    } else if (length < capacity) {
      size_t room = capacity - length;
      std::fill_n(buffer + length, n < room ? n : room, c);
    }
    length += n;
  }
};

// Arguments from a va_list (the caller owns the va_list and its va_end).
class VaArgs {
 public:
  explicit VaArgs(va_list* ap) : ap_(ap) {}
  int32_t Int32() { return va_arg(*ap_, int); }
  int64_t Int64() { return va_arg(*ap_, long long); }
  double Double() { return va_arg(*ap_, double); }
  long double LongDouble() { return va_arg(*ap_, long double); }
  const void* Pointer() { return va_arg(*ap_, const void*); }

 private:
  va_list* ap_;
};

// Arguments from an array of pointer-sized values (FormatMessage with
// FORMAT_MESSAGE_ARGUMENT_ARRAY, or values read from a va_list by insert
// number). Reading beyond `count` yields 0.
class ArrayArgs {
 public:
  ArrayArgs(const uintptr_t* values, size_t count) : values_(values), count_(count) {}
  int32_t Int32() { return static_cast<int32_t>(Next()); }
  int64_t Int64() { return static_cast<int64_t>(Next()); }
  double Double() {
    uintptr_t v = Next();
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
  }
  long double LongDouble() { return Double(); }
  const void* Pointer() { return reinterpret_cast<const void*>(Next()); }

 private:
  uintptr_t Next() { return index_ < count_ ? values_[index_++] : 0; }
  const uintptr_t* values_;
  size_t count_;
  size_t index_ = 0;
};

enum class Size { kNone, kChar, kShort, kLong32, kInt64, kPtr, kLongDouble, kWide };

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
  Size size = Size::kNone;
  char conv = 0;
};

template <class CharT>
constexpr bool kWideOutput = std::is_same_v<CharT, char16_t>;

// Emits ASCII text (digits, float renderings) into the sink.
template <class CharT>
void PutAscii(Sink<CharT>& out, const char* s, size_t n) {
  if constexpr (kWideOutput<CharT>) {
    for (size_t i = 0; i < n; ++i) out.Put(static_cast<CharT>(static_cast<unsigned char>(s[i])));
  } else {
    out.Put(s, n);
  }
}

// Length of a string of at most `limit` units (limit < 0: unbounded).
template <class T>
size_t BoundedLength(const T* s, int limit) {
  size_t n = 0;
  if (limit < 0) {
    while (s[n]) ++n;
  } else {
    while (n < static_cast<size_t>(limit) && s[n]) ++n;
  }
  return n;
}

// Cuts converted text to at most `limit` units without splitting a character.
inline void CutAtCharBoundary(std::u16string& s, size_t limit) {
  if (s.size() <= limit) return;
  if (limit > 0 && s[limit - 1] >= 0xD800 && s[limit - 1] <= 0xDBFF) --limit;
  s.resize(limit);
}
inline void CutAtCharBoundary(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  s.resize(limit);
}

template <class CharT>
void Pad(Sink<CharT>& out, const Spec& spec, size_t body) {
  if (spec.width > 0 && static_cast<size_t>(spec.width) > body)
    out.Fill(static_cast<CharT>(' '), static_cast<size_t>(spec.width) - body);
}

// `n` characters of text, padded to the width on the side the conversion's flags ask for.
template <class CharT>
void PutPadded(Sink<CharT>& out, const Spec& spec, const CharT* s, size_t n) {
  if (!spec.left) Pad(out, spec, n);
  out.Put(s, n);
  if (spec.left) Pad(out, spec, n);
}

template <class CharT, class SrcT>
void PutString(Sink<CharT>& out, const Spec& spec, const SrcT* s) {
  static constexpr CharT kNull[] = {'(', 'n', 'u', 'l', 'l', ')'};
  if (!s) {
    size_t n = sizeof kNull / sizeof kNull[0];
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < n) n = spec.precision;
    PutPadded(out, spec, kNull, n);
    return;
  }
  size_t n = BoundedLength(s, spec.precision);
  if constexpr (std::is_same_v<CharT, SrcT>) {
    PutPadded(out, spec, s, n);
  } else {
    std::basic_string<CharT> converted;
    if constexpr (kWideOutput<CharT>) {
      converted = Utf8ToUtf16Lossy(std::string_view(s, n));
    } else {
      converted = Utf16ToUtf8Lossy(std::u16string_view(s, n));
    }
    if (spec.precision >= 0) CutAtCharBoundary(converted, static_cast<size_t>(spec.precision));
    PutPadded(out, spec, converted.data(), converted.size());
  }
}

// One character argument: `wide` says whether it is a UTF-16 unit.
template <class CharT>
void PutChar(Sink<CharT>& out, const Spec& spec, uint32_t value, bool wide) {
  CharT units[4];
  size_t n = 0;
  if constexpr (kWideOutput<CharT>) {
    if (wide) {
      units[n++] = static_cast<char16_t>(value & 0xFFFF);
    } else {
      unsigned char b = static_cast<unsigned char>(value);
      units[n++] = b < 0x80 ? static_cast<char16_t>(b) : u'\xFFFD';
    }
  } else {
    if (wide) {
      char16_t c = static_cast<char16_t>(value & 0xFFFF);
      std::string utf8 = Utf16ToUtf8Lossy(std::u16string_view(&c, 1));
      for (char b : utf8) units[n++] = b;
    } else {
      units[n++] = static_cast<char>(value);
    }
  }
  PutPadded(out, spec, units, n);
}

template <class CharT>
void PutInteger(Sink<CharT>& out, const Spec& spec, uint64_t magnitude, bool negative,
                bool is_signed) {
  char digits[80];
  size_t nd = 0;
  unsigned base = 10;
  const char* alphabet = "0123456789abcdef";
  switch (spec.conv) {
    case 'o': base = 8; break;
    case 'x': base = 16; break;
    case 'X':
    case 'p':
      base = 16;
      alphabet = "0123456789ABCDEF";
      break;
    default: break;
  }
  for (uint64_t v = magnitude; v != 0; v /= base) digits[nd++] = alphabet[v % base];
  // digits[] is reversed; zeros required by the precision come in front of
  // them (`precision_zeros`, any number of them).
  size_t min_digits = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : 1;
  size_t precision_zeros = min_digits > nd ? min_digits - nd : 0;
  if (spec.conv == 'o' && spec.alt && precision_zeros == 0 && (nd == 0 || digits[nd - 1] != '0'))
    digits[nd++] = '0';

  char prefix[2];
  size_t np = 0;
  if (is_signed) {
    if (negative) prefix[np++] = '-';
    else if (spec.plus) prefix[np++] = '+';
    else if (spec.space) prefix[np++] = ' ';
  }
  if (spec.alt && magnitude != 0 && (spec.conv == 'x' || spec.conv == 'X' || spec.conv == 'p')) {
    prefix[np++] = '0';
    prefix[np++] = spec.conv == 'x' ? 'x' : 'X';
  }
  size_t body = np + precision_zeros + nd;
  size_t zeros = 0;
  if (spec.zero && !spec.left && spec.precision < 0 && spec.width > 0 &&
      static_cast<size_t>(spec.width) > body) {
    zeros = static_cast<size_t>(spec.width) - body;
  }
  if (!spec.left && !zeros) Pad(out, spec, body);
  PutAscii(out, prefix, np);
  out.Fill(static_cast<CharT>('0'), zeros + precision_zeros);
  for (size_t i = nd; i > 0; --i) out.Put(static_cast<CharT>(digits[i - 1]));
  if (spec.left) Pad(out, spec, body);
}

// The C library renders the number; the width is applied here, so that a huge
// width costs no memory and only what fits the output is written.
template <class CharT>
void PutFloat(Sink<CharT>& out, const Spec& spec, long double value, bool long_double) {
  char fmt[32];
  size_t n = 0;
  fmt[n++] = '%';
  if (spec.plus) fmt[n++] = '+';
  if (spec.space) fmt[n++] = ' ';
  if (spec.alt) fmt[n++] = '#';
  fmt[n++] = '.';
  fmt[n++] = '*';
  if (long_double) fmt[n++] = 'L';
  fmt[n++] = spec.conv;
  fmt[n] = 0;
  auto render = [&](char* buffer, size_t size) {
    return long_double ? std::snprintf(buffer, size, fmt, spec.precision, value)
                       : std::snprintf(buffer, size, fmt, spec.precision, static_cast<double>(value));
  };
  char small[512];
  int len = render(small, sizeof small);
  if (len < 0) return;
  std::string big;
  const char* text = small;
  if (static_cast<size_t>(len) >= sizeof small) {
    big.assign(static_cast<size_t>(len) + 1, '\0');
    render(big.data(), big.size());
    text = big.data();
  }
  const size_t body = static_cast<size_t>(len);
  const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  const size_t pad = width > body ? width - body : 0;
  if (spec.left) {
    PutAscii(out, text, body);
    out.Fill(static_cast<CharT>(' '), pad);
  } else if (spec.zero && std::isfinite(value)) {
    // Zeros go behind the sign and the "0x" of %a.
    size_t prefix = 0;
    if (text[0] == '-' || text[0] == '+' || text[0] == ' ') prefix = 1;
    if ((spec.conv == 'a' || spec.conv == 'A') && text[prefix] == '0' &&
        (text[prefix + 1] == 'x' || text[prefix + 1] == 'X'))
      prefix += 2;
    PutAscii(out, text, prefix);
    out.Fill(static_cast<CharT>('0'), pad);
    PutAscii(out, text + prefix, body - prefix);
  } else {
    out.Fill(static_cast<CharT>(' '), pad);
    PutAscii(out, text, body);
  }
}

// Whether a %c/%s (`lower`) or %C/%S argument is wide: h forces narrow, l/w
// force wide; else the lower-case letter takes the output's own width.
template <class CharT>
bool TakesWide(const Spec& spec, bool lower) {
  if (spec.size == Size::kShort) return false;
  if (spec.size == Size::kLong32 || spec.size == Size::kWide) return true;
  return lower == kWideOutput<CharT>;
}

template <class CharT>
int ParseNumber(const CharT*& p) {
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 100000000) v = v * 10 + (*p - '0');
    ++p;
  }
  return static_cast<int>(v);
}

// Formats one conversion whose '%' has been consumed; `p` is advanced past
// it. Returns false for a conversion that is refused (%n, unknown letters).
template <class CharT, class Args>
bool FormatOne(Sink<CharT>& out, const CharT*& p, Args& args) {
  Spec spec;
  for (;; ++p) {
    if (*p == '-') spec.left = true;
    else if (*p == '+') spec.plus = true;
    else if (*p == ' ') spec.space = true;
    else if (*p == '#') spec.alt = true;
    else if (*p == '0') spec.zero = true;
    else break;
  }
  if (*p == '*') {
    ++p;
    int w = args.Int32();
    if (w < 0) {
      spec.left = true;
      w = w == INT32_MIN ? INT32_MAX : -w;
    }
    spec.width = w;
  } else {
    spec.width = ParseNumber(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      ++p;
      int prec = args.Int32();
      spec.precision = prec < 0 ? -1 : prec;
    } else {
      spec.precision = ParseNumber(p);
    }
  }
  // Size prefixes.
  if (*p == 'h') {
    ++p;
    if (*p == 'h') {
      ++p;
      spec.size = Size::kChar;
    } else {
      spec.size = Size::kShort;
    }
  } else if (*p == 'l') {
    ++p;
    if (*p == 'l') {
      ++p;
      spec.size = Size::kInt64;
    } else {
      spec.size = Size::kLong32;
    }
  } else if (*p == 'w') {
    ++p;
    spec.size = Size::kWide;
  } else if (*p == 'q' || *p == 'j' || *p == 'z' || *p == 't') {
    spec.size = (*p == 'q' || *p == 'j') ? Size::kInt64 : Size::kPtr;
    ++p;
  } else if (*p == 'L') {
    ++p;
    spec.size = Size::kLongDouble;
  } else if (*p == 'I') {
    if (p[1] == '6' && p[2] == '4') {
      p += 3;
      spec.size = Size::kInt64;
    } else if (p[1] == '3' && p[2] == '2') {
      p += 3;
      spec.size = Size::kLong32;
    } else {
      ++p;
      spec.size = Size::kPtr;
    }
  }
  CharT c = *p;
  if (c == 0) return false;
  ++p;
  spec.conv = static_cast<char>(c);
  switch (c) {
    case 'd':
    case 'i': {
      int64_t v;
      switch (spec.size) {
        case Size::kInt64:
        case Size::kPtr: v = args.Int64(); break;
        case Size::kShort: v = static_cast<int16_t>(args.Int32()); break;
        case Size::kChar: v = static_cast<signed char>(args.Int32()); break;
        default: v = args.Int32(); break;
      }
      uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      PutInteger(out, spec, magnitude, v < 0, true);
      return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      uint64_t v;
      switch (spec.size) {
        case Size::kInt64:
        case Size::kPtr: v = static_cast<uint64_t>(args.Int64()); break;
        case Size::kShort: v = static_cast<uint16_t>(args.Int32()); break;
        case Size::kChar: v = static_cast<unsigned char>(args.Int32()); break;
        default: v = static_cast<uint32_t>(args.Int32()); break;
      }
      PutInteger(out, spec, v, false, false);
      return true;
    }
    case 'p': {
      if (spec.precision < 16) spec.precision = 16;
      PutInteger(out, spec, reinterpret_cast<uintptr_t>(args.Pointer()), false, false);
      return true;
    }
    case 'c':
    case 'C': {
      PutChar(out, spec, static_cast<uint32_t>(args.Int32()), TakesWide<CharT>(spec, c == 'c'));
      return true;
    }
    case 's':
    case 'S': {
      const void* s = args.Pointer();
      if (TakesWide<CharT>(spec, c == 's'))
        PutString(out, spec, static_cast<const char16_t*>(s));
      else
        PutString(out, spec, static_cast<const char*>(s));
      return true;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      if (spec.size == Size::kLongDouble && std::is_same_v<Args, VaArgs>)
        PutFloat(out, spec, args.LongDouble(), true);
      else
        PutFloat(out, spec, args.Double(), false);
      return true;
    }
    case '%':
      out.Put(static_cast<CharT>('%'));
      return true;
    default:
      // %n (never written, as with Windows' default) and unknown letters.
      return false;
  }
}

// Formats `format` into `out`. Returns false when the format is refused.
template <class CharT, class Args>
bool FormatTo(Sink<CharT>& out, const CharT* format, Args& args) {
  if (!format) return false;
  const CharT* p = format;
  while (*p) {
    const CharT* run = p;
    while (*p && *p != '%') ++p;
    if (p != run) out.Put(run, static_cast<size_t>(p - run));
    if (!*p) break;
    ++p;
    if (*p == '%') {
      out.Put(static_cast<CharT>('%'));
      ++p;
      continue;
    }
    if (!FormatOne(out, p, args)) return false;
  }
  return true;
}

}  // namespace zyl::platform::format_internal
