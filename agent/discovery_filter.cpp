/*
 * Turns a client's Filter text into string terms and two numeric addresses, then answers match
 * questions without touching the XML again. setFromXML also derives one flag saying that no term
 * restricts anything, which both match methods test first. Otherwise the terms are joined by AND.
 */
#include "agent/discovery_filter.h"

#include "agent/agent_helpers.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent {
namespace {

bool IsWildcard(const std::u16string& term) { return term.empty() || term == u"*"; }

std::u16string ChildText(const xml::xmlNode& root, const WCHAR* name) {
  BSTR text = nullptr;
  if (xml::xmlGetChildText(root, name, &text) != S_OK) return {};
  std::u16string result(text ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return result;
}

DWORD AddressOrZero(const std::u16string& text) {
  DWORD address = 0;
  return TextToAddress(text.c_str(), &address) ? address : 0;
}

}  // namespace

CDiscoveryFilter::CDiscoveryFilter(const WCHAR* xml) {
  if (xml) setFromXML(xml);
}

// Starting from a fresh object drops the terms of an earlier call, so a text that does not load
// accepts everything.
HRESULT CDiscoveryFilter::setFromXML(const WCHAR* xml) {
  *this = CDiscoveryFilter();
  xml::xmlNode root;
  if (xml::xmlLoad(xml, &root) != S_OK) return S_OK;
  m_computer = ChildText(root, u"Computer");
  m_type = ChildText(root, u"Type");
  m_name = ChildText(root, u"Name");
  m_domain = ChildText(root, u"Domain");
  m_state = ChildText(root, u"State");
  const std::u16string net_ip = ChildText(root, u"NetIP");
  const std::u16string net_mask = ChildText(root, u"NetMask");
  m_netIP = AddressOrZero(net_ip);
  m_netMask = AddressOrZero(net_mask);
  // Judged by the address texts, not their values: a NetIP that is no address clears the flag, yet
  // its value 0 still restricts nothing in matchesObject.
  m_matchAll = IsWildcard(m_computer) && IsWildcard(m_type) && IsWildcard(m_name) &&
               IsWildcard(m_domain) && IsWildcard(m_state) && IsWildcard(net_ip) &&
               IsWildcard(net_mask);
  return S_OK;
}

bool CDiscoveryFilter::TermMatches(const std::u16string& term, const WCHAR* value) {
  if (IsWildcard(term)) return true;
  if (!value || !*value) return false;
  const std::u16string_view wanted(value, platform::WideLength(value));
  if (term == wanted) return true;
  // Each occurrence is tried because an early one may be only part of a word: in "PC10 PC1", PC1
  // is found at 0, where "0" follows, then at 5, after a blank and at the end.
  for (size_t at = term.find(wanted); at != std::u16string::npos; at = term.find(wanted, at + 1)) {
    const size_t after = at + wanted.size();
    const bool blank_after = after < term.size() && term[after] == u' ';
    if (at == 0 && blank_after) return true;
    if (at > 0 && term[at - 1] == u' ' && (blank_after || after == term.size())) return true;
  }
  return false;
}

bool CDiscoveryFilter::matchesComputer(const WCHAR* name, const WCHAR* domain) const {
  return m_matchAll || (TermMatches(m_computer, name) && TermMatches(m_domain, domain));
}

// NetIP is compared with the object's address AND its mask, so it has to be a network address; one
// with bits outside the mask matches nothing.
bool CDiscoveryFilter::matchesObject(const ObjectFacts& object) const {
  if (m_matchAll) return true;
  return TermMatches(m_computer, object.computer) && TermMatches(m_type, object.type) &&
         TermMatches(m_name, object.name) && TermMatches(m_state, object.state) &&
         TermMatches(m_domain, object.domain) &&
         (m_netIP == 0 || m_netIP == (object.ip & object.mask)) &&
         (m_netMask == 0 || m_netMask == object.mask);
}

}  // namespace zyl::agent
