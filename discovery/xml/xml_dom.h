// The discovery XML layer: free functions that turn UTF-16 XML texts into
// trees, find nodes by slash paths of element names ("Header/hresult"), read
// names, texts, numbers and attributes, change trees, serialise them again
// and export element trees into the registry. Every XML text of the discovery
// components (agent answers, records, filters, command telegrams) goes
// through it.
//
// Ownership: an `xmlNode` is a counted handle on one node of a tree; the tree
// lives while any handle or child-list cursor into it lives, and a node
// removed from its tree lives while a handle still holds it or one of its
// descendants. Strings handed out are BSTRs that the caller frees with
// SysFreeString. Inputs are zero-terminated UTF-16 texts.
//
// Results: HRESULTs; missing arguments give E_POINTER before anything is
// done, a path step that names no child 0x80070490, an index outside an
// attribute list or a cursor TYPE_E_OUTOFBOUNDS. Nothing is traced.
//
// Loading is safe for texts from other processes and computers: nothing is
// fetched from the network or the file system, a document type declaration
// (and with it every entity declaration) is refused, nesting is bounded by
// the parser's depth limit (256) and a text longer than kMaxLoadChars is
// refused. Whitespace-only text nodes are dropped after parsing, so that
// child indexes count elements and texts with content only. Serialised texts
// carry no XML declaration and write an empty element as "<a/>".
//
// Threads: the layer keeps no state and takes no locks. One tree, with all
// handles into it, is used by one thread at a time.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace zyl::xml {

class XmlDocument;

// Counted handle on a node, or empty.
class xmlNode {
 public:
  xmlNode() = default;
  ~xmlNode() { reset(); }
  xmlNode(const xmlNode& other);
  xmlNode& operator=(const xmlNode& other);
  xmlNode(xmlNode&& other) noexcept : doc_(other.doc_), node_(other.node_) {
    other.doc_ = nullptr;
    other.node_ = nullptr;
  }
  xmlNode& operator=(xmlNode&& other) noexcept;

  bool empty() const { return node_ == nullptr; }
  // Gives up the reference; the handle is empty afterwards.
  void reset();

  // For the layer's own implementation: the tree and the parser's node.
  XmlDocument* document() const { return doc_; }
  void* raw() const { return node_; }
  // Takes a new reference on `node` of `doc` (both non-null).
  static xmlNode Adopt(XmlDocument* doc, void* node);

 private:
  XmlDocument* doc_ = nullptr;
  void* node_ = nullptr;
};

// Node type numbers (an empty handle has type 0).
inline constexpr LONG kNodeElement = 1;
inline constexpr LONG kNodeAttribute = 2;
inline constexpr LONG kNodeText = 3;
inline constexpr LONG kNodeCData = 4;
inline constexpr LONG kNodeComment = 8;

// Longest text that xmlLoad parses (characters).
inline constexpr size_t kMaxLoadChars = 16u * 1024u * 1024u;
// What xmlGetChildNumberEx answers when the text cannot be read or holds no
// number.
inline constexpr DWORD kMissingNumber = 0xCCCCCCCCu;

// ---- Handles and loading -------------------------------------------------

void xmlNodeInit(xmlNode* node);
void xmlNodeRelease(xmlNode* node);
// E_POINTER for an empty `from` (the handle keeps its content then).
HRESULT xmlNodeAssign(xmlNode* node, const xmlNode& from);

// S_OK and the root element; E_POINTER (null text or output), E_INVALIDARG
// (the text does not look like XML), E_FAIL (the parser refused it). Every
// "&" that begins no valid reference is read as a literal ampersand.
HRESULT xmlLoad(const WCHAR* text, xmlNode* root);
// After trimming white space: at least two characters, "<" first, ">" last.
bool xmlLooksLikeXml(const WCHAR* text);
// More than two characters, "<" first and ">" last without trimming, and
// xmlLoad succeeds.
bool xmlIsValid(const WCHAR* text);

// ---- Finding and reading -------------------------------------------------

HRESULT xmlGetNode(const xmlNode& start, const WCHAR* path, xmlNode* node);
// First child (any kind) whose name equals `name` without regard to case;
// with a null name, the first element child.
HRESULT xmlFindChild(const xmlNode& parent, const WCHAR* name, xmlNode* child);
bool xmlNameMatches(const xmlNode& node, const WCHAR* name);
HRESULT xmlGetNodeName(const xmlNode& node, BSTR* name);
LONG xmlGetNodeType(const xmlNode& node);
// The text of a text, comment or attribute node; a null string for an element.
HRESULT xmlGetNodeValue(const xmlNode& node, BSTR* value);
// The text of the node and all its descendants.
HRESULT xmlGetText(const xmlNode& node, BSTR* text);
HRESULT xmlGetChildText(const xmlNode& start, const WCHAR* path, BSTR* text);
HRESULT xmlGetTextFromString(const WCHAR* xml, const WCHAR* path, BSTR* text);
HRESULT xmlGetXml(const xmlNode& node, BSTR* xml);
// ERROR_INSUFFICIENT_BUFFER as HRESULT when `size` is not greater than the
// text's length (the buffer is not touched then).
HRESULT xmlGetXmlToBuffer(const xmlNode& node, WCHAR* buffer, DWORD size);
HRESULT xmlGetChildXml(const xmlNode& start, const WCHAR* path, BSTR* xml);
// The element's serialised content without its own start and end tags.
HRESULT xmlGetInnerXml(const xmlNode& element, BSTR* xml);
// Number texts: "0x…"/"0X…" hexadecimal, otherwise unsigned decimal; reading
// stops at the first character that does not fit ("12ab" is 12), a leading
// minus wraps ("-1" is 0xFFFFFFFF).
DWORD xmlGetChildNumber(const xmlNode& start, const WCHAR* path, DWORD default_value);
// kMissingNumber when there is no number; `status`: S_OK, the lookup's
// failure, or E_FAIL for a text without a number.
DWORD xmlGetChildNumberEx(const xmlNode& start, const WCHAR* path, HRESULT* status = nullptr);
bool xmlIsSimpleElement(const xmlNode& node);
LONG xmlGetChildCount(const xmlNode& node);
// S_FALSE (output untouched) for an index outside the list.
HRESULT xmlGetChildAt(const xmlNode& node, LONG index, xmlNode* child);
LONG xmlGetAttributeCount(const xmlNode& node);
HRESULT xmlGetAttributeAt(const xmlNode& node, LONG index, BSTR* name, BSTR* value);
// S_FALSE (output untouched) when the element has no such attribute.
HRESULT xmlGetAttribute(const xmlNode& node, const WCHAR* name, BSTR* value);

// ---- Child-list cursor ---------------------------------------------------

// The children of one element. Item is independent of the position that
// Next and NextNamed share; each step stores its result in `status`.
struct xmlChildList {
  xmlNode list;         // the parent, empty when it is not an element
  LONG count = -1;      // children at opening; -1 for a non-element parent
  HRESULT status = 0;
  xmlNode position;     // last child handed out by Next/NextNamed
  LONG next_index = 0;  // index of the next child for Next/NextNamed
};

xmlChildList xmlChildListOpen(const xmlNode& parent);
void xmlChildListClose(xmlChildList* list);
LONG xmlChildListCount(const xmlChildList& list);
HRESULT xmlChildListItem(xmlChildList* list, LONG index, xmlNode* node);
bool xmlChildListNext(xmlChildList* list, xmlNode* node);
bool xmlChildListNextNamed(xmlChildList* list, xmlNode* node, const WCHAR* name);

// ---- Changing trees ------------------------------------------------------

// Appends a new element named as the last step (the steps before it must
// exist) holding `text`.
HRESULT xmlAppendChildText(const xmlNode& start, const WCHAR* path, const WCHAR* text);
HRESULT xmlAppendChildTextF(const xmlNode& start, const WCHAR* path, const WCHAR* format, ...);
HRESULT xmlAppendChildHex(const xmlNode& start, const WCHAR* path, DWORD value);
HRESULT xmlAppendChildLong(const xmlNode& start, const WCHAR* path, LONG value);
// Replaces the first child of the last step's name by a new element of that
// name holding `text` as text (markup in it stays text).
HRESULT xmlReplaceChildText(const xmlNode& start, const WCHAR* path, const WCHAR* text);
// xmlReplaceChildText, else xmlAppendChildText.
HRESULT xmlSetChildText(const xmlNode& start, const WCHAR* path, const WCHAR* text);
HRESULT xmlSetChildNumber(const xmlNode& start, const WCHAR* path, DWORD value);
// Replaces the first child of the last step's name by the root element of `xml`.
HRESULT xmlReplaceChildXml(const xmlNode& start, const WCHAR* path, const WCHAR* xml);
HRESULT xmlAppendNodeCopy(const xmlNode& parent, const xmlNode& node, xmlNode* copy = nullptr);
HRESULT xmlAppendXml(const xmlNode& parent, const WCHAR* xml);
HRESULT xmlAppendXmlF(const xmlNode& parent, const WCHAR* format, ...);
// Removes the child and empties `child`, whatever the removal gave.
HRESULT xmlRemoveChild(const xmlNode& parent, xmlNode* child);
HRESULT xmlRemoveChildAt(const xmlNode& parent, LONG index);
HRESULT xmlRemoveChildByPath(const xmlNode& start, const WCHAR* path);

// Text forms: load, change, serialise the root element again.
HRESULT xmlSetChildTextInString(BSTR* xml, const WCHAR* path, const WCHAR* text);
HRESULT xmlReplaceChildTextToString(const WCHAR* xml, const WCHAR* path, const WCHAR* text,
                                    BSTR* result);
HRESULT xmlSetChildTextToString(const WCHAR* xml, const WCHAR* path, const WCHAR* text,
                                BSTR* result);

// Attributes of an element. Add: ERROR_ALREADY_EXISTS as HRESULT when the
// attribute is there (its value stays). Remove: S_FALSE when it is not there.
HRESULT xmlAddAttribute(const xmlNode& node, const WCHAR* name, const WCHAR* value);
HRESULT xmlSetAttribute(const xmlNode& node, const WCHAR* name, const WCHAR* value);
HRESULT xmlRemoveAttribute(const xmlNode& node, const WCHAR* name);
HRESULT xmlRemoveAttributeAt(const xmlNode& node, LONG index);

// ---- Registry export -----------------------------------------------------

// A simple element (one text child) becomes a REG_SZ value named as the
// element under `path`; any other element a key path\name whose children are
// exported the same way.
HRESULT xmlToRegistry(const xmlNode& element, HKEY root, const WCHAR* path);
HRESULT xmlWriteRegistryString(HKEY root, const WCHAR* path, const WCHAR* name, const WCHAR* text);

// ---- String utilities ----------------------------------------------------

// True when `at` points at an "&" that begins none of "&lt;", "&gt;",
// "&amp;", "&quot;", "&apos;" and no character reference ("&#65;", "&#x41;")
// of a character that XML allows.
bool xmlIsStrayAmpersand(const WCHAR* at);
// A copy of `text` with every stray "&" written "&amp;".
HRESULT xmlEscapeAmpersands(const WCHAR* text, BSTR* escaped);
std::u16string EscapeAmpersands(std::u16string_view text);
// `text` with "&", "<", ">", '"' and "'" written as references: the form in
// which any outside value is joined into an XML text.
HRESULT xmlEscapeText(const WCHAR* text, BSTR* escaped);
std::u16string EscapeText(std::u16string_view text);
// printf-style (Windows rules: %s is wide text); null when the text does not
// fit into 99 × 16384 characters or memory runs out.
BSTR xmlFormatString(const WCHAR* format, va_list args);
BSTR xmlFormatStringF(const WCHAR* format, ...);
// Count of replacements of `search` (left to right, not overlapping); -1 for
// a null or empty source or search text or a null replacement or output.
LONG xmlReplaceAll(const WCHAR* source, const WCHAR* search, const WCHAR* replacement,
                   BSTR* result);

}  // namespace zyl::xml
