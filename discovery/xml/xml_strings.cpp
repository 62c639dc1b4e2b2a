// String utilities of the XML layer: ampersand repair, the escaping builder
// for outside values, formatting and replacing.
#include <cstdarg>
#include <string>

#include "discovery/xml/xml_document.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace zyl::xml {
namespace {

// Formatting room: blocks of 16384 characters, at most 99 of them.
constexpr size_t kFormatBlock = 16384;
constexpr size_t kFormatBlocks = 99;

bool StartsWith(const WCHAR* at, std::u16string_view prefix) {
  for (size_t k = 0; k < prefix.size(); ++k)
    if (at[k] != prefix[k]) return false;  // also stops at the terminator
  return true;
}

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// "&#digits;" or "&#xhex;" naming a character that XML allows.
bool IsCharacterReference(const WCHAR* at) {
  if (at[0] != u'&' || at[1] != u'#') return false;
  const bool hex = at[2] == u'x';
  const WCHAR* p = at + (hex ? 3 : 2);
  char32_t value = 0;
  int digits = 0;
  for (int digit; (digit = DigitValue(*p, hex)) >= 0; ++p) {
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    if (value > 0x10FFFF) return false;
    ++digits;
  }
  return digits > 0 && *p == u';' && IsXmlChar(value);
}

}  // namespace

bool xmlIsStrayAmpersand(const WCHAR* at) {
  if (!at || *at != u'&') return false;
  for (std::u16string_view entity : {u"&lt;", u"&gt;", u"&amp;", u"&quot;", u"&apos;"})
    if (StartsWith(at, entity)) return false;
  return !IsCharacterReference(at);
}

std::u16string EscapeAmpersands(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 16);
  // The text may lack a terminator at its end: look ahead in a terminated copy.
  const std::u16string terminated(text);
  for (size_t k = 0; k < terminated.size(); ++k) {
    if (terminated[k] == u'&' && xmlIsStrayAmpersand(terminated.c_str() + k)) {
      out += u"&amp;";
    } else {
      out += terminated[k];
    }
  }
  return out;
}

HRESULT xmlEscapeAmpersands(const WCHAR* text, BSTR* escaped) {
  if (!text || !escaped) return E_POINTER;
  BSTR result = WideToBstr(EscapeAmpersands(std::u16string_view(text, platform::WideLength(text))));
  if (!result) return E_OUTOFMEMORY;
  *escaped = result;
  return S_OK;
}

std::u16string EscapeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 16);
  for (WCHAR c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

HRESULT xmlEscapeText(const WCHAR* text, BSTR* escaped) {
  if (!text || !escaped) return E_POINTER;
  BSTR result = WideToBstr(EscapeText(std::u16string_view(text, platform::WideLength(text))));
  if (!result) return E_OUTOFMEMORY;
  *escaped = result;
  return S_OK;
}

BSTR xmlFormatString(const WCHAR* format, va_list args) {
  if (!format) return nullptr;
  va_list measure;
  va_copy(measure, args);
  const int length = _vscwprintf(format, measure);
  va_end(measure);
  if (length < 0 || static_cast<size_t>(length) >= kFormatBlock * kFormatBlocks) return nullptr;
  BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(length));
  if (!text) return nullptr;
  va_list write;
  va_copy(write, args);
  const int written = _vsnwprintf(text, static_cast<size_t>(length) + 1, format, write);
  va_end(write);
  if (written != length) {
    SysFreeString(text);
    return nullptr;
  }
  return text;
}

BSTR xmlFormatStringF(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  BSTR text = xmlFormatString(format, args);
  va_end(args);
  return text;
}

LONG xmlReplaceAll(const WCHAR* source, const WCHAR* search, const WCHAR* replacement,
                   BSTR* result) {
  if (!source || !*source || !search || !*search || !replacement || !result) return -1;
  const std::u16string_view from(source, platform::WideLength(source));
  const std::u16string_view what(search, platform::WideLength(search));
  std::u16string out;
  LONG count = 0;
  size_t at = 0;
  for (size_t hit; (hit = from.find(what, at)) != std::u16string_view::npos; at = hit + what.size()) {
    out.append(from.substr(at, hit - at));
    out += replacement;
    ++count;
  }
  out.append(from.substr(at));
  if (BSTR text = WideToBstr(out)) *result = text;
  return count;
}

}  // namespace zyl::xml
