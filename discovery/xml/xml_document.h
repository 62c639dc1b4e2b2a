// Inside the XML layer: the counted owner of one parsed tree and the helpers
// that the reading and changing halves share. Only the layer's own .cpp files
// include this header (it brings in libxml2).
//
// XmlDocument owns the libxml2 document and the subtrees that were cut out of
// it while a handle still held one of their nodes. Each node's `_private`
// field counts the handles on it; the document counts handles and cursors
// and frees everything when that count reaches zero. A cut-out subtree is
// freed as soon as no handle holds any of its nodes.
#pragma once

#include <libxml/tree.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/xml/xml_dom.h"

namespace zyl::xml {

class XmlDocument {
 public:
  explicit XmlDocument(xmlDocPtr doc) : doc_(doc) {}
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  xmlDocPtr doc() const { return doc_; }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // `node` was unlinked from its parent: keep it until no handle holds it.
  void Detached(xmlNodePtr node);
  // The last handle on `node` went away: free its subtree when it was cut
  // out and nothing in it is held any more.
  void Unheld(xmlNodePtr node);

 private:
  ~XmlDocument();
  std::atomic<long> refs_{0};
  xmlDocPtr doc_;
  std::vector<xmlNodePtr> detached_;
};

inline xmlNodePtr NodeOf(const xmlNode& handle) { return static_cast<xmlNodePtr>(handle.raw()); }

// Parses UTF-8 markup safely (see xml_dom.h) into a new document; nullptr
// when it does not parse or has no root element.
XmlDocument* ParseDocument(const std::string& utf8);

// The node's name as the DOM names it ("prefix:local" for elements and
// attributes, "#text", "#comment", ... for the others), UTF-8.
std::string QualifiedName(xmlNodePtr node);
// Name test without regard to case; `utf8_name` is the wanted name.
bool NameEquals(xmlNodePtr node, std::string_view utf8_name);

// Serialised node (no declaration, "<a/>" for empty elements), UTF-16.
bool SerializeNode(xmlNodePtr node, std::u16string* out);

// New BSTR of UTF-8 text (lossy for ill-formed input); nullptr when memory runs out.
BSTR Utf8ToBstr(const xmlChar* text);
BSTR Utf8ToBstr(std::string_view text);
BSTR WideToBstr(std::u16string_view text);
std::string ToUtf8(const WCHAR* text);
// The first `length` characters of the zero-terminated `text` as UTF-8
// (unpaired surrogates become U+FFFD), with every stray ampersand written
// "&amp;" when `repair_ampersands` is set.
std::string ToUtf8(const WCHAR* text, size_t length, bool repair_ampersands);

// Links `child` as the last child of `parent` without merging adjacent text
// nodes (each appended node stays a node of its own, as callers count them).
void LinkLast(xmlNodePtr parent, xmlNodePtr child);

// The value of a decimal (or, with `hex`, hexadecimal) digit; -1 for any
// other character.
inline int DigitValue(WCHAR c, bool hex) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (hex && c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (hex && c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Clears the handle counts that a copied subtree may have taken over.
void ClearHandleCounts(xmlNodePtr node);

}  // namespace zyl::xml
