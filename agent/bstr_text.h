// Small conversions between BSTRs, XML nodes and std::u16string that the
// agent's maps share. Every function may be called from any thread.
#pragma once

#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

namespace zyl::agent {

// The text of a BSTR, which is freed.
std::u16string TakeBstr(BSTR text);
// The text at `path` below `node`; empty when absent.
std::u16string ChildText(const xml::xmlNode& node, const WCHAR* path);
// The node's XML text; empty when it cannot be produced.
std::u16string XmlOf(const xml::xmlNode& node);
// A new BSTR holding `text`; E_OUTOFMEMORY when none could be made.
HRESULT GiveText(const std::u16string& text, BSTR* out);
// Both texts given and equal without regard to case.
bool EqualNoCase(const WCHAR* a, const WCHAR* b);

}  // namespace zyl::agent
