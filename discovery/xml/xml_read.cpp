// Loading, path resolution and the reading operations of the XML layer.
#include <libxml/tree.h>

#include <cstring>
#include <string>

#include "discovery/xml/xml_document.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace zyl::xml {
namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

bool IsSpace(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

HRESULT FindChildUtf8(const xmlNode& parent, const std::string* name, xmlNode* child) {
  xmlNodePtr p = NodeOf(parent);
  for (xmlNodePtr c = p->children; c; c = c->next) {
    const bool match = name ? NameEquals(c, *name) : c->type == XML_ELEMENT_NODE;
    if (match) {
      *child = xmlNode::Adopt(parent.document(), c);
      return S_OK;
    }
  }
  child->reset();
  return kNotFound;
}

// Reads a number as the C library's wide scan reads "%lu" or "%x" into a
// 32-bit value: leading white space, an optional sign, digits until the first
// that does not fit; the value wraps. False when no digit was read.
bool ScanNumber(const WCHAR* text, bool hex, DWORD* value) {
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == u'+' || *text == u'-') negative = *text++ == u'-';
  if (hex && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    if (DigitValue(text[2], true) >= 0) text += 2;
  }
  DWORD result = 0;
  bool any = false;
  for (int digit; (digit = DigitValue(*text, hex)) >= 0; ++text) {
    result = result * (hex ? 16u : 10u) + static_cast<DWORD>(digit);
    any = true;
  }
  if (!any) return false;
  *value = negative ? 0u - result : result;
  return true;
}

// The number in a text, as described at xmlGetChildNumber.
bool ParseNumberText(const WCHAR* text, DWORD* value) {
  if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) return ScanNumber(text + 2, true, value);
  return ScanNumber(text, false, value);
}

HRESULT ChildNumber(const xmlNode& start, const WCHAR* path, DWORD* value) {
  BSTR text = nullptr;
  HRESULT hr = xmlGetChildText(start, path, &text);
  if (hr == S_OK) hr = ParseNumberText(text ? text : u"", value) ? S_OK : E_FAIL;
  SysFreeString(text);
  return hr;
}

}  // namespace

// ---- Handles and loading -------------------------------------------------

void xmlNodeInit(xmlNode* node) {
  if (node) node->reset();
}

void xmlNodeRelease(xmlNode* node) {
  if (node) node->reset();
}

HRESULT xmlNodeAssign(xmlNode* node, const xmlNode& from) {
  if (!node || from.empty()) return E_POINTER;
  *node = from;
  return S_OK;
}

static bool LooksLikeXml(const WCHAR* text, size_t length) {
  size_t begin = 0;
  size_t end = length;
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return end - begin >= 2 && text[begin] == u'<' && text[end - 1] == u'>';
}

bool xmlLooksLikeXml(const WCHAR* text) { return text && LooksLikeXml(text, platform::WideLength(text)); }

HRESULT xmlLoad(const WCHAR* text, xmlNode* root) {
  if (!text || !root) return E_POINTER;
  const size_t length = platform::WideLength(text);
  if (!LooksLikeXml(text, length)) return E_INVALIDARG;
  if (length > kMaxLoadChars) return E_FAIL;
  XmlDocument* doc = ParseDocument(ToUtf8(text, length, true));
  if (!doc) return E_FAIL;
  *root = xmlNode::Adopt(doc, xmlDocGetRootElement(doc->doc()));
  return S_OK;
}

bool xmlIsValid(const WCHAR* text) {
  if (!text) return false;
  const size_t length = platform::WideLength(text);
  if (length <= 2 || text[0] != u'<' || text[length - 1] != u'>') return false;
  xmlNode root;
  return xmlLoad(text, &root) == S_OK;
}

// ---- Finding and reading -------------------------------------------------

HRESULT xmlFindChild(const xmlNode& parent, const WCHAR* name, xmlNode* child) {
  if (!name || parent.empty() || !child) return E_POINTER;
  const std::string utf8 = ToUtf8(name);
  return FindChildUtf8(parent, &utf8, child);
}

bool xmlNameMatches(const xmlNode& node, const WCHAR* name) {
  if (node.empty()) return false;
  if (!name) return NodeOf(node)->type == XML_ELEMENT_NODE;
  return NameEquals(NodeOf(node), ToUtf8(name));
}

HRESULT xmlGetNode(const xmlNode& start, const WCHAR* path, xmlNode* node) {
  if (!path || start.empty() || !node) return E_POINTER;
  xmlNode current = start;
  const std::string utf8 = ToUtf8(path);
  size_t from = 0;
  for (;;) {
    const size_t slash = utf8.find('/', from);
    const std::string step = utf8.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    xmlNode next;
    if (step.empty()) {
      node->reset();
      return kNotFound;
    }
    const HRESULT hr = FindChildUtf8(current, &step, &next);
    if (hr != S_OK) {
      node->reset();
      return hr;
    }
    current = std::move(next);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  *node = std::move(current);
  return S_OK;
}

HRESULT xmlGetNodeName(const xmlNode& node, BSTR* name) {
  if (node.empty() || !name) return E_POINTER;
  BSTR text = Utf8ToBstr(QualifiedName(NodeOf(node)));
  if (!text) return E_OUTOFMEMORY;
  *name = text;
  return S_OK;
}

LONG xmlGetNodeType(const xmlNode& node) {
  return node.empty() ? 0 : static_cast<LONG>(NodeOf(node)->type);
}

HRESULT xmlGetNodeValue(const xmlNode& node, BSTR* value) {
  if (node.empty() || !value) return E_POINTER;
  xmlNodePtr n = NodeOf(node);
  switch (n->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ATTRIBUTE_NODE: {
      xmlChar* content = xmlNodeGetContent(n);
      BSTR text = Utf8ToBstr(content);
      xmlFree(content);
      if (!text) return E_OUTOFMEMORY;
      *value = text;
      return S_OK;
    }
    default:
      *value = nullptr;
      return S_OK;
  }
}

HRESULT xmlGetText(const xmlNode& node, BSTR* text) {
  if (node.empty() || !text) return E_POINTER;
  xmlChar* content = xmlNodeGetContent(NodeOf(node));
  BSTR result = Utf8ToBstr(content);
  xmlFree(content);
  if (!result) return E_OUTOFMEMORY;
  *text = result;
  return S_OK;
}

HRESULT xmlGetChildText(const xmlNode& start, const WCHAR* path, BSTR* text) {
  xmlNode node;
  HRESULT hr = xmlGetNode(start, path, &node);
  if (hr != S_OK) return hr;
  return xmlGetText(node, text);
}

HRESULT xmlGetTextFromString(const WCHAR* xml, const WCHAR* path, BSTR* text) {
  xmlNode root;
  HRESULT hr = xmlLoad(xml, &root);
  if (FAILED(hr)) return hr;
  return xmlGetChildText(root, path, text);
}

HRESULT xmlGetXml(const xmlNode& node, BSTR* xml) {
  if (node.empty() || !xml) return E_POINTER;
  std::u16string text;
  if (!SerializeNode(NodeOf(node), &text)) return E_FAIL;
  BSTR result = WideToBstr(text);
  if (!result) return E_OUTOFMEMORY;
  *xml = result;
  return S_OK;
}

HRESULT xmlGetXmlToBuffer(const xmlNode& node, WCHAR* buffer, DWORD size) {
  if (node.empty() || !buffer) return E_POINTER;
  std::u16string text;
  if (!SerializeNode(NodeOf(node), &text)) return E_FAIL;
  if (size <= text.size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT xmlGetChildXml(const xmlNode& start, const WCHAR* path, BSTR* xml) {
  xmlNode node;
  HRESULT hr = xmlGetNode(start, path, &node);
  if (hr != S_OK) return hr;
  return xmlGetXml(node, xml);
}

HRESULT xmlGetInnerXml(const xmlNode& element, BSTR* xml) {
  if (element.empty() || !xml) return E_POINTER;
  std::u16string inner;
  for (xmlNodePtr c = NodeOf(element)->children; c; c = c->next) {
    std::u16string part;
    if (!SerializeNode(c, &part)) return E_FAIL;
    inner += part;
  }
  BSTR result = WideToBstr(inner);
  if (!result) return E_OUTOFMEMORY;
  *xml = result;
  return S_OK;
}

DWORD xmlGetChildNumber(const xmlNode& start, const WCHAR* path, DWORD default_value) {
  DWORD value = 0;
  return ChildNumber(start, path, &value) == S_OK ? value : default_value;
}

DWORD xmlGetChildNumberEx(const xmlNode& start, const WCHAR* path, HRESULT* status) {
  DWORD value = 0;
  const HRESULT hr = ChildNumber(start, path, &value);
  if (status) *status = hr;
  return hr == S_OK ? value : kMissingNumber;
}

bool xmlIsSimpleElement(const xmlNode& node) {
  if (node.empty()) return false;
  xmlNodePtr n = NodeOf(node);
  return n->type == XML_ELEMENT_NODE && n->children && n->children == n->last &&
         n->children->type == XML_TEXT_NODE;
}

LONG xmlGetChildCount(const xmlNode& node) {
  if (node.empty()) return -1;
  LONG count = 0;
  for (xmlNodePtr c = NodeOf(node)->children; c; c = c->next) ++count;
  return count;
}

HRESULT xmlGetChildAt(const xmlNode& node, LONG index, xmlNode* child) {
  if (node.empty() || !child) return E_POINTER;
  if (index < 0) return S_FALSE;
  xmlNodePtr c = NodeOf(node)->children;
  for (LONG k = 0; c && k < index; ++k) c = c->next;
  if (!c) return S_FALSE;
  *child = xmlNode::Adopt(node.document(), c);
  return S_OK;
}

LONG xmlGetAttributeCount(const xmlNode& node) {
  if (node.empty()) return -1;
  xmlNodePtr n = NodeOf(node);
  if (n->type != XML_ELEMENT_NODE) return -1;
  LONG count = 0;
  for (xmlAttrPtr a = n->properties; a; a = a->next) ++count;
  return count;
}

HRESULT xmlGetAttributeAt(const xmlNode& node, LONG index, BSTR* name, BSTR* value) {
  if (node.empty() || !name || !value) return E_POINTER;
  xmlNodePtr n = NodeOf(node);
  if (n->type != XML_ELEMENT_NODE || index < 0) return TYPE_E_OUTOFBOUNDS;
  xmlAttrPtr a = n->properties;
  for (LONG k = 0; a && k < index; ++k) a = a->next;
  if (!a) return TYPE_E_OUTOFBOUNDS;
  BSTR name_text = Utf8ToBstr(QualifiedName(reinterpret_cast<xmlNodePtr>(a)));
  xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
  BSTR value_text = Utf8ToBstr(content);
  xmlFree(content);
  if (!name_text || !value_text) {
    SysFreeString(name_text);
    SysFreeString(value_text);
    return E_OUTOFMEMORY;
  }
  *name = name_text;
  *value = value_text;
  return S_OK;
}

HRESULT xmlGetAttribute(const xmlNode& node, const WCHAR* name, BSTR* value) {
  if (node.empty() || !name || !value) return E_POINTER;
  xmlNodePtr n = NodeOf(node);
  if (n->type != XML_ELEMENT_NODE) return S_FALSE;
  const std::string wanted = ToUtf8(name);
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) != wanted) continue;
    xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
    BSTR text = Utf8ToBstr(content);
    xmlFree(content);
    if (!text) return E_OUTOFMEMORY;
    *value = text;
    return S_OK;
  }
  return S_FALSE;
}

// ---- Child-list cursor ---------------------------------------------------

xmlChildList xmlChildListOpen(const xmlNode& parent) {
  xmlChildList list;
  if (!parent.empty() && NodeOf(parent)->type == XML_ELEMENT_NODE) {
    list.list = parent;
    list.count = xmlGetChildCount(parent);
  }
  return list;
}

void xmlChildListClose(xmlChildList* list) {
  if (!list) return;
  list->list.reset();
  list->position.reset();
}

LONG xmlChildListCount(const xmlChildList& list) { return list.count; }

HRESULT xmlChildListItem(xmlChildList* list, LONG index, xmlNode* node) {
  if (!list || !node) return E_POINTER;
  if (index < 0 || index >= list->count || list->list.empty()) {
    list->status = TYPE_E_OUTOFBOUNDS;
    return list->status;
  }
  list->status = xmlGetChildAt(list->list, index, node);
  return list->status;
}

bool xmlChildListNext(xmlChildList* list, xmlNode* node) {
  if (!list) return false;
  if (list->list.empty() || !node) {
    list->status = E_POINTER;
    return false;
  }
  xmlNodePtr parent = NodeOf(list->list);
  xmlNodePtr next = nullptr;
  if (!list->position.empty() && NodeOf(list->position)->parent == parent) {
    next = NodeOf(list->position)->next;
  } else {
    next = parent->children;
    for (LONG k = 0; next && k < list->next_index; ++k) next = next->next;
  }
  if (!next) {
    list->status = S_FALSE;
    return false;
  }
  list->position = xmlNode::Adopt(list->list.document(), next);
  ++list->next_index;
  *node = list->position;
  list->status = S_OK;
  return true;
}

bool xmlChildListNextNamed(xmlChildList* list, xmlNode* node, const WCHAR* name) {
  if (!list) return false;
  xmlNode candidate;
  while (xmlChildListNext(list, &candidate)) {
    if (xmlNameMatches(candidate, name)) {
      *node = std::move(candidate);
      return true;
    }
  }
  return false;
}

}  // namespace zyl::xml
