#include "monitor/plonder/plonder_exports.h"

#include <string>

#include "monitor/plonder/adapter_text.h"
#include "monitor/plonder/echo_settings.h"
#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/ping_cache.h"
#include "monitor/plonder/plonder_trace.h"
#include "platform/base/wide_string.h"
#include "platform/net/icmp_echo.h"
#include "platform/registry/computer_name.h"

using plonder::CNameResolver;
using plonder::kLevelAdapter;
using plonder::kLevelApplication;
using plonder::kLevelPingFailure;
using plonder::kLevelPingSuccess;
using plonder::kTypeError;
using plonder::kTypeInfo;
using plonder::Trace;

namespace {

// One echo through a probe of its own, so that pings of several threads do
// not read each other's replies.
bool Echo(DWORD address, DWORD timeout_ms) {
  zyl::platform::IcmpEcho probe;
  if (!probe.Available()) {
    Trace(kTypeError, kLevelPingFailure, u"CIcmpEcho: %hs", probe.OpenError().c_str());
    return false;
  }
  return probe.Echo(address, timeout_ms);
}

// The process-wide state, made at the first use; the echo settings are read
// then, once.
plonder::CPingCache& Pings() {
  static plonder::CPingCache cache(plonder::EchoSettings::Read(), &Echo);
  return cache;
}

HRESULT PingName(const WCHAR* name, DWORD pause_ms, bool secure) {
  DWORD address = 0;
  BSTR dotted = nullptr;
  HRESULT hr = CNameResolver::resolveNameToIP(name, &address, &dotted, secure);
  if (FAILED(hr)) return hr;
  hr = Pings().Ping(address, pause_ms);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp PingByName(%ls, %ls) Succeeded!", name, dotted);
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp PingByName(%ls, %ls) failed! hr(0x%0x)", name, dotted,
          static_cast<unsigned>(hr));
  SysFreeString(dotted);
  return hr;
}

HRESULT CachedPingName(const WCHAR* name, bool secure) {
  DWORD address = 0;
  BSTR dotted = nullptr;
  HRESULT hr = CNameResolver::resolveNameToIP(name, &address, &dotted, secure);
  if (FAILED(hr)) return hr;
  hr = Pings().CachedPing(address);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp Cache_PingByName(%ls, %ls) Succeeded!", name, dotted);
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp Cache_PingByName(%ls, %ls) failed! hr(0x%0x)", name,
          dotted, static_cast<unsigned>(hr));
  SysFreeString(dotted);
  return hr;
}

HRESULT NameOfAddress(DWORD address, BSTR* name, bool secure) {
  if (name == nullptr) return E_POINTER;
  WCHAR buffer[256] = {};
  const HRESULT hr = CNameResolver::resolveIPToName(address, buffer, 256, secure);
  if (FAILED(hr)) return hr;
  *name = SysAllocString(buffer);
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// ---- reachability ----

PLONDER_EXPORT HRESULT PingByNameEx(const WCHAR* name, DWORD, DWORD pause_ms, DWORD) {
  return PingName(name, pause_ms, false);
}

PLONDER_EXPORT HRESULT PingByNameExSecure(const WCHAR* name, DWORD, DWORD pause_ms, DWORD) {
  return PingName(name, pause_ms, true);
}

PLONDER_EXPORT HRESULT PingByName(const WCHAR* name) { return PingByNameEx(name, 1, 20, 0); }

PLONDER_EXPORT HRESULT PingByNameSecure(const WCHAR* name) { return PingByNameExSecure(name, 1, 20, 0); }

PLONDER_EXPORT HRESULT PingByIPEx(DWORD address, DWORD, DWORD pause_ms, DWORD) {
  const std::u16string dotted = plonder::DottedText(address);
  const HRESULT hr = Pings().Ping(address, pause_ms);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp PingByIPEx(%ls) Succeeded!", dotted.c_str());
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp PingByIPEx(%ls) failed! hr(0x%0x)", dotted.c_str(),
          static_cast<unsigned>(hr));
  return hr;
}

PLONDER_EXPORT HRESULT PingByIP(DWORD address) { return PingByIPEx(address, 1, 20, 0); }

PLONDER_EXPORT HRESULT Cache_PingByIP(DWORD address) {
  const std::u16string dotted = plonder::DottedText(address);
  const HRESULT hr = Pings().CachedPing(address);
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp Cache_PingByIP(%ls) Succeeded!", dotted.c_str());
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp Cache_PingByIP(%ls) failed! hr(0x%0x)", dotted.c_str(),
          static_cast<unsigned>(hr));
  return hr;
}

PLONDER_EXPORT HRESULT Cache_PingByName(const WCHAR* name) { return CachedPingName(name, false); }

PLONDER_EXPORT HRESULT Cache_PingByNameSecure(const WCHAR* name) { return CachedPingName(name, true); }

PLONDER_EXPORT HRESULT PingDirect(DWORD, DWORD, DWORD) { return E_NOTIMPL; }

// ---- names ----

PLONDER_EXPORT HRESULT ResolveName(const WCHAR* name, DWORD* address) {
  return CNameResolver::resolveNameToIP(name, address, nullptr, false);
}

PLONDER_EXPORT HRESULT ResolveNameSecure(const WCHAR* name, DWORD* address) {
  return CNameResolver::resolveNameToIP(name, address, nullptr, true);
}

PLONDER_EXPORT HRESULT ResolveIP(DWORD address, BSTR* name) { return NameOfAddress(address, name, false); }

PLONDER_EXPORT HRESULT ResolveIPSecure(DWORD address, BSTR* name) { return NameOfAddress(address, name, true); }

PLONDER_EXPORT HRESULT GetHost(BSTR* name, DWORD* address) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  // Checked first, so that a failure never leaves a string with the caller.
  if (address == nullptr) return E_POINTER;
  *address = 0;
  WCHAR own[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(own, &size)) return HRESULT_FROM_WIN32(GetLastError());
  const HRESULT hr = CNameResolver::resolveNameToIP(own, address, nullptr, false);
  *name = SysAllocString(own);
  if (*name == nullptr) return E_OUTOFMEMORY;
  return hr;
}

// ---- adapters ----

PLONDER_EXPORT HRESULT GetAdapterConnectStatus(const WCHAR* mac, DWORD* status) {
  if (mac == nullptr || status == nullptr) return E_INVALIDARG;
  // The monitor keeps the adapters' states; without it no adapter is known.
  *status = 0;
  Trace(kTypeInfo, kLevelAdapter, u"GetAdapterConnectStatus(%ls) == %ls", mac, plonder::AdapterStatusText(0));
  return E_FAIL;
}

PLONDER_EXPORT DWORD IsZylAdapter(const WCHAR* mac) {
  if (mac == nullptr) return S_FALSE;
  const std::u16string local = plonder::ReadLocalMac();
  return !local.empty() && plonder::CompareMacText(local, mac) ? S_OK : S_FALSE;
}

PLONDER_EXPORT HRESULT PingGateway() {
  DWORD status = 0;
  const std::u16string mac = plonder::ReadLocalMac();
  HRESULT hr = GetAdapterConnectStatus(mac.c_str(), &status);
  if (SUCCEEDED(hr) && status != 1) hr = E_FAIL;
  if (SUCCEEDED(hr))
    Trace(kTypeInfo, kLevelPingSuccess, u"Plonder.cpp PingGateway() Succeeded!");
  else
    Trace(kTypeError, kLevelPingFailure, u"Plonder.cpp PingGateway() failed! hr(0x%0x)",
          static_cast<unsigned>(hr));
  return hr;
}

PLONDER_EXPORT HRESULT PingGatewayEx(DWORD, DWORD, DWORD) { return PingGateway(); }

// ---- notifications and applications: they need the monitor ----

PLONDER_EXPORT HRESULT RegisterAdapterCallback(PlonderAdapterCallback callback, ULONG64, void** registration) {
  if (callback == nullptr || registration == nullptr) return E_POINTER;
  Trace(kTypeInfo, kLevelAdapter, u"RegisterAdapterCallback - monitor not reachable, hr:0x%08X",
        static_cast<unsigned>(kMonitorUnreachable));
  return kMonitorUnreachable;
}

PLONDER_EXPORT HRESULT RegisterWMIEvent(PlonderWmiCallback callback, ULONG64) {
  if (callback == nullptr) return E_POINTER;
  return kMonitorUnreachable;
}

PLONDER_EXPORT HRESULT UnregisterWMIEvent() { return E_FAIL; }

PLONDER_EXPORT HRESULT RegisterHostCallback(const WCHAR* hosts, PlonderHostCallback callback, ULONG64,
                                            void** registration) {
  if (hosts == nullptr || callback == nullptr || registration == nullptr) return E_POINTER;
  *registration = nullptr;
  return kMonitorUnreachable;
}

PLONDER_EXPORT HRESULT RegisterApplicationCallback(const WCHAR* names, PlonderApplicationCallback callback,
                                                   ULONG64, void** registration) {
  if (names == nullptr || callback == nullptr || registration == nullptr) return E_POINTER;
  *registration = nullptr;
  return kMonitorUnreachable;
}

// No registration is ever made, so none can be removed.
PLONDER_EXPORT HRESULT UnregisterAdapterCallback(void*) { return E_INVALIDARG; }
PLONDER_EXPORT HRESULT UnregisterHostCallback(void*) { return E_INVALIDARG; }
PLONDER_EXPORT HRESULT UnregisterApplicationCallback(void*) { return E_INVALIDARG; }
PLONDER_EXPORT DWORD GetAdapterOldStatus(void*) { return 0; }

PLONDER_EXPORT HRESULT RegisterApplication(const WCHAR* name, DWORD, DWORD, DWORD, void** registration) {
  if (name == nullptr || registration == nullptr) return E_INVALIDARG;
  *registration = nullptr;
  Trace(kTypeError, kLevelApplication, u"RegisterApplication(%ls) - monitor not reachable, hr:0x%08X", name,
        static_cast<unsigned>(kMonitorUnreachable));
  return kMonitorUnreachable;
}

PLONDER_EXPORT HRESULT SetApplicationStatus(void*, DWORD) { return E_INVALIDARG; }
PLONDER_EXPORT HRESULT UnregisterApplication(void*) { return E_INVALIDARG; }

PLONDER_EXPORT HRESULT GetApplicationStatus(const WCHAR* computer, const WCHAR* name, DWORD* status, DWORD) {
  if (name == nullptr || status == nullptr) return E_INVALIDARG;
  std::u16string upper(name);
  CharUpperW(upper.data());
  if (computer != nullptr && computer[0] != 0 && computer[0] != u'.') {
    // Another computer's monitor is asked through the discovery service,
    // which this installation does not have.
    return E_NOTIMPL;
  }
  Trace(kTypeInfo, kLevelApplication, u"CAppChecker::getAppStatus(%ls). Not found!!", upper.c_str());
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}
