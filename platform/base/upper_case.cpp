/*
 * Upper-cases UTF-16 text one unit at a time. ASCII is mapped by arithmetic; the first other unit
 * builds a table of 65,536 entries, which is only read from then on.
 */
#include "platform/base/upper_case.h"

#include <locale.h>
#include <wctype.h>

#include <array>

namespace zyl::platform {
namespace {

// The mapping of every code unit, built once from the C library's Unicode
// tables (the C.UTF-8 locale, independent of the process's locale).
class UpperTable {
 public:
  UpperTable() {
    // Starting from identity means that whatever is skipped below maps to itself.
    for (unsigned c = 0; c < 0x10000; ++c) map_[c] = static_cast<char16_t>(c);
    for (unsigned c = 'a'; c <= 'z'; ++c) map_[c] = static_cast<char16_t>(c - 32);
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without this locale the table still serves, but maps only ASCII letters.
    if (utf8 == static_cast<locale_t>(0)) return;
    for (unsigned c = 0x80; c < 0x10000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      wint_t upper = towupper_l(static_cast<wint_t>(c), utf8);
      // A result that is no single ordinary code unit is dropped, which keeps the string length
      // unchanged.
      if (upper < 0x10000 && !(upper >= 0xD800 && upper <= 0xDFFF))
        map_[c] = static_cast<char16_t>(upper);
    }
    freelocale(utf8);
  }
  char16_t operator[](char16_t c) const { return map_[c]; }

 private:
  std::array<char16_t, 0x10000> map_;
};

const UpperTable& Table() {
  // A function-local static is built once, even when several threads arrive together.
  static const UpperTable table;
  return table;
}

}  // namespace

char16_t UpperCaseUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return Table()[c];
}

void UpperCaseInPlace(std::u16string* text) {
  const UpperTable* table = nullptr;
  for (char16_t& c : *text) {
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      continue;
    }
    if (table == nullptr) table = &Table();
    c = (*table)[c];
  }
}

std::u16string UpperCaseString(std::u16string_view text) {
  std::u16string out(text);
  UpperCaseInPlace(&out);
  return out;
}

}  // namespace zyl::platform
