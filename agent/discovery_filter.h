// CDiscoveryFilter: the parsed form of a client's "Filter" element, which
// restricts computer lists, object lists and the events of an advised sink
// by computer, type, name, domain, object state and network.
//
// A term is a wildcard when it is absent, empty or "*". Otherwise a value
// matches when it equals the term or stands in it as a blank-separated word,
// compared case-sensitively ("PC10 PC1" accepts PC10 and PC1). NetIP and
// NetMask are dotted IPv4 texts, held as values in network byte order (0
// when absent or not an address). The filter is filled once and then only
// read; concurrent readers need no lock.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl::agent {

class CDiscoveryFilter {
 public:
  // What the filter looks at of an object: the parts of its fully qualified
  // name ("computer:type:name:unicity"), its computer's domain, its
  // Data/State text and its computer's address and mask.
  struct ObjectFacts {
    const WCHAR* computer = nullptr;
    const WCHAR* type = nullptr;
    const WCHAR* name = nullptr;
    const WCHAR* domain = nullptr;
    const WCHAR* state = nullptr;
    DWORD ip = 0;
    DWORD mask = 0;
  };

  // With a text: setFromXML(text).
  explicit CDiscoveryFilter(const WCHAR* xml = nullptr);

  // Reads the children Computer, Type, Name, Domain, State, NetIP and
  // NetMask of the Filter element; a text that does not load leaves every
  // term absent. S_OK.
  HRESULT setFromXML(const WCHAR* xml);

  // For computers only the Computer and Domain terms count.
  bool matchesComputer(const WCHAR* name, const WCHAR* domain) const;
  bool matchesObject(const ObjectFacts& object) const;

  bool matchAll() const { return m_matchAll; }
  DWORD netIP() const { return m_netIP; }
  DWORD netMask() const { return m_netMask; }

  // The term test shared by all terms.
  static bool TermMatches(const std::u16string& term, const WCHAR* value);

 private:
  std::u16string m_domain;
  std::u16string m_computer;
  std::u16string m_type;
  std::u16string m_name;
  std::u16string m_state;
  bool m_matchAll = true;
  DWORD m_netIP = 0;
  DWORD m_netMask = 0;
};

}  // namespace zyl::agent
