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
#include <mutex>
#include <string>
#include <vector>

#include "agent/fq_name.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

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
  // Removes the objects of `computer`, also its forgotten ones (below);
  // their XML is added to *removed when it is given.
  HRESULT removeComputerObjects(const WCHAR* computer,
                                std::vector<std::u16string>* removed = nullptr);
  // A computer that joins again announces its objects anew: its objects
  // leave the map but are kept aside as forgotten since `now` (ms ticks),
  // so that their end is not lost for the sinks that know them. One that is
  // announced again stops being forgotten (insertObject); one whose removal
  // comes, or that is not announced again in time, is taken out by the
  // functions below and reported removed. An object already forgotten keeps
  // its first time.
  HRESULT forgetComputerObjects(const WCHAR* computer, DWORD now);
  // The forgotten object `fqName` taken out: true and its XML in *xml (when
  // given), false when no such object is forgotten.
  bool takeForgotten(const WCHAR* fqName, std::u16string* xml);
  // The XML of the objects forgotten for at least `bound` ms at `now`,
  // taken out.
  std::vector<std::u16string> takeForgottenSince(DWORD now, DWORD bound);
  // foreignOnly: keeps the objects of the local computer. Forgotten objects
  // are dropped.
  HRESULT removeAll(bool foreignOnly);
  HRESULT setDisplayOfComputer(const WCHAR* computer, const WCHAR* text);
  HRESULT getObjectList(const xml::xmlNode* request, BSTR* text);
  HRESULT getLocalObjectList(BSTR* text, DWORD* count);
  // A change of a local object and the telegram that announces it, and the
  // taking of the local object list and its sending, each run under this
  // lock (taken before the agent lock): a peer receives them in the order
  // of the changes, so a list never brings back an object whose removal
  // went out before it.
  std::mutex& announceLock() { return m_announce; }
  // Under the announce lock: when the local computer owns objects, their
  // list is taken and handed to `send`. S_FALSE when it owns none, else the
  // result of `send`.
  template <class Send>
  HRESULT sendLocalObjectList(Send send) {
    std::lock_guard<std::mutex> hold(m_announce);
    BSTR list = nullptr;
    DWORD count = 0;
    HRESULT hr = getLocalObjectList(&list, &count);
    if (hr == S_OK) hr = count > 0 ? send(static_cast<const WCHAR*>(list)) : S_FALSE;
    SysFreeString(list);
    return hr;
  }
  // Whether the local computer owns objects.
  bool hasLocalObjects();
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
  struct Forgotten {
    std::u16string xml;
    std::u16string computer;
    DWORD since = 0;
  };
  std::map<std::u16string, Forgotten> m_forgotten;
  std::mutex m_announce;
};

}  // namespace zyl::agent
