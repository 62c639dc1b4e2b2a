/*
 * Wraps nodes of the platform's XML tree in an element class that reports trouble through empty
 * results, false or -1. A lookup that finds nothing returns an empty element, and calls on an
 * empty element fail quietly, so lookups can be chained without checks in between. Reading calls
 * receive BSTRs, which are copied into strings and freed at once. Changing calls act on the tree
 * itself and first check that the node is an element. The free functions at the end escape,
 * replace and compare text.
 */
#include "monitor/quarrin/xml_element.h"

#include <libxml/tree.h>

#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace quarrin {
namespace {

using zyl::xml::xmlNode;

// Takes ownership of the BSTR, so the caller must not free it again. The length comes from
// SysStringLen, which keeps embedded nulls and gives 0 for a null pointer.
std::u16string Take(BSTR text) {
  std::u16string s(text != nullptr ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return s;
}

std::u16string Cut(std::u16string text, size_t chars) {
  if (text.size() > chars) text.resize(chars);
  return text;
}

// Folds only A to Z; all other letters, such as umlauts, must match exactly.
char16_t Lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Decimal number at the front of `text` after blanks, as scanf's %d/%lu read
// it (a minus wraps for %lu); false without a digit.
bool ReadNumber(const std::u16string& text, long long* value) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  // A sign without a digit behind it, like "-", ends here too; `value` is then left as it was.
  if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
  unsigned long long n = 0;
  // Keeping the low 32 bits at each step lets overlong numbers wrap instead of overflowing:
  // "4294967297" gives 1. Reading stops at the first other character, so "12ab" gives 12.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
    n = (n * 10 + (text[i] - u'0')) & 0xFFFFFFFFull;
  *value = negative ? -static_cast<long long>(n) : static_cast<long long>(n);
  return true;
}

// "%d" and "%lu" forms of a number.
std::u16string NumberText(int value) {
  // The longest result, "-2147483648", takes 11 characters and the terminating null.
  WCHAR text[16];
  _snwprintf(text, 16, u"%d", value);
  return text;
}
std::u16string NumberText(DWORD value) {
  WCHAR text[16];
  // The cast matches the argument to %lu, because DWORD and unsigned long need not have the same
  // size.
  _snwprintf(text, 16, u"%lu", static_cast<unsigned long>(value));
  return text;
}

}  // namespace

// The old node is dropped first, so after a failure the element is empty rather than still holding
// the previous document.
bool CXmlElement::parse(const WCHAR* text) {
  release();
  if (text == nullptr) return false;
  xmlNode root;
  if (FAILED(zyl::xml::xmlLoad(text, &root))) return false;
  m_node = std::move(root);
  m_owns = true;
  return true;
}

bool CXmlElement::parseAnsi(const char* text) {
  // Null is handled before the conversion, with the same outcome as parse(nullptr): the element is
  // emptied and the call fails.
  if (text == nullptr) {
    release();
    return false;
  }
  return parse(zyl::platform::Utf8ToUtf16Lossy(text).c_str());
}

bool CXmlElement::createRoot(const WCHAR* name) {
  // A name that is null, empty or too long is refused before parse runs, so in this case the
  // present node is kept.
  if (name == nullptr || *name == 0 || std::char_traits<char16_t>::length(name) > kNameChars)
    return false;
  return parse((u"<" + std::u16string(name) + u"/>").c_str());
}

void CXmlElement::release() {
  m_node.reset();
  m_owns = false;
}

LONG CXmlElement::nodeType() const {
  return m_node.empty() ? -1 : zyl::xml::xmlGetNodeType(m_node);
}

// The -1 for an empty element also ends loops that count up to it before their first step, as in
// findChild.
LONG CXmlElement::childCount() const {
  return m_node.empty() ? -1 : zyl::xml::xmlGetChildCount(m_node);
}

CXmlElement CXmlElement::child(LONG index) const {
  xmlNode node;
  // Compares with S_OK instead of using FAILED, so a success code that delivers no node also gives
  // an empty element.
  if (m_node.empty() || zyl::xml::xmlGetChildAt(m_node, index, &node) != S_OK) return {};
  return CXmlElement(std::move(node));
}

CXmlElement CXmlElement::parent() const {
  if (m_node.empty()) return {};
  auto* raw = static_cast<::xmlNodePtr>(m_node.raw());
  // The parent of a root element is the document node, not an element, so the way up ends there
  // with an empty result.
  if (raw->parent == nullptr || raw->parent->type != XML_ELEMENT_NODE) return {};
  return CXmlElement(xmlNode::Adopt(m_node.document(), raw->parent));
}

// Looks at direct children only and returns the first match in document order, ignoring the case
// of A to Z.
CXmlElement CXmlElement::findChild(const WCHAR* name) const {
  if (name == nullptr) return {};
  const LONG count = childCount();
  for (LONG i = 0; i < count; ++i) {
    CXmlElement item = child(i);
    if (item.isElement() && namesEqual(item.getName(), name, true)) return item;
  }
  return {};
}

std::u16string CXmlElement::getName() const {
  BSTR name = nullptr;
  if (m_node.empty() || FAILED(zyl::xml::xmlGetNodeName(m_node, &name))) return {};
  return Cut(Take(name), kNameChars);
}

// Reads only the first child, which must be text: "<a>x<b/></a>" gives "x", but "<a><b/>x</a>"
// gives nothing.
std::u16string CXmlElement::getText() const {
  CXmlElement first = child(0);
  if (!first.isText()) return {};
  BSTR value = nullptr;
  if (FAILED(zyl::xml::xmlGetNodeValue(first.m_node, &value))) return {};
  std::u16string text = Take(value);
  // Text that reaches the limit is dropped as a whole, unlike names, which are cut.
  return text.size() < kTextChars ? text : std::u16string();
}

std::u16string CXmlElement::getSubText(const WCHAR* name) const {
  return findChild(name).getText();
}

// A missing child and an unreadable number both give 0; only `ok` tells them from a real 0. A
// negative text wraps, so "-1" gives 4294967295.
DWORD CXmlElement::getSubDWORD(const WCHAR* name, bool* ok) const {
  long long value = 0;
  const bool read = ReadNumber(getSubText(name), &value);
  if (ok != nullptr) *ok = read;
  return read ? static_cast<DWORD>(value) : 0;
}

int CXmlElement::getSubInt(const WCHAR* name, bool* ok) const {
  long long value = 0;
  const bool read = ReadNumber(getSubText(name), &value);
  if (ok != nullptr) *ok = read;
  // Going through int32_t maps the upper half of the 32-bit range to negative numbers:
  // "4294967295" gives -1.
  return read ? static_cast<int>(static_cast<int32_t>(value)) : 0;
}

std::u16string CXmlElement::xml() const {
  BSTR text = nullptr;
  if (m_node.empty() || FAILED(zyl::xml::xmlGetXml(m_node, &text))) return {};
  return Take(text);
}

bool CXmlElement::xml(WCHAR* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return false;
  const std::u16string text = xml();
  // One place is kept for the terminating null: with size 8, a text of 10 characters is cut to 7,
  // and the result is false.
  const size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n * sizeof(WCHAR));
  buffer[n] = 0;
  // An empty element leaves an empty string in the buffer and still gives false.
  return !empty() && n == text.size();
}

std::u16string CXmlElement::innerXml() const {
  BSTR text = nullptr;
  if (!isElement() || FAILED(zyl::xml::xmlGetInnerXml(m_node, &text))) return {};
  return Take(text);
}

LONG CXmlElement::attributeCount() const {
  return isElement() ? zyl::xml::xmlGetAttributeCount(m_node) : -1;
}

std::u16string CXmlElement::attributeName(LONG index) const {
  BSTR name = nullptr, value = nullptr;
  // The call delivers name and value together, so the one that is not wanted must be freed here;
  // attributeValue does the same the other way round.
  if (!isElement() || FAILED(zyl::xml::xmlGetAttributeAt(m_node, index, &name, &value))) return {};
  SysFreeString(value);
  return Cut(Take(name), kNameChars);
}

std::u16string CXmlElement::attributeValue(LONG index) const {
  BSTR name = nullptr, value = nullptr;
  if (!isElement() || FAILED(zyl::xml::xmlGetAttributeAt(m_node, index, &name, &value))) return {};
  SysFreeString(name);
  return Cut(Take(value), kNameChars);
}

bool CXmlElement::addTextChild(const WCHAR* name, const WCHAR* text) {
  if (!isElement() || name == nullptr) return false;
  // A null text counts as empty and still adds the child, whereas a null name is refused.
  return SUCCEEDED(zyl::xml::xmlAppendChildText(m_node, name, text != nullptr ? text : u""));
}

bool CXmlElement::addTextChild(const WCHAR* name, int value) {
  return addTextChild(name, NumberText(value).c_str());
}

bool CXmlElement::addTextChild(const WCHAR* name, DWORD value) {
  return addTextChild(name, NumberText(value).c_str());
}

// Replaces the child instead of editing it: the new one is appended at the end and has neither the
// attributes nor the child elements of the old. Without a child of that name nothing is added.
bool CXmlElement::setSubText(const WCHAR* name, const WCHAR* text) {
  CXmlElement old = findChild(name);
  if (old.empty()) return false;
  // Must be read before removeChild, which releases `old`. It keeps the spelling of the document,
  // which may differ in case from `name`.
  const std::u16string kept = old.getName();
  if (!removeChild(&old)) return false;
  return addTextChild(kept.c_str(), text);
}

bool CXmlElement::addChild(const WCHAR* name_or_xml) {
  if (!isElement() || name_or_xml == nullptr || *name_or_xml == 0) return false;
  const std::u16string text(name_or_xml);
  // Text framed by angle brackets is taken as finished XML; anything else is taken as a name, so
  // "item" becomes "<item/>".
  if (text.front() == u'<' && text.back() == u'>') return addChildXml(name_or_xml);
  return SUCCEEDED(zyl::xml::xmlAppendXml(m_node, (u"<" + text + u"/>").c_str()));
}

bool CXmlElement::addChildXml(const WCHAR* xml) {
  return isElement() && xml != nullptr && SUCCEEDED(zyl::xml::xmlAppendXml(m_node, xml));
}

bool CXmlElement::addChildCopy(const CXmlElement& other) {
  return isElement() && !other.empty() &&
         SUCCEEDED(zyl::xml::xmlAppendNodeCopy(m_node, other.m_node));
}

bool CXmlElement::removeChild(CXmlElement* child) {
  if (child == nullptr || child->empty() || empty()) return false;
  const bool done = SUCCEEDED(zyl::xml::xmlRemoveChild(m_node, &child->m_node));
  // The caller's element is released even when the removal failed, so it must not be used
  // afterwards.
  child->release();
  return done;
}

// If no child has the name, `old` is empty and the other overload returns false.
bool CXmlElement::removeChild(const WCHAR* name) {
  CXmlElement old = findChild(name);
  return removeChild(&old);
}

bool CXmlElement::setAttribute(const WCHAR* name, const WCHAR* value) {
  // Unlike addTextChild, a null value is refused rather than taken as empty.
  return isElement() && name != nullptr && value != nullptr &&
         SUCCEEDED(zyl::xml::xmlSetAttribute(m_node, name, value));
}

bool CXmlElement::setAttribute(const WCHAR* name, int value) {
  return setAttribute(name, NumberText(value).c_str());
}

bool CXmlElement::setAttribute(const WCHAR* name, DWORD value) {
  return setAttribute(name, NumberText(value).c_str());
}

bool CXmlElement::setAttribute(const WCHAR* name, double value) {
  WCHAR text[64];
  // Three decimals, padded with blanks to at least six characters: 1.5 becomes " 1.500" with a
  // leading blank.
  _snwprintf(text, 64, u"%6.3lf", value);
  return setAttribute(name, text);
}

bool CXmlElement::setAttribute(const WCHAR* name, bool value) {
  return setAttribute(name, value ? u"true" : u"false");
}

std::u16string escapeXmlText(std::u16string_view text) { return zyl::xml::EscapeText(text); }

LONG replaceAll(std::u16string_view text, std::u16string_view search,
                std::u16string_view replacement, std::u16string* out) {
  // An empty search text would match everywhere without moving on. In these cases `out` keeps its
  // content.
  if (text.empty() || search.empty() || out == nullptr) return -1;
  // `text` must not be a view of *out, since it is still read after this.
  out->clear();
  LONG count = 0;
  size_t at = 0;
  for (size_t found; (found = text.find(search, at)) != std::u16string_view::npos;
       at = found + search.size()) {
    // The search goes on behind the match in the source, so inserted text is never searched again
    // and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba" and the count 1.
    out->append(text.substr(at, found - at)).append(replacement);
    ++count;
  }
  out->append(text.substr(at));
  return count;
}

bool namesEqual(std::u16string_view a, std::u16string_view b, bool ignore_case) {
  // Equal lengths keep the index valid for both texts in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ignore_case ? Lower(a[i]) != Lower(b[i]) : a[i] != b[i]) return false;
  return true;
}

}  // namespace quarrin
