// CAgentServices: what the computer map needs from the computer, in the
// agent program: the tick clock, the shared name-resolver block
// ("Global\ZYL_COMPUTER_NAME_RESOLVER"), the ping library's host watch
// (the life-beat ring) and the local computer's description.
//
// A watched host's reachability goes to `onReachability` (set by the
// owner; the computer map's onChangePingState), on the ping library's
// thread.
//
// Threads: any; the resolver block and the description have their own
// locks.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "agent/computer_map.h"
#include "agent/local_description.h"
#include "agent/name_resolver_writer.h"

namespace zyl::agent {

class CPingLibrary;

class CAgentServices final : public IComputerMapHost {
 public:
  // `ping` may be null or unloaded (no host watch then). `adapter` and
  // `secMode` are the local description's.
  CAgentServices(CPingLibrary* ping, CIP* adapter, std::function<DWORD()> secMode);
  ~CAgentServices() override;
  CAgentServices(const CAgentServices&) = delete;
  CAgentServices& operator=(const CAgentServices&) = delete;

  // Opens the resolver block; its error otherwise (the agent runs on).
  HRESULT Open();

  DWORD TickCount() override;
  HRESULT SetResolverEntry(const WCHAR* name, DWORD address) override;
  HRESULT RemoveResolverEntry(const WCHAR* name) override;
  void ClearResolver() override;
  HRESULT RegisterHostWatch(const WCHAR* hosts, void** handle) override;
  HRESULT UnregisterHostWatch(void* handle) override;
  HRESULT LocalDescription(const WCHAR* event, BSTR* xml) override;
  void ForgetLocalDescription() override;
  // The core answers this itself (it posts to its main thread).
  bool PostPingState(bool reachable, const WCHAR* address) override;

  std::u16string Domain() { return m_description.getLocalDomain(); }

  std::function<void(const WCHAR* address, bool reachable)> onReachability;

 private:
  static HRESULT HostCallback(void* registration, ULONG64 context, ULONG64 value,
                              const WCHAR* address, DWORD reachable);

  CPingLibrary* const m_ping;
  CShmNameResolverWriter m_resolver;
  CLocalDescription m_description;
};

}  // namespace zyl::agent
