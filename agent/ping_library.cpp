#include "agent/ping_library.h"

#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/module/library_binding.h"

namespace zyl::agent {

bool CPingLibrary::load() {
  if (m_binding.bound()) return true;
  using zyl::platform::OptionalEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      OptionalEntry("PingByIPEx", &m_pingByIPEx),
      OptionalEntry("GetAdapterConnectStatus", &m_getAdapterConnectStatus),
      OptionalEntry("RegisterHostCallback", &m_registerHostCallback),
      OptionalEntry("UnregisterHostCallback", &m_unregisterHostCallback)};
  if (FAILED(m_binding.Bind("Plonder.dll", entries, zyl::platform::LibraryPlace::kAsNamed))) {
    QvDTraceHelper::logWarning(0x4000, u"CPingLibrary::load - Plonder.dll not found, pings and host watch unavailable");
    return false;
  }
  return true;
}

void CPingLibrary::release() {
  m_binding.Unbind();
  m_pingByIPEx = nullptr;
  m_getAdapterConnectStatus = nullptr;
  m_registerHostCallback = nullptr;
  m_unregisterHostCallback = nullptr;
}

HRESULT CPingLibrary::PingByIPEx(DWORD address, DWORD reserved1, DWORD pause_ms, DWORD reserved2) {
  return m_pingByIPEx ? m_pingByIPEx(address, reserved1, pause_ms, reserved2) : E_NOTIMPL;
}

HRESULT CPingLibrary::GetAdapterConnectStatus(const WCHAR* mac, DWORD* status) {
  return m_getAdapterConnectStatus ? m_getAdapterConnectStatus(mac, status) : E_NOTIMPL;
}

HRESULT CPingLibrary::RegisterHostCallback(const WCHAR* hosts, HostCallback callback,
                                           ULONG64 context, void** handle) {
  if (handle != nullptr) *handle = nullptr;
  return m_registerHostCallback ? m_registerHostCallback(hosts, callback, context, handle)
                                : E_NOTIMPL;
}

HRESULT CPingLibrary::UnregisterHostCallback(void* handle) {
  return m_unregisterHostCallback ? m_unregisterHostCallback(handle) : E_NOTIMPL;
}

}  // namespace zyl::agent
