// CXmlElement: one element of an XML tree (a counted handle of the discovery
// XML layer) with the reads and writes that the remote-services library
// needs: children by name (direct children only, names without regard to
// case), texts, numbers, serialised forms, and writing elements and
// attributes with fixed number formats.
//
// Ownership: an element that parsed or created its document "owns" it; a
// child or parent taken from it shares the tree. The tree lives while any
// element into it lives (the handles are counted), so releasing the owner
// first is harmless.
//
// Limits: names, attribute names and values are read into 63 characters
// (longer ones are cut); element texts are read only when shorter than 1024
// characters.
//
// Failures: false, empty, 0 or -1; nothing throws and nothing is traced.
// Threads: one tree is used by one thread at a time.
#pragma once

#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

namespace quarrin {

inline constexpr size_t kNameChars = 63;
inline constexpr size_t kTextChars = 1024;

class CXmlElement {
 public:
  CXmlElement() = default;

  // The root of a new owned document; a text with bare ampersands reads
  // them as literal ones.
  bool parse(const WCHAR* text);
  bool parseAnsi(const char* text);
  bool createRoot(const WCHAR* name);
  void release();

  bool empty() const { return m_node.empty(); }
  bool ownsDocument() const { return m_owns; }
  LONG nodeType() const;  // 1 element, 3 text, 8 comment, -1 empty
  bool isElement() const { return nodeType() == zyl::xml::kNodeElement; }
  bool isText() const { return nodeType() == zyl::xml::kNodeText; }
  bool isComment() const { return nodeType() == zyl::xml::kNodeComment; }

  LONG childCount() const;  // children of any type, -1 when empty
  CXmlElement child(LONG index) const;
  CXmlElement parent() const;
  // First element child whose name equals `name` without regard to case.
  CXmlElement findChild(const WCHAR* name) const;

  std::u16string getName() const;
  // The text when the first child is a text node and shorter than 1024
  // characters, else empty.
  std::u16string getText() const;
  std::u16string getSubText(const WCHAR* name) const;
  // The child's text read with "%lu" / "%d"; 0 and *ok false without a number.
  DWORD getSubDWORD(const WCHAR* name, bool* ok = nullptr) const;
  int getSubInt(const WCHAR* name, bool* ok = nullptr) const;

  std::u16string xml() const;
  // Into `buffer` of `size` characters; cut to size-1 and false when longer.
  bool xml(WCHAR* buffer, size_t size) const;
  // The serialised node without its own start and end tags; empty for an
  // empty element.
  std::u16string innerXml() const;

  LONG attributeCount() const;  // -1 for anything but an element
  std::u16string attributeName(LONG index) const;
  std::u16string attributeValue(LONG index) const;

  // Writing (false when this element is empty or the DOM refuses).
  bool addTextChild(const WCHAR* name, const WCHAR* text);
  bool addTextChild(const WCHAR* name, int value);
  bool addTextChild(const WCHAR* name, DWORD value);
  // Removes the child and appends it again with the text; false and no
  // change without such a child.
  bool setSubText(const WCHAR* name, const WCHAR* text);
  // "<...>" is parsed and a copy of its root appended, any other text an
  // empty element of that name.
  bool addChild(const WCHAR* name_or_xml);
  bool addChildXml(const WCHAR* xml);
  bool addChildCopy(const CXmlElement& other);
  bool removeChild(CXmlElement* child);
  bool removeChild(const WCHAR* name);
  bool setAttribute(const WCHAR* name, const WCHAR* value);
  bool setAttribute(const WCHAR* name, int value);
  bool setAttribute(const WCHAR* name, DWORD value);
  bool setAttribute(const WCHAR* name, double value);
  bool setAttribute(const WCHAR* name, bool value);

  const zyl::xml::xmlNode& node() const { return m_node; }

 private:
  explicit CXmlElement(zyl::xml::xmlNode node) : m_node(std::move(node)) {}

  zyl::xml::xmlNode m_node;
  bool m_owns = false;
};

// `text` with the five XML specials written as references.
std::u16string escapeXmlText(std::u16string_view text);
// Count of places replaced into *out; -1 for an empty text or search.
LONG replaceAll(std::u16string_view text, std::u16string_view search,
                std::u16string_view replacement, std::u16string* out);
bool namesEqual(std::u16string_view a, std::u16string_view b, bool ignore_case);

}  // namespace quarrin
