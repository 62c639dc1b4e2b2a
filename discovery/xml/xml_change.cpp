// The operations of the XML layer that change trees, their text forms, the
// attribute operations and the registry export.
#include <libxml/tree.h>

#include <string>

#include "discovery/xml/xml_document.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace zyl::xml {
namespace {

// The pointer lives as long as `text` does. A temporary, as in Chars(ToUtf8(text)), lasts until
// the end of the full expression, long enough for a libxml2 call that copies its argument, but the
// result must not be stored.
const xmlChar* Chars(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// Splits a path at its last "/": the node that the steps before it name
// (the start node when there is only one step) and the last step.
HRESULT ResolveParent(const xmlNode& start, const WCHAR* path, xmlNode* parent, std::u16string* last) {
  // `path` must not be null; the callers check that first. "A/B/C" gives the parent at "A/B" and
  // the last step "C". "A/B/" gives an empty last step, which ValidName later refuses when an
  // element is to be appended.
  std::u16string_view all(path, platform::WideLength(path));
  const size_t slash = all.rfind(u'/');
  if (slash == std::u16string_view::npos) {
    *parent = start;
    *last = all;
    return S_OK;
  }
  *last = all.substr(slash + 1);
  // The steps before the slash are copied because xmlGetNode needs a zero-terminated text, and a
  // view into the middle of `path` has no terminator of its own.
  const std::u16string before(all.substr(0, slash));
  return xmlGetNode(start, before.c_str(), parent);
}

// xmlValidateQName answers 0 for a valid name, and its second argument 0 forbids spaces around it.
// So "item" and "p:item" pass, while "1item" and " item" do not.
bool ValidName(const std::string& name) {
  return !name.empty() && xmlValidateQName(Chars(name), 0) == 0;
}

// Puts the root element of `replacement` (another tree) in the place of
// `old`, which leaves its tree.
HRESULT ReplaceWithCopy(const xmlNode& old, const xmlNode& replacement) {
  xmlNodePtr target = NodeOf(old);
  // The copy is made for the target's document, because the replacement belongs to a tree that
  // goes away with its own last handle.
  xmlNodePtr copy = xmlDocCopyNode(NodeOf(replacement), target->doc, 1);
  if (!copy) return E_OUTOFMEMORY;
  // No handle points into the copy yet, so its counts must be zero. A leftover count would make
  // the node look held, and Detached would then keep the subtree until the whole document goes.
  ClearHandleCounts(copy);
  xmlReplaceNode(target, copy);
  // Detached must come after the node has left the tree. In ReplaceChild the handle `found` still
  // holds the node, so it is parked here and freed when that handle and any others are gone.
  old.document()->Detached(target);
  return S_OK;
}

// Shared steps of xmlReplaceChildText and xmlReplaceChildXml: find the first
// child of the last step's name and load the text that takes its place.
template <typename MakeXml>
HRESULT ReplaceChild(const xmlNode& start, const WCHAR* path, MakeXml make_xml) {
  xmlNode parent;
  std::u16string step;
  HRESULT hr = ResolveParent(start, path, &parent, &step);
  // Success codes other than S_OK stop the work too, since the steps below need a usable handle.
  if (hr != S_OK) return hr;
  xmlNode found;
  hr = xmlFindChild(parent, step.c_str(), &found);
  if (hr != S_OK) return hr;
  std::u16string xml;
  if (!make_xml(step, &xml)) return E_OUTOFMEMORY;
  xmlNode loaded;
  // The new text is parsed before the tree is touched, so a text that xmlLoad refuses leaves the
  // old child in place. This also catches steps that are no element names: "#text" can match a
  // text child, but "<#text>" does not parse.
  hr = xmlLoad(xml.c_str(), &loaded);
  if (FAILED(hr)) return hr;
  return ReplaceWithCopy(found, loaded);
}

// Takes over `text` and frees it on success and failure alike. A null text is what xmlFormatString
// answers when it could not build the string.
HRESULT AppendText(const xmlNode& start, const WCHAR* path, BSTR text) {
  if (!text) return E_OUTOFMEMORY;
  const HRESULT hr = xmlAppendChildText(start, path, text);
  SysFreeString(text);
  return hr;
}

// Load, change, serialise: the text forms of the changing operations.
template <typename Change>
HRESULT ChangeText(const WCHAR* xml, Change change, BSTR* result) {
  // This handle keeps the temporary tree alive through the change and the serialising; the tree is
  // freed on return. When loading or the change fails, `result` is not written.
  xmlNode root;
  HRESULT hr = xmlLoad(xml, &root);
  if (FAILED(hr)) return hr;
  hr = change(root);
  if (FAILED(hr)) return hr;
  return xmlGetXml(root, result);
}

// Compares the qualified name byte by byte, so case counts here, unlike in NameEquals: "ID" does
// not find "id". The caller passes an element, as `properties` exists in element nodes only.
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& name) {
  for (xmlAttrPtr a = element->properties; a; a = a->next)
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(a)) == name) return a;
  return nullptr;
}

// Removes an attribute; a handle never holds attribute nodes, so it is freed
// at once.
void DropAttribute(xmlAttrPtr attribute) {
  // xmlFreeProp does not take the attribute out of its element's list, so it has to be unlinked
  // first; otherwise the list would keep a pointer to freed memory.
  xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(attribute));
  xmlFreeProp(attribute);
}

// The type check protects the later reads of `properties`, a field that text and comment nodes do
// not share with elements.
HRESULT CheckElement(const xmlNode& node, const WCHAR* name) {
  if (node.empty() || !name) return E_POINTER;
  if (NodeOf(node)->type != XML_ELEMENT_NODE) return E_INVALIDARG;
  return S_OK;
}

}  // namespace

// ---- Elements --------------------------------------------------------------

HRESULT xmlAppendChildText(const xmlNode& start, const WCHAR* path, const WCHAR* text) {
  if (start.empty() || !path || !text) return E_POINTER;
  xmlNode parent;
  std::u16string step;
  HRESULT hr = ResolveParent(start, path, &parent, &step);
  if (hr != S_OK) return hr;
  // The name is checked before anything is created, so a bad last step leaves the tree as it was.
  const std::string name = platform::Utf16ToUtf8Lossy(step);
  if (!ValidName(name)) return E_INVALIDARG;
  xmlNodePtr parent_node = NodeOf(parent);
  // The content argument stays null because xmlNewDocNode would read entity references in it.
  // xmlNewDocText below takes its text literally, so "a&b" stays those three characters. An empty
  // `text` still gives the element one text child, with empty content.
  xmlNodePtr element = xmlNewDocNode(parent_node->doc, nullptr, Chars(name), nullptr);
  if (!element) return E_OUTOFMEMORY;
  LinkLast(parent_node, element);
  xmlNodePtr text_node = xmlNewDocText(parent_node->doc, Chars(ToUtf8(text)));
  if (!text_node) return E_OUTOFMEMORY;
  LinkLast(element, text_node);
  return S_OK;
}

HRESULT xmlAppendChildTextF(const xmlNode& start, const WCHAR* path, const WCHAR* format, ...) {
  if (start.empty() || !path || !format) return E_POINTER;
  va_list args;
  va_start(args, format);
  // The format is expanded into a BSTR of its own, which AppendText then owns, so there is nothing
  // to free here.
  BSTR text = xmlFormatString(format, args);
  va_end(args);
  return AppendText(start, path, text);
}

// Eight digits with leading zeros: 255 becomes "0x000000ff", a form that xmlGetChildNumber reads
// back as hexadecimal.
HRESULT xmlAppendChildHex(const xmlNode& start, const WCHAR* path, DWORD value) {
  return xmlAppendChildTextF(start, path, u"0x%08x", value);
}

HRESULT xmlAppendChildLong(const xmlNode& start, const WCHAR* path, LONG value) {
  return xmlAppendChildTextF(start, path, u"%ld", value);
}

HRESULT xmlReplaceChildText(const xmlNode& start, const WCHAR* path, const WCHAR* text) {
  if (start.empty() || !path || !text) return E_POINTER;
  // Escaping comes first because the text is about to be parsed as markup; the parser turns the
  // references back into the plain characters.
  const std::u16string escaped = EscapeText(std::u16string_view(text, platform::WideLength(text)));
  return ReplaceChild(start, path, [&](const std::u16string& step, std::u16string* xml) {
    // The tags add five characters besides the two names, so one allocation is enough. Step "note"
    // with text "hi" gives "<note>hi</note>". The new element has nothing but this name and text:
    // attributes and children of the old one are gone, and the name takes the spelling used in
    // `path`.
    xml->reserve(escaped.size() + 2 * step.size() + 10);
    *xml = u"<" + step + u">" + escaped + u"</" + step + u">";
    return true;
  });
}

HRESULT xmlSetChildText(const xmlNode& start, const WCHAR* path, const WCHAR* text) {
  if (start.empty() || !path || !text) return E_POINTER;
  // Any failure of the replacement leads to the append, not just a missing child, and the caller
  // then sees the result of the append. If an earlier step of the path is missing, the append
  // fails on it as well.
  if (SUCCEEDED(xmlReplaceChildText(start, path, text))) return S_OK;
  return xmlAppendChildText(start, path, text);
}

HRESULT xmlSetChildNumber(const xmlNode& start, const WCHAR* path, DWORD value) {
  // The number is written as unsigned decimal, so 0xFFFFFFFF becomes "4294967295".
  const std::u16string digits = platform::Utf8ToUtf16Lossy(std::to_string(value));
  return xmlSetChildText(start, path, digits.c_str());
}

HRESULT xmlReplaceChildXml(const xmlNode& start, const WCHAR* path, const WCHAR* xml) {
  if (start.empty() || !path || !xml) return E_POINTER;
  // The step serves to find the old child and has no say in the new name. When the root of `xml`
  // is named differently, the same path may no longer find the element.
  return ReplaceChild(start, path, [&](const std::u16string&, std::u16string* text) {
    *text = xml;
    return true;
  });
}

HRESULT xmlAppendNodeCopy(const xmlNode& parent, const xmlNode& node, xmlNode* copy) {
  if (parent.empty() || node.empty()) return E_POINTER;
  xmlNodePtr parent_node = NodeOf(parent);
  // The copy is complete before it is linked, so `node` may be `parent` itself or one of its
  // ancestors without the copy running into itself.
  xmlNodePtr duplicate = xmlDocCopyNode(NodeOf(node), parent_node->doc, 1);
  if (!duplicate) return E_OUTOFMEMORY;
  ClearHandleCounts(duplicate);
  LinkLast(parent_node, duplicate);
  // The new handle counts on the parent's document, which now owns the duplicate.
  if (copy) *copy = xmlNode::Adopt(parent.document(), duplicate);
  return S_OK;
}

HRESULT xmlAppendXml(const xmlNode& parent, const WCHAR* xml) {
  if (parent.empty() || !xml) return E_POINTER;
  xmlNode loaded;
  HRESULT hr = xmlLoad(xml, &loaded);
  if (FAILED(hr)) return hr;
  // `loaded` keeps the temporary tree until this call has copied its root; the tree is then freed
  // on return.
  return xmlAppendNodeCopy(parent, loaded);
}

HRESULT xmlAppendXmlF(const xmlNode& parent, const WCHAR* format, ...) {
  if (parent.empty() || !format) return E_POINTER;
  va_list args;
  va_start(args, format);
  // The expanded text is parsed as markup, so an argument that is meant as plain text has to go
  // through EscapeText before it is passed.
  BSTR xml = xmlFormatString(format, args);
  va_end(args);
  if (!xml) return E_OUTOFMEMORY;
  const HRESULT hr = xmlAppendXml(parent, xml);
  SysFreeString(xml);
  return hr;
}

HRESULT xmlRemoveChild(const xmlNode& parent, xmlNode* child) {
  if (parent.empty() || !child || child->empty()) return E_POINTER;
  HRESULT hr = E_INVALIDARG;
  xmlNodePtr node = NodeOf(*child);
  // Only a direct child is removed. For a deeper node or one of another parent the tree stays
  // unchanged and the answer is E_INVALIDARG.
  if (node->parent == NodeOf(parent)) {
    xmlUnlinkNode(node);
    // `child` still holds the node here, so Detached parks it instead of freeing it. The reset
    // below drops that hold and frees the subtree, unless another handle holds a node in it.
    child->document()->Detached(node);
    hr = S_OK;
  }
  child->reset();
  return hr;
}

HRESULT xmlRemoveChildAt(const xmlNode& parent, LONG index) {
  if (parent.empty()) return E_POINTER;
  xmlNode child;
  const HRESULT hr = xmlGetChildAt(parent, index, &child);
  // An index outside the list comes back as S_FALSE, with nothing removed.
  if (hr != S_OK) return hr;
  return xmlRemoveChild(parent, &child);
}

HRESULT xmlRemoveChildByPath(const xmlNode& start, const WCHAR* path) {
  if (start.empty() || !path) return E_POINTER;
  xmlNode parent;
  std::u16string step;
  HRESULT hr = ResolveParent(start, path, &parent, &step);
  if (hr != S_OK) return hr;
  xmlNode child;
  hr = xmlFindChild(parent, step.c_str(), &child);
  if (hr != S_OK) return hr;
  return xmlRemoveChild(parent, &child);
}

// ---- Text forms ------------------------------------------------------------

HRESULT xmlSetChildTextInString(BSTR* xml, const WCHAR* path, const WCHAR* text) {
  if (!xml || !*xml || !path || !text) return E_POINTER;
  BSTR result = nullptr;
  const HRESULT hr = ChangeText(
      *xml, [&](const xmlNode& root) { return xmlSetChildText(root, path, text); }, &result);
  if (FAILED(hr)) return hr;
  // The old string is freed only after success, so on failure the caller keeps its text. Waiting
  // this long also lets `path` or `text` point into the old string.
  SysFreeString(*xml);
  *xml = result;
  return S_OK;
}

HRESULT xmlReplaceChildTextToString(const WCHAR* xml, const WCHAR* path, const WCHAR* text,
                                    BSTR* result) {
  if (!xml || !path || !text || !result) return E_POINTER;
  return ChangeText(
      xml, [&](const xmlNode& root) { return xmlReplaceChildText(root, path, text); }, result);
}

HRESULT xmlSetChildTextToString(const WCHAR* xml, const WCHAR* path, const WCHAR* text,
                                BSTR* result) {
  if (!xml || !path || !text || !result) return E_POINTER;
  return ChangeText(
      xml, [&](const xmlNode& root) { return xmlSetChildText(root, path, text); }, result);
}

// ---- Attributes ----------------------------------------------------------------

HRESULT xmlAddAttribute(const xmlNode& node, const WCHAR* name, const WCHAR* value) {
  HRESULT hr = CheckElement(node, name);
  if (hr != S_OK) return hr;
  if (!value) return E_POINTER;
  const std::string utf8 = ToUtf8(name);
  // The existing attribute is looked for before the name is checked.
  if (FindAttribute(NodeOf(node), utf8)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (!ValidName(utf8)) return E_INVALIDARG;
  // xmlNewProp stores the value literally. It also stores a name such as "p:a" whole, without a
  // namespace, and QualifiedName gives the same "p:a" for it, so FindAttribute finds it again.
  return xmlNewProp(NodeOf(node), Chars(utf8), Chars(ToUtf8(value))) ? S_OK : E_OUTOFMEMORY;
}

HRESULT xmlSetAttribute(const xmlNode& node, const WCHAR* name, const WCHAR* value) {
  HRESULT hr = CheckElement(node, name);
  if (hr != S_OK) return hr;
  if (!value) return E_POINTER;
  const std::string utf8 = ToUtf8(name);
  if (xmlAttrPtr existing = FindAttribute(NodeOf(node), utf8)) {
    xmlNodePtr attribute = reinterpret_cast<xmlNodePtr>(existing);
    // The value of an attribute is a list of child nodes. They can be freed directly because no
    // handle holds them, and both ends of the list must be cleared before LinkLast, which would
    // otherwise write into the freed last node.
    xmlFreeNodeList(attribute->children);
    attribute->children = nullptr;
    attribute->last = nullptr;
    xmlNodePtr text = xmlNewDocText(attribute->doc, Chars(ToUtf8(value)));
    if (!text) return E_OUTOFMEMORY;
    LinkLast(attribute, text);
    return S_OK;
  }
  return xmlAddAttribute(node, name, value);
}

HRESULT xmlRemoveAttribute(const xmlNode& node, const WCHAR* name) {
  HRESULT hr = CheckElement(node, name);
  if (hr != S_OK) return hr;
  xmlAttrPtr attribute = FindAttribute(NodeOf(node), ToUtf8(name));
  if (!attribute) return S_FALSE;
  DropAttribute(attribute);
  return S_OK;
}

HRESULT xmlRemoveAttributeAt(const xmlNode& node, LONG index) {
  if (node.empty()) return E_POINTER;
  // This check keeps the walk below inside the list. Index 2 follows `next` twice from the first
  // attribute.
  if (index < 0 || index >= xmlGetAttributeCount(node)) return TYPE_E_OUTOFBOUNDS;
  xmlAttrPtr attribute = NodeOf(node)->properties;
  for (LONG k = 0; k < index; ++k) attribute = attribute->next;
  DropAttribute(attribute);
  return S_OK;
}

// ---- Registry export -------------------------------------------------------

HRESULT xmlWriteRegistryString(HKEY root, const WCHAR* path, const WCHAR* name, const WCHAR* text) {
  if (!path || !name || !text) return E_POINTER;
  HKEY key = nullptr;
  // Opens the key when it exists and creates it otherwise, together with missing keys on the way
  // to it.
  LSTATUS status = RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  // The size of a REG_SZ value is in bytes and includes the terminator: "abc" gives (3 + 1) * 2 =
  // 8.
  const DWORD bytes = static_cast<DWORD>((platform::WideLength(text) + 1) * sizeof(WCHAR));
  status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
  RegCloseKey(key);
  return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

HRESULT xmlToRegistry(const xmlNode& element, HKEY root, const WCHAR* path) {
  if (element.empty() || !path) return E_POINTER;
  BSTR name = nullptr;
  HRESULT hr = xmlGetNodeName(element, &name);
  if (FAILED(hr)) return hr;
  if (xmlIsSimpleElement(element)) {
    // Starts as null so that the SysFreeString below is harmless when xmlGetText fails.
    BSTR text = nullptr;
    hr = xmlGetText(element, &text);
    if (SUCCEEDED(hr)) hr = xmlWriteRegistryString(root, path, name, text);
    SysFreeString(text);
    SysFreeString(name);
    return hr;
  }
  // With `path` "P", the tree <a><b>1</b></a> gives the value "b" with data "1" under "P\a". Keys
  // are created when a value is written, so an element without children leaves no trace. Simple
  // siblings of the same name write to one value, and the later one stays.
  const std::u16string child_path = std::u16string(path) + u"\\" + name;
  SysFreeString(name);
  hr = S_OK;
  const LONG count = xmlGetChildCount(element);
  for (LONG k = 0; k < count; ++k) {
    xmlNode child;
    if (xmlGetChildAt(element, k, &child) != S_OK) continue;
    hr = xmlToRegistry(child, root, child_path.c_str());
  }
  return hr;
}

}  // namespace zyl::xml
