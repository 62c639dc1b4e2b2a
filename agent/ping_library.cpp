#include "agent/ping_library.h"

#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace zyl::agent {

bool CPingLibrary::load() {
  if (m_module != nullptr) return true;
  m_module = LoadLibraryW(u"Plonder.dll");
  if (m_module == nullptr) {
    QvDTraceHelper::logWarning(0x4000, u"CPingLibrary::load - Plonder.dll not found, pings and host watch unavailable");
    return false;
  }
  m_pingByIPEx = reinterpret_cast<decltype(m_pingByIPEx)>(GetProcAddress(m_module, "PingByIPEx"));
  m_getAdapterConnectStatus = reinterpret_cast<decltype(m_getAdapterConnectStatus)>(
      GetProcAddress(m_module, "GetAdapterConnectStatus"));
  m_registerHostCallback = reinterpret_cast<decltype(m_registerHostCallback)>(
      GetProcAddress(m_module, "RegisterHostCallback"));
  m_unregisterHostCallback = reinterpret_cast<decltype(m_unregisterHostCallback)>(
      GetProcAddress(m_module, "UnregisterHostCallback"));
  return true;
}

void CPingLibrary::release() {
  if (m_module != nullptr) FreeLibrary(m_module);
  m_module = nullptr;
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
