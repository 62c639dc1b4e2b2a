/*
 * Escapes text for XML output and wraps a libxml2 tree for reading. Parse converts UTF-16 to
 * UTF-8, lets libxml2 build the tree and gives it to a document object; Root and the node methods
 * then hand out views into it, converting texts back to UTF-16. Nodes only borrow their pointers,
 * so the document must outlive every node taken from it.
 */
#include "distribution/service/dist_xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

// One pass over the input, so the ampersands of inserted entities are not escaped again. Without
// quotes the result suits element content but not attribute values.
std::u16string XmlEscape(std::u16string_view text, bool quotes) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += quotes ? u"&quot;" : u"\""; break;
      case u'\'': out += quotes ? u"&apos;" : u"'"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {
// The type is tested first because libxml2 gives text and comment nodes names too. The comparison
// is case-sensitive.
bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}
}  // namespace

bool DistXmlNode::IsNamed(const char* name) const { return node_ != nullptr && IsElement(node_, name); }

DistXmlNode DistXmlNode::FirstChild(const char* name) const {
  if (node_ == nullptr) return DistXmlNode();
  for (xmlNode* child = node_->children; child != nullptr; child = child->next)
    if (IsElement(child, name)) return DistXmlNode(child);
  return DistXmlNode();
}

std::vector<DistXmlNode> DistXmlNode::Children(const char* name) const {
  std::vector<DistXmlNode> out;
  if (node_ == nullptr) return out;
  for (xmlNode* child = node_->children; child != nullptr; child = child->next)
    if (IsElement(child, name)) out.emplace_back(child);
  return out;
}

bool DistXmlNode::Attribute(const char* name, std::u16string* value) const {
  if (node_ == nullptr) return false;
  // libxml2 returns its own copy, to be released with xmlFree. An attribute that is present but
  // empty gives an empty copy, not null, and so answers true.
  xmlChar* text = xmlGetNoNsProp(node_, reinterpret_cast<const xmlChar*>(name));
  if (text == nullptr) return false;
  *value = zyl::platform::Utf8ToUtf16Lossy(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return true;
}

std::u16string DistXmlNode::AttributeOr(const char* name) const {
  std::u16string value;
  Attribute(name, &value);
  return value;
}

std::u16string DistXmlNode::Text() const {
  if (node_ == nullptr) return std::u16string();
  xmlChar* text = xmlNodeGetContent(node_);
  if (text == nullptr) return std::u16string();
  std::u16string value = zyl::platform::Utf8ToUtf16Lossy(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return value;
}

DistXmlDocument::~DistXmlDocument() { xmlFreeDoc(doc_); }

std::unique_ptr<DistXmlDocument> DistXmlDocument::Parse(std::u16string_view text, HRESULT* result) {
  *result = E_INVALIDARG;
  std::string utf8;
  // The limit counts UTF-8 bytes, not UTF-16 units; at 64 MiB it also keeps the size within the
  // int that xmlReadMemory takes.
  if (!zyl::platform::Utf16ToUtf8(text, &utf8) || utf8.size() > kMaxDistXmlBytes) return nullptr;
  // No network, no document type loaded or applied, no entity substitution,
  // no messages on stderr.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options);
  if (doc == nullptr) return nullptr;
  // A document type declaration leaves a subset on the document even though nothing was loaded for
  // it, which is how it is noticed here. The tree has no owner yet and must be freed by hand.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr || xmlDocGetRootElement(doc) == nullptr) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  *result = S_OK;
  return std::unique_ptr<DistXmlDocument>(new DistXmlDocument(doc));
}

DistXmlNode DistXmlDocument::Root() const { return DistXmlNode(xmlDocGetRootElement(doc_)); }
