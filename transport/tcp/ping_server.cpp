/*
 * Loads the ping server library and keeps its entry points in one process-wide table, which the
 * wrappers below call through. The table is filled once the library is bound and emptied before it
 * is unloaded. It has no lock, so binding and unbinding must not overlap with calls.
 */
#include "transport/tcp/ping_server.h"

#include <string>

#include "platform/base/errors.h"
#include "platform/module/library_binding.h"
#include "transport/tcp/diagnosis_link.h"

namespace grendam {

namespace {

HMODULE g_library = nullptr;  // the binding's reference, given back by UnbindPingServer
PingServer g_ping;

}  // namespace

bool BindPingServer() {
  // Entry points are collected in a local and published only at the end, so a failed bind leaves
  // the global table empty rather than half filled.
  PingServer bound;
  g_ping = PingServer{};
  using zyl::platform::OptionalEntry;
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("RegisterAdapterCallback", &bound.RegisterAdapterCallback),
      RequiredEntry("UnregisterAdapterCallback", &bound.UnregisterAdapterCallback),
      RequiredEntry("IsZylAdapter", &bound.IsZylAdapter),
      RequiredEntry("ResolveNameSecure", &bound.ResolveNameSecure),
      RequiredEntry("ResolveIPSecure", &bound.ResolveIPSecure),
      OptionalEntry("Cache_PingByIP", &bound.Cache_PingByIP),
      OptionalEntry("Cache_PingByName", &bound.Cache_PingByName),
      OptionalEntry("Cache_PingByNameSecure", &bound.Cache_PingByNameSecure),
  };
  zyl::platform::LibraryBinding binding;
  if (FAILED(binding.Bind("Plonder_x64.dll", entries, zyl::platform::LibraryPlace::kAsNamed))) {
    Trace(2, 2, "ping library not bound: %s", binding.failure().c_str());
    return false;
  }
  // Detach moves the library reference out of the local binding, so the library stays loaded after
  // this function returns.
  g_library = binding.Detach();
  // The ping functions form one binding: without Cache_PingByIP or
  // Cache_PingByName it stays empty.
  if (bound.Cache_PingByIP == nullptr || bound.Cache_PingByName == nullptr) {
    bound.Cache_PingByIP = nullptr;
    bound.Cache_PingByName = nullptr;
    bound.Cache_PingByNameSecure = nullptr;
  }
  g_ping = bound;
  return true;
}

void UnbindPingServer() {
  // The pointers are dropped before the library, since they would otherwise point into unloaded
  // code.
  g_ping = PingServer{};
  if (g_library != nullptr) FreeLibrary(g_library);
  g_library = nullptr;
}

const PingServer& Ping() { return g_ping; }

HRESULT PingAddress(DWORD address) {
  if (g_ping.Cache_PingByIP == nullptr) return S_OK;
  return g_ping.Cache_PingByIP(address);
}

HRESULT ResolveName(const std::u16string& name, DWORD* address) {
  if (g_ping.ResolveNameSecure == nullptr) return E_UNEXPECTED;
  // The temporary BSTR belongs to this function and is freed whether or not the lookup succeeds.
  BSTR text = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  if (text == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = g_ping.ResolveNameSecure(text, address);
  SysFreeString(text);
  return hr;
}

HRESULT ResolveAddress(DWORD address, std::u16string* name) {
  name->clear();
  if (g_ping.ResolveIPSecure == nullptr) return E_UNEXPECTED;
  BSTR text = nullptr;
  const HRESULT hr = g_ping.ResolveIPSecure(address, &text);
  if (SUCCEEDED(hr) && text != nullptr) name->assign(text, SysStringLen(text));
  // The returned string is ours only on success; SysFreeString accepts null, so an empty answer
  // needs no check.
  if (SUCCEEDED(hr)) SysFreeString(text);
  return hr;
}

}  // namespace grendam
