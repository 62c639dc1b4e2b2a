/*
 * Parses UTF-8 markup into counted trees, keeps their nodes alive while handles point at them, and
 * holds the name, string and linking helpers for the rest of the layer. ParseDocument returns an
 * XmlDocument without a reference; xmlNode::Adopt takes the first one and also raises a count kept
 * in the node's `_private` field. When a handle lets go, xmlNode::reset lowers the node's count,
 * has Unheld free a cut-out subtree that nobody holds, and then calls Release, which deletes the
 * document with its last reference. Code that cuts a node out must unlink it first and then call
 * Detached.
 */
#include "discovery/xml/xml_document.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <mutex>

#include "platform/base/utf.h"
#include "platform/base/wide_string.h"
#include "platform/oleaut/bstr.h"

namespace zyl::xml {
namespace {

// The pointer field holds the count itself as an integer, not an address. Null reads as 0, so a
// freshly parsed node counts as unheld.
intptr_t HandleCount(xmlNodePtr node) { return reinterpret_cast<intptr_t>(node->_private); }
void SetHandleCount(xmlNodePtr node, intptr_t count) {
  node->_private = reinterpret_cast<void*>(count);
}

// The next node after `node` in document order that is not below it, staying
// below `top`; nullptr at the end.
xmlNodePtr NextSkippingChildren(xmlNodePtr node, xmlNodePtr top) {
  // Climbs until an ancestor has a next sibling. Reaching `top` ends the walk even when `top` has
  // siblings, so it never leaves the subtree.
  while (node && node != top) {
    if (node->next) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// Visits `top` and every node below it (attributes excluded) until `visit`
// answers true; returns whether it did.
template <typename Visit>
bool AnyBelow(xmlNodePtr top, Visit visit) {
  // The walk follows the links of the tree instead of recursing, so deep trees cost no stack.
  // Below `top` it goes down into elements only, because the child pointer of an entity reference
  // leads to the entity's declaration, outside this subtree.
  if (visit(top)) return true;
  xmlNodePtr cur = top->children;
  while (cur) {
    if (visit(cur)) return true;
    cur = (cur->type == XML_ELEMENT_NODE && cur->children) ? cur->children
                                                            : NextSkippingChildren(cur, top);
  }
  return false;
}

bool AnyHeld(xmlNodePtr top) {
  return AnyBelow(top, [](xmlNodePtr n) { return HandleCount(n) != 0; });
}

// Tests the four white space characters of XML. A no-break space is therefore content and keeps
// its node.
bool IsBlank(const xmlChar* text) {
  if (!text) return true;
  for (; *text; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  return true;
}

// Whitespace-only text nodes carry no data in this system's documents; they
// are dropped so that child lists hold elements and real texts only.
void DropBlankTexts(xmlNodePtr root) {
  xmlNodePtr cur = root->children;
  while (cur) {
    // CDATA sections have another type and stay even when blank. In "<a> <b> x </b></a>" the blank
    // before <b> goes, while " x " stays with its spaces.
    if (cur->type == XML_TEXT_NODE && IsBlank(cur->content)) {
      // The successor has to be found first, since unlinking clears the node's links and freeing
      // it makes them unreadable.
      xmlNodePtr next = NextSkippingChildren(cur, root);
      xmlUnlinkNode(cur);
      xmlFreeNode(cur);
      cur = next;
    } else {
      cur = (cur->type == XML_ELEMENT_NODE && cur->children) ? cur->children
                                                              : NextSkippingChildren(cur, root);
    }
  }
}

// Carries the answer of RefuseDoctype to ParseDocument. The parser calls back on the thread that
// parses, so a flag for each thread keeps parallel parses apart.
thread_local bool t_doctype_seen = false;

// A document type declaration is refused as soon as the parser meets it, so
// that no entity declaration of an outside text is ever read.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  // This function replaces the handler that would record the declaration in the document, so
  // `intSubset` alone would not show that there was one.
  t_doctype_seen = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// Blank text nodes are left out while parsing as far as the parser can tell
// them apart; DropBlankTexts removes the rest.
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC | XML_PARSE_NOBLANKS;

unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  bool ascii = true;
  for (unsigned char c : a) ascii = ascii && c < 0x80;
  for (unsigned char c : b) ascii = ascii && c < 0x80;
  // Letters outside ASCII are compared as UTF-16 by _wcsicmp. Byte lengths say nothing here, as
  // the two cases of a letter can differ in UTF-8 length; that test is kept for the ASCII path
  // below.
  if (!ascii) {
    const std::u16string wa = platform::Utf8ToUtf16Lossy(a);
    const std::u16string wb = platform::Utf8ToUtf16Lossy(b);
    return _wcsicmp(wa.c_str(), wb.c_str()) == 0;
  }
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (FoldAscii(static_cast<unsigned char>(a[k])) != FoldAscii(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

std::string_view View(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

}  // namespace

// ---- XmlDocument -----------------------------------------------------------

XmlDocument::~XmlDocument() {
  // Cut-out subtrees go first: xmlFreeNode looks into the node's document to learn whether a name
  // belongs to its dictionary, so the document must still exist.
  for (xmlNodePtr node : detached_) xmlFreeNode(node);
  xmlFreeDoc(doc_);
}

void XmlDocument::Release() {
  // fetch_sub returns the value before the subtraction, so 1 means that this was the last
  // reference. The object may be gone when this returns.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void XmlDocument::Detached(xmlNodePtr node) {
  // The whole subtree is searched, since a handle may hold a descendant while the cut node itself
  // is free.
  if (AnyHeld(node)) {
    detached_.push_back(node);
  } else {
    xmlFreeNode(node);
  }
}

void XmlDocument::Unheld(xmlNodePtr node) {
  xmlNodePtr top = node;
  while (top->parent) top = top->parent;
  // The node is still in the document, which frees it later with everything else.
  if (top->type == XML_DOCUMENT_NODE) return;
  auto it = std::find(detached_.begin(), detached_.end(), top);
  // Say A was cut out with B below it and both are held. When A's handle goes, B still keeps the
  // subtree; when B's goes, the climb from B reaches A and the subtree is freed.
  if (it == detached_.end() || AnyHeld(top)) return;
  detached_.erase(it);
  xmlFreeNode(top);
}

// ---- xmlNode handle ------------------------------------------------------

xmlNode xmlNode::Adopt(XmlDocument* doc, void* node) {
  xmlNode handle;
  handle.doc_ = doc;
  handle.node_ = node;
  doc->AddRef();
  // Each handle counts twice, once on the document and once on its node; reset takes back both.
  SetHandleCount(static_cast<xmlNodePtr>(node), HandleCount(static_cast<xmlNodePtr>(node)) + 1);
  return handle;
}

xmlNode::xmlNode(const xmlNode& other) {
  if (other.node_) *this = Adopt(other.doc_, other.node_);
}

xmlNode& xmlNode::operator=(const xmlNode& other) {
  if (this != &other) {
    // The new reference is taken before the move assignment gives up the old one.
    xmlNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

xmlNode& xmlNode::operator=(xmlNode&& other) noexcept {
  if (this != &other) {
    reset();
    // The reference changes hands, so neither count moves; `other` must be emptied or its
    // destructor would give the same reference back a second time.
    doc_ = other.doc_;
    node_ = other.node_;
    other.doc_ = nullptr;
    other.node_ = nullptr;
  }
  return *this;
}

void xmlNode::reset() {
  if (!node_) return;
  auto* node = static_cast<xmlNodePtr>(node_);
  XmlDocument* doc = doc_;
  doc_ = nullptr;
  node_ = nullptr;
  const intptr_t count = HandleCount(node) - 1;
  SetHandleCount(node, count);
  // Unheld has to run before Release, because Release may delete the document and with it the
  // node.
  if (count == 0) doc->Unheld(node);
  doc->Release();
}

// ---- Parsing and names -----------------------------------------------------

XmlDocument* ParseDocument(const std::string& utf8) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  // xmlCtxtReadMemory takes the size as an int, so a longer text would not fit.
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (!context) return nullptr;
  context->sax->internalSubset = RefuseDoctype;
  t_doctype_seen = false;
  xmlDocPtr doc = xmlCtxtReadMemory(context, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                    "UTF-8", kParseOptions);
  // Read before the context that holds it is freed.
  const bool well_formed = context->wellFormed != 0;
  xmlFreeParserCtxt(context);
  if (!doc) return nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (t_doctype_seen || !well_formed || doc->intSubset || doc->extSubset || !root) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  // The cast works because documents and nodes begin with the same fields, including the child
  // links. Starting at the document covers the root element and all below it.
  DropBlankTexts(reinterpret_cast<xmlNodePtr>(doc));
  // The new document has a count of 0, so the caller must adopt a node of it; without a handle
  // nothing would free it.
  return new XmlDocument(doc);
}

std::string QualifiedName(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      std::string name;
      // The parser keeps the prefix apart from the local name: "p:item" is stored as "item" with a
      // namespace whose prefix is "p", and is joined again here.
      if (node->ns && node->ns->prefix) {
        name = View(node->ns->prefix);
        name += ':';
      }
      name += View(node->name);
      return name;
    }
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE: return "#document";
    case XML_DOCUMENT_FRAG_NODE: return "#document-fragment";
    default: return std::string(View(node->name));
  }
}

bool NameEquals(xmlNodePtr node, std::string_view utf8_name) {
  // Elements without a prefix are compared directly, which saves building a string for each name
  // tested.
  if (node->type == XML_ELEMENT_NODE && !(node->ns && node->ns->prefix))
    return EqualsNoCase(View(node->name), utf8_name);
  return EqualsNoCase(QualifiedName(node), utf8_name);
}

bool SerializeNode(xmlNodePtr node, std::u16string* out) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return false;
  bool ok = false;
  if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL)) {
    ok = xmlSaveTree(save, node) >= 0;
    // Closing flushes the output into the buffer and frees the save context, so it comes first in
    // the condition and runs even when saving failed. The buffer is complete only after this.
    ok = xmlSaveClose(save) >= 0 && ok;
  }
  if (ok) *out = platform::Utf8ToUtf16Lossy(View(xmlBufferContent(buffer)));
  xmlBufferFree(buffer);
  return ok;
}

// ---- Strings -----------------------------------------------------------------

BSTR WideToBstr(std::u16string_view text) {
  // The length is passed along because a view need not be zero-terminated.
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR Utf8ToBstr(std::string_view text) { return WideToBstr(platform::Utf8ToUtf16Lossy(text)); }

BSTR Utf8ToBstr(const xmlChar* text) { return Utf8ToBstr(View(text)); }

std::string ToUtf8(const WCHAR* text) { return ToUtf8(text, platform::WideLength(text), false); }

std::string ToUtf8(const WCHAR* text, size_t length, bool repair_ampersands) {
  std::string out(length + length / 2 + 16, '\0');
  size_t at = 0;
  for (size_t k = 0; k < length; ++k) {
    // One round writes at most 5 bytes ("&amp;"), so 8 free bytes are enough. Resizing may move
    // the buffer, which is why `p` is taken anew in each round.
    if (out.size() - at < 8) out.resize(out.size() * 2);
    char* p = &out[at];
    const char32_t c = text[k];
    if (c < 0x80) {
      // xmlIsStrayAmpersand gets no length and reads on from the "&", so `text` must be
      // zero-terminated even when `length` ends earlier.
      if (c == u'&' && repair_ampersands && xmlIsStrayAmpersand(text + k)) {
        std::memcpy(p, "&amp;", 5);
        at += 5;
      } else {
        p[0] = static_cast<char>(c);
        at += 1;
      }
      continue;
    }
    char32_t code = c;
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < length && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
      // below as F0 9F 98 80. The extra ++k skips the second half.
      code = 0x10000 + ((c - 0xD800) << 10) + (text[k + 1] - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x800) {
      p[0] = static_cast<char>(0xC0 | (code >> 6));
      p[1] = static_cast<char>(0x80 | (code & 0x3F));
      at += 2;
    } else if (code < 0x10000) {
      // U+20AC takes this branch and becomes E2 82 AC.
      p[0] = static_cast<char>(0xE0 | (code >> 12));
      p[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      p[2] = static_cast<char>(0x80 | (code & 0x3F));
      at += 3;
    } else {
      p[0] = static_cast<char>(0xF0 | (code >> 18));
      p[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      p[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      p[3] = static_cast<char>(0x80 | (code & 0x3F));
      at += 4;
    }
  }
  out.resize(at);
  return out;
}

// ---- Tree helpers --------------------------------------------------------------

void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  // `child` must be linked nowhere and already belong to the parent's document, as `doc` is not
  // set here. An attribute can be the parent too, since its leading fields are laid out like those
  // of a node.
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
}

void ClearHandleCounts(xmlNodePtr node) {
  // The visitor answers false each time so that AnyBelow does not stop early and reaches the whole
  // subtree.
  AnyBelow(node, [](xmlNodePtr n) {
    SetHandleCount(n, 0);
    return false;
  });
}

}  // namespace zyl::xml
