// libFuzzer target: loading an outside text and reading it by paths, walks,
// attributes, numbers and serialisation. The input bytes are UTF-16 code
// units (little-endian pairs).
#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

using namespace zyl::xml;

void Read(const xmlNode& node, int depth) {
  BSTR text = nullptr;
  if (xmlGetXml(node, &text) == S_OK) SysFreeString(text);
  text = nullptr;
  if (xmlGetInnerXml(node, &text) == S_OK) SysFreeString(text);
  text = nullptr;
  if (xmlGetNodeName(node, &text) == S_OK) SysFreeString(text);
  for (LONG k = 0, n = xmlGetAttributeCount(node); k < n; ++k) {
    BSTR name = nullptr, value = nullptr;
    if (xmlGetAttributeAt(node, k, &name, &value) != S_OK) __builtin_trap();
    SysFreeString(name);
    SysFreeString(value);
  }
  for (const char16_t* path : {u"Header/hresult", u"a/b", u"Data/State", u"#text"}) {
    xmlGetChildNumberEx(node, path);
    text = nullptr;
    if (xmlGetChildText(node, path, &text) == S_OK) SysFreeString(text);
  }
  if (depth > 8) return;
  xmlChildList list = xmlChildListOpen(node);
  xmlNode child;
  while (xmlChildListNext(&list, &child)) Read(child, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t k = 0; k + 1 < size; k += 2) {
    const char16_t c = static_cast<char16_t>(data[k] | (data[k + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  xmlNode root;
  if (xmlLoad(text.c_str(), &root) != S_OK) return 0;
  Read(root, 0);
  // A loaded tree serialises into a text that loads again.
  BSTR xml = nullptr;
  if (xmlGetXml(root, &xml) != S_OK) __builtin_trap();
  xmlNode again;
  if (xmlLoad(xml, &again) != S_OK) __builtin_trap();
  SysFreeString(xml);
  xmlSetChildText(root, u"Data/State", u"<&>");
  return 0;
}
