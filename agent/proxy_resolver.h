// CProxyResolver: the addresses of multicast proxies given by computer name.
//
// The MulticastProxy list names proxies by IPv4 text or by computer name
// (separated by blanks or ';'). A small thread resolves the names in the
// background into the proxy name table, so that the socket layer turns a
// proxy text into an address without waiting on name resolution:
// LookupProxyAddress parses an IPv4 text, else reads the table.
//
// The thread waits on a stop and a refresh event (auto-reset). Each Start
// takes the list, signals the refresh event and, when the list holds a
// name, waits up to 1000 ms for that first resolution. On a refresh, and
// every 30000 ms while the list is not empty, every name is looked up again
// and the table replaced as a whole (a name keeps its old address until the
// new round is done; a name that no longer resolves is dropped and traced).
// With an empty list the thread waits without time-out.
//
// Threads: any thread may call LookupProxyAddress; Start and Stop are for
// the agent's main thread. The proxy lock guards the list and the table;
// the thread takes it only to copy the list and to replace the table.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"

namespace zyl::agent {

inline constexpr DWORD kProxyAddressNone = 0xFFFFFFFFu;

class CProxyResolver {
 public:
  static constexpr DWORD kRefreshMs = 30000;
  static constexpr DWORD kFirstResolutionMs = 1000;
  static constexpr DWORD kStopWaitMs = 30000;

  CProxyResolver();
  ~CProxyResolver();  // Stop()
  CProxyResolver(const CProxyResolver&) = delete;
  CProxyResolver& operator=(const CProxyResolver&) = delete;

  // Takes the list, starts the thread (once) and asks for a new round.
  HRESULT Start(const std::u16string& proxies);
  // Takes the list without asking for a round.
  void SetList(const std::u16string& proxies);
  std::u16string List() const;
  // One round of resolution now, on the calling thread.
  void ResolveAll();
  // Ends the thread (bounded by kStopWaitMs plus a running look-up).
  void Stop();

  // IPv4 (network byte order) of a proxy text: the text parsed as IPv4,
  // else its resolved name; kProxyAddressNone when unknown.
  DWORD LookupProxyAddress(const std::u16string& text) const;
  // Rounds of resolution finished so far.
  unsigned Rounds() const;

  // The entries of a proxy list (blanks and ';' separate).
  static std::vector<std::u16string> SplitList(const std::u16string& proxies);

 private:
  void Run();

  mutable std::mutex m_proxyLock;
  std::u16string m_proxies;
  std::map<std::u16string, DWORD> m_names;  // upper-case name -> address
  unsigned m_rounds = 0;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_refreshEvent = nullptr;
  HANDLE m_roundEvent = nullptr;  // set after each round (auto-reset)
  std::thread m_thread;
};

}  // namespace zyl::agent
