// CProxyTable: the computers of MulticastProxy (HKLM Discovery key; names
// or IPv4 texts separated by blanks or ';') and the addresses of those
// given by name. The sender gives every multicast telegram to them by
// unicast; the receiving side multicasts a proxy copy on its own segment
// only when it came from one of them, so proxies are configured in pairs
// (each names the other).
//
// The list and the name table are those of a CProxyResolver, whose thread
// looks the names up at every start and every 30 s while the list is not
// empty.
//
// Threads: any.
#pragma once

#include <string>

#include "agent/proxy_resolver.h"
#include "platform/base/types.h"

namespace zyl::agent {

// MulticastProxy as it stands now (empty when missing).
std::u16string ReadMulticastProxy();

class CProxyTable {
 public:
  CProxyTable() = default;
  CProxyTable(const CProxyTable&) = delete;
  CProxyTable& operator=(const CProxyTable&) = delete;

  void ReadList() { SetList(ReadMulticastProxy()); }
  void SetList(const std::u16string& hosts) { m_resolver.SetList(hosts); }
  std::u16string List() const { return m_resolver.List(); }

  // IPv4 parsing, else the name table; INADDR_NONE when unknown.
  DWORD Lookup(const WCHAR* text) const;
  // True when `address` (network byte order) is one of the proxies.
  bool IsProxy(DWORD address) const;

  // Looks the names of the list up now (on the calling thread).
  void Refresh() { m_resolver.ResolveAll(); }
  // Starts the resolver thread on first use, and has it refresh the table.
  void StartResolver() { m_resolver.Start(List()); }

 private:
  CProxyResolver m_resolver;
};

}  // namespace zyl::agent
