// Small helpers of the XML layer's tests: owned texts in UTF-8 for readable
// assertions, and loading a text that must load.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace zyl::xml::test {

// Takes the BSTR and frees it; UTF-8 for gtest's messages.
inline std::string Take(BSTR text) {
  std::string out = platform::Utf16ToUtf8Lossy(std::u16string_view(text ? text : u"", SysStringLen(text)));
  SysFreeString(text);
  return out;
}

inline std::u16string W(const std::string& utf8) { return platform::Utf8ToUtf16Lossy(utf8); }

inline xmlNode Load(const std::string& utf8) {
  xmlNode root;
  const std::u16string text = W(utf8);
  EXPECT_EQ(xmlLoad(text.c_str(), &root), S_OK) << utf8;
  return root;
}

inline std::string XmlOf(const xmlNode& node) {
  BSTR text = nullptr;
  EXPECT_EQ(xmlGetXml(node, &text), S_OK);
  return Take(text);
}

inline std::string TextAt(const xmlNode& start, const char16_t* path) {
  BSTR text = nullptr;
  const HRESULT hr = xmlGetChildText(start, path, &text);
  if (hr != S_OK) return "hr=" + std::to_string(static_cast<unsigned>(hr));
  return Take(text);
}

inline std::string NameOf(const xmlNode& node) {
  BSTR name = nullptr;
  if (xmlGetNodeName(node, &name) != S_OK) return "(no name)";
  return Take(name);
}

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

}  // namespace zyl::xml::test
