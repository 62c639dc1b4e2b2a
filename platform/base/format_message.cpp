/*
 * Builds a message from a template string or system error text, expands its percent escapes and
 * numbered inserts, optionally rewraps it, and delivers it to a caller's buffer or a newly
 * allocated one. The wide and narrow entry points share one template that works in stages: pick
 * the template, collect argument values, expand, output. Argument values are gathered before
 * expansion because inserts may name them in any order or repeatedly. Expansion hands each
 * insert's printf format to the shared formatting engine. Nothing reaches the caller's buffer
 * until the whole text is ready, so a refused format leaves it unchanged.
 */
#include "platform/base/format_message.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error_text.h"
#include "platform/base/errors.h"
#include "platform/base/format_engine.h"
#include "platform/base/memory.h"
#include "platform/base/utf.h"

namespace zyl::platform {
namespace {

using format_internal::ArrayArgs;
using format_internal::Sink;

// Insert numbers have at most two digits, so 99 is the largest one ParseInsert can produce.
constexpr size_t kMaxInserts = 99;

template <class C>
using Str = std::basic_string<C>;

// One parsed insert: its number, its printf format (without '%') and the
// text it came from.
template <class C>
struct Insert {
  unsigned number = 0;
  Str<C> format;
  // Each '*' takes one more argument slot, ahead of the value itself.
  size_t stars = 0;
  size_t end = 0;  // index just behind the insert in the template
};

// Parses "%N[!fmt!]" with `pos` on the first digit.
template <class C>
Insert<C> ParseInsert(const Str<C>& text, size_t pos) {
  Insert<C> in;
  in.number = static_cast<unsigned>(text[pos] - '0');
  ++pos;
  // At most two digits count: "%123" is insert 12 followed by a literal '3'.
  if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    in.number = in.number * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  if (pos < text.size() && text[pos] == '!') {
    size_t close = text.find(static_cast<C>('!'), pos + 1);
    // Without a closing '!' the position stays on the opening one, which is then copied as
    // ordinary text.
    if (close != Str<C>::npos) {
      in.format = text.substr(pos + 1, close - pos - 1);
      pos = close + 1;
    }
  }
  // A bare "%1", like an empty "!!", prints a string of the output's own width.
  if (in.format.empty()) in.format.push_back(static_cast<C>('s'));
  for (C c : in.format)
    if (c == '*') ++in.stars;
  in.end = pos;
  return in;
}

template <class C>
Str<C> Widen(const char* ascii) {
  if constexpr (std::is_same_v<C, char>) {
    return Str<C>(ascii);
  } else {
    return Utf8ToUtf16Lossy(ascii);
  }
}

// Wraps each line (separated by "\r\n") at blanks to at most `width`
// characters; runs of blanks between words become one.
template <class C>
Str<C> Wrap(const Str<C>& text, size_t width) {
  const Str<C> crlf = Widen<C>("\r\n");
  Str<C> out;
  size_t start = 0;
  for (;;) {
    size_t eol = text.find(crlf, start);
    size_t line_end = eol == Str<C>::npos ? text.size() : eol;
    size_t column = 0;
    for (size_t i = start; i < line_end;) {
      if (text[i] == ' ') {
        ++i;
        continue;
      }
      size_t word_end = i;
      while (word_end < line_end && text[word_end] != ' ') ++word_end;
      size_t word = word_end - i;
      // With width 10, "hello big world" reaches column 9 after "big"; "world" would make 9 + 1 +
      // 5 = 15, so it starts a new line. A word longer than the width is never split, since column
      // 0 skips this test.
      if (column > 0 && column + 1 + word > width) {
        out.append(crlf);
        column = 0;
      } else if (column > 0) {
        out.push_back(' ');
        ++column;
      }
      out.append(text, i, word);
      column += word;
      i = word_end;
    }
    // Trailing blanks shrink to one rather than vanish, so text the caller appends stays
    // separated.
    if (line_end > start && text[line_end - 1] == ' ') out.push_back(' ');
    if (eol == Str<C>::npos) break;
    out.append(crlf);
    start = eol + 2;
  }
  return out;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

template <class C>
DWORD FormatMessageT(DWORD flags, LPCVOID source, DWORD message_id, C* buffer, DWORD size,
                     va_list* arguments) {
  // 1. The message template.
  Str<C> text;
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (!source) return Fail(ERROR_INVALID_PARAMETER);
    text = static_cast<const C*>(source);
  } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    const char* system_text = SystemErrorText(message_id);
    if (!system_text) return Fail(ERROR_MR_MID_NOT_FOUND);
    text = Widen<C>(system_text);
    text.append(Widen<C>("\r\n"));
  } else if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Needed in allocate mode too, where the buffer argument is the place that receives the new
  // pointer.
  if (!buffer) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const bool ignore_inserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;

  // 2. Argument values by insert number (slot 0 is insert 1).
  std::vector<uintptr_t> slots;
  if (!ignore_inserts) {
    size_t needed = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '%') continue;
      C next = text[i + 1];
      if (next >= '1' && next <= '9') {
        Insert<C> in = ParseInsert(text, i + 1);
        // "%2!*.*s!" gives 2 + 2 = 4: width, precision and text come from slots 1, 2 and 3.
        needed = std::max(needed, static_cast<size_t>(in.number) + in.stars);
        i = in.end - 1;
      } else {
        // Keeps the second '%' of "%%1" from being taken as the start of an insert.
        ++i;  // skip the escaped character
      }
    }
    if (needed > 0) {
      if (!arguments) return Fail(ERROR_INVALID_PARAMETER);
      // Room for insert 99 with both a width and a precision star; ArrayArgs yields 0 for reads
      // beyond that.
      if (needed > kMaxInserts + 2) needed = kMaxInserts + 2;
      slots.resize(needed);
      if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
        const auto* array = reinterpret_cast<const DWORD_PTR*>(arguments);
        // Reads up to the highest slot needed, including numbers the template skips, so the
        // caller's array must be that long.
        for (size_t i = 0; i < needed; ++i) slots[i] = array[i];
      } else {
        va_list copy;
        // Reading from a copy leaves the caller's va_list where it was.
        va_copy(copy, *arguments);
        for (size_t i = 0; i < needed; ++i) slots[i] = va_arg(copy, uintptr_t);
        va_end(copy);
      }
    }
  }

  // 3. Expansion.
  Str<C> out;
  bool ended = false;
  for (size_t i = 0; i < text.size() && !ended;) {
    C c = text[i];
    if (c == '\r' || c == '\n') {
      if (width) {  // regular line breaks become blanks
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
      ++i;
      continue;
    }
    if (c != '%' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    C e = text[i + 1];
    if (e >= '1' && e <= '9') {
      Insert<C> in = ParseInsert(text, i + 1);
      if (ignore_inserts) {
        // The insert is kept verbatim with its "!fmt!" part; other escapes such as "%n" are still
        // expanded.
        out.append(text, i, in.end - i);
      } else {
        Str<C> spec(1, static_cast<C>('%'));
        spec.append(in.format);
        size_t first = in.number - 1;
        // The engine reads onward from the insert's own slot, so stars take their values first.
        // Output goes straight to `out` and is not scanned again, so a '%' inside an argument
        // stays literal.
        ArrayArgs args(slots.data() + std::min(first, slots.size()),
                       first < slots.size() ? slots.size() - first : 0);
        Sink<C> sink;
        sink.text = &out;
        if (!format_internal::FormatTo(sink, spec.c_str(), args)) return Fail(ERROR_INVALID_PARAMETER);
      }
      i = in.end;
      continue;
    }
    i += 2;
    switch (e) {
      case '0': ended = true; break;
      case 'n': out.append(Widen<C>("\r\n")); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(e); break;  // %% %. %! "% " and others
    }
  }
  // The full mask value only turns line breaks into blanks, without wrapping. The breaks Wrap
  // still sees come from "%n" or from inserted text.
  if (width && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) out = Wrap(out, width);

  // 4. Output.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // Here `size` is a minimum allocation in characters, not a limit. The caller owns the block
    // and releases it with LocalFree.
    size_t count = std::max<size_t>(out.size() + 1, size);
    auto* p = static_cast<C*>(LocalAlloc(LMEM_FIXED, count * sizeof(C)));
    if (!p) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(p, out.c_str(), (out.size() + 1) * sizeof(C));
    *reinterpret_cast<C**>(buffer) = p;
  } else {
    // The terminator must fit as well: "abc" needs a size of 4. Text that is too long is refused,
    // not cut.
    if (out.size() + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(C));
  }
  // The count excludes the terminator, so an empty message returns 0 just as a failure does.
  return static_cast<DWORD>(out.size());
}

}  // namespace
}  // namespace zyl::platform

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD /*language_id*/, LPWSTR buffer,
                     DWORD size, va_list* arguments) {
  return zyl::platform::FormatMessageT<WCHAR>(flags, source, message_id, buffer, size, arguments);
}

// Narrow text is UTF-8, and `size` counts bytes, so a non-ASCII character uses up several.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD /*language_id*/, LPSTR buffer,
                     DWORD size, va_list* arguments) {
  return zyl::platform::FormatMessageT<char>(flags, source, message_id, buffer, size, arguments);
}
