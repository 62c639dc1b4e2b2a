/*
 * Turns BSTRs, which have to be freed by hand, into std::u16string values and back. The XML
 * readers fetch into a BSTR and pass it through TakeBstr, which frees it.
 */
#include "agent/bstr_text.h"

#include "platform/base/errors.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent {

std::u16string TakeBstr(BSTR text) {
  // The length comes from the BSTR itself, so embedded nulls survive; a null BSTR has length 0 and
  // gives an empty text.
  std::u16string result(text ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return result;
}

std::u16string ChildText(const xml::xmlNode& node, const WCHAR* path) {
  BSTR text = nullptr;
  if (xml::xmlGetChildText(node, path, &text) != S_OK) {
    SysFreeString(text);
    return {};
  }
  return TakeBstr(text);
}

std::u16string XmlOf(const xml::xmlNode& node) {
  BSTR text = nullptr;
  if (xml::xmlGetXml(node, &text) != S_OK) {
    SysFreeString(text);
    return {};
  }
  return TakeBstr(text);
}

HRESULT GiveText(const std::u16string& text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

bool EqualNoCase(const WCHAR* a, const WCHAR* b) { return a && b && _wcsicmp(a, b) == 0; }

}  // namespace zyl::agent
