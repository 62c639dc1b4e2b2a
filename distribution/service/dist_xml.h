// The XML side of the distribution tables: escaping of attribute texts, and
// a read-only view of a parsed document for the tables' FromXML.
//
// Documents are parsed with libxml2 without network access, without loading
// or applying a document type (a document that declares one is refused, so
// no entity is expanded), with the parser's nesting limit and a size limit
// of kMaxDistXmlBytes. Text is UTF-8 inside libxml2 and UTF-16 outside.
// A document and its nodes are used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

struct _xmlNode;
struct _xmlDoc;

inline constexpr size_t kMaxDistXmlBytes = 64u << 20;

// "&" "<" ">" and, with quotes, the double quote and the apostrophe.
std::u16string XmlEscape(std::u16string_view text, bool quotes = true);

// An element of a parsed document, or none.
class DistXmlNode {
 public:
  DistXmlNode() = default;
  explicit DistXmlNode(_xmlNode* node) : node_(node) {}
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNamed(const char* name) const;
  // The first child element of that name, or none.
  DistXmlNode FirstChild(const char* name) const;
  // Every child element of that name, in document order.
  std::vector<DistXmlNode> Children(const char* name) const;
  // The attribute's text; false (and *value untouched) when it is missing.
  bool Attribute(const char* name, std::u16string* value) const;
  // The attribute's text, or empty when it is missing.
  std::u16string AttributeOr(const char* name) const;
  // The element's text content (of all its descendants, in order).
  std::u16string Text() const;

 private:
  _xmlNode* node_ = nullptr;
};

class DistXmlDocument {
 public:
  ~DistXmlDocument();
  DistXmlDocument(const DistXmlDocument&) = delete;
  DistXmlDocument& operator=(const DistXmlDocument&) = delete;
  // Null with *result E_INVALIDARG for text that is not a well-formed
  // document, declares a document type or exceeds the size limit.
  static std::unique_ptr<DistXmlDocument> Parse(std::u16string_view text, HRESULT* result);
  DistXmlNode Root() const;

 private:
  explicit DistXmlDocument(_xmlDoc* doc) : doc_(doc) {}
  _xmlDoc* doc_;
};
