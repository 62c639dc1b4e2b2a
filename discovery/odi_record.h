// CODIRecord: one object or one computer as the agent described it, built
// for one enumeration callback or one event and read through the record
// getters. It owns all its texts; a field that the XML did not give stays
// unset (its getter answers null).
//
// Owner: the enumeration or event that builds it. Threads: one.
#pragma once

#include <optional>
#include <string>

#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

namespace zyl::discovery {

struct CODIRecord {
  std::optional<std::u16string> computerPart, typePart, namePart;
  std::optional<std::u16string> fqName, state, data;
  bool visible = false;
  xml::xmlNode item;  // the parsed item, for the property getters
  LONG objectId = 0;
  std::optional<std::u16string> computer, ip, mask, ipSegment, domain;
  DWORD secMode = 0;

  // From an object's XML; a text that does not parse gives an empty record.
  static CODIRecord FromObject(const WCHAR* xml);
  // From a computer's XML.
  static CODIRecord FromComputer(const WCHAR* xml);
};

}  // namespace zyl::discovery
