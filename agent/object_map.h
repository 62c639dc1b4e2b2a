// CObjectMap: the discovery objects that the agent knows, published locally
// through its COM interface or announced by other agents, keyed by their
// fully qualified name (exact comparison). Each object is an XML document
// "<UBXObject>" with a Header (FQName, ObjectID, Display and copies of its
// computer's network facts) and a Data part that its owner defines; updates
// change only the Data part.
//
// Owner: the agent object. Threads: the telegram worker, COM threads, the
// main thread and work items; every operation runs under the agent lock
// (insertObject only around the insertion), and objects handed out are
// valid only while the caller holds it. Object identifiers come from one
// process-wide counter (first object 1025) and are never reused.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/fq_name.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/types.h"

namespace zyl::agent {

class CComputerMap;

class CUBXObject {
 public:
  // Reads Data/State and Header/FQName, takes the next identifier, writes
  // ObjectID, Display "Normal" and the computer's facts, removes
  // Header/Event. `computers` may be null (no computer facts then).
  HRESULT initByXML(const xml::xmlNode& node, CComputerMap* computers);
  // Applies the update's Data attributes and children: S_FALSE when the
  // stored Data did not change.
  HRESULT updateByXML(const xml::xmlNode& update);
  HRESULT setDisplay(const WCHAR* text);

  bool ownObject = false;
  std::u16string xml;
  std::u16string state;
  std::u16string fqName;
  CFQName parsed;
  std::u16string domain;
  std::u16string ipText;
  std::u16string ipSegmentText;
  DWORD segment = 0;
  DWORD mask = 0;
  DWORD objectID = 0;
};

class CObjectMap {
 public:
  CObjectMap(CComputerMap* computers, std::u16string localName)
      : m_computers(computers), m_localName(std::move(localName)) {}

  // E_INVALIDARG without Header/FQName, E_FAIL when the name is present.
  HRESULT insertObject(const xml::xmlNode& node, CUBXObject** object);
  HRESULT find(const WCHAR* fqName, CUBXObject** object);
  HRESULT findByID(DWORD id, CUBXObject** object);
  HRESULT removeObject(const WCHAR* fqName);
  HRESULT removeComputerObjects(const WCHAR* computer);
  // foreignOnly: keeps the objects of the local computer.
  HRESULT removeAll(bool foreignOnly);
  HRESULT setDisplayOfComputer(const WCHAR* computer, const WCHAR* text);
  HRESULT getObjectList(const xml::xmlNode* request, BSTR* text);
  HRESULT getLocalObjectList(BSTR* text, DWORD* count);
  // "Name", "Type", "Computer", "Domain", "FQName", "State", "All",
  // "Header", "Data" (any case); E_NOTIMPL for anything else.
  HRESULT getObjectInfo(DWORD id, const WCHAR* what, BSTR* text);

  size_t count();

 private:
  HRESULT ListMatching(const WCHAR* filterXml, const WCHAR* open, const WCHAR* close, BSTR* text,
                       DWORD* count);

  CComputerMap* m_computers;
  std::u16string m_localName;
  std::map<std::u16string, std::unique_ptr<CUBXObject>> m_objects;
};

}  // namespace zyl::agent
