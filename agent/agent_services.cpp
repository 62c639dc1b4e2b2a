/*
 * Forwards the computer map's requests to the resolver block, the ping library and the local
 * description. Reachability flows the other way: the ping library calls a static function, which
 * finds the object again through its context value and passes the news to onReachability.
 */
#include "agent/agent_services.h"

#include "agent/ping_library.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"

namespace zyl::agent {

CAgentServices::CAgentServices(CPingLibrary* ping, CIP* adapter, std::function<DWORD()> secMode)
    : m_ping(ping), m_description(adapter, std::move(secMode)) {}

CAgentServices::~CAgentServices() = default;

HRESULT CAgentServices::Open() { return m_resolver.open(); }

DWORD CAgentServices::TickCount() { return GetTickCount(); }

HRESULT CAgentServices::SetResolverEntry(const WCHAR* name, DWORD address) {
  return m_resolver.setEntry(name, address);
}

HRESULT CAgentServices::RemoveResolverEntry(const WCHAR* name) {
  return m_resolver.removeEntry(name);
}

void CAgentServices::ClearResolver() { m_resolver.clear(); }

// *handle is null after any early failure past the pointer check. The library gets `this` as a
// plain number, so the object must outlive the registration.
HRESULT CAgentServices::RegisterHostWatch(const WCHAR* hosts, void** handle) {
  if (handle == nullptr) return E_POINTER;
  *handle = nullptr;
  if (m_ping == nullptr) return E_NOTIMPL;
  return m_ping->RegisterHostCallback(hosts, &CAgentServices::HostCallback,
                                      reinterpret_cast<ULONG64>(this), handle);
}

HRESULT CAgentServices::UnregisterHostWatch(void* handle) {
  return m_ping == nullptr ? E_NOTIMPL : m_ping->UnregisterHostCallback(handle);
}

// Any nonzero `reachable` counts as reachable. With no onReachability set the news is dropped, and
// the library still gets S_OK.
HRESULT CAgentServices::HostCallback(void*, ULONG64 context, ULONG64, const WCHAR* address,
                                     DWORD reachable) {
  auto* self = reinterpret_cast<CAgentServices*>(context);
  if (self != nullptr && self->onReachability) self->onReachability(address, reachable != 0);
  return S_OK;
}

HRESULT CAgentServices::LocalDescription(const WCHAR* event, BSTR* xml) {
  return m_description.getLocalXML(event, xml);
}

void CAgentServices::ForgetLocalDescription() { m_description.forget(); }

bool CAgentServices::PostPingState(bool, const WCHAR*) { return false; }

}  // namespace zyl::agent
