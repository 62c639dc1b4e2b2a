#include "transport/tcp/ping_server.h"

#include <string>

#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "transport/tcp/diagnosis_link.h"

namespace grendam {

namespace {

HMODULE g_library = nullptr;
PingServer g_ping;

template <typename Fn>
bool BindOne(Fn* target, const char* name) {
  *target = reinterpret_cast<Fn>(GetProcAddress(g_library, name));
  return *target != nullptr;
}

}  // namespace

bool BindPingServer() {
  g_library = LoadLibraryW(u"Plonder_x64.dll");
  if (g_library == nullptr) return false;
  PingServer bound;
  g_ping = PingServer{};
  const bool required = BindOne(&bound.RegisterAdapterCallback, "RegisterAdapterCallback") &&
                        BindOne(&bound.UnregisterAdapterCallback, "UnregisterAdapterCallback") &&
                        BindOne(&bound.IsZylAdapter, "IsZylAdapter") &&
                        BindOne(&bound.ResolveNameSecure, "ResolveNameSecure") &&
                        BindOne(&bound.ResolveIPSecure, "ResolveIPSecure");
  if (!required) {
    FreeLibrary(g_library);
    g_library = nullptr;
    return false;
  }
  // The ping functions form one binding: without Cache_PingByIP or
  // Cache_PingByName it stays empty.
  if (!BindOne(&bound.Cache_PingByIP, "Cache_PingByIP") ||
      !BindOne(&bound.Cache_PingByName, "Cache_PingByName")) {
    bound.Cache_PingByIP = nullptr;
    bound.Cache_PingByName = nullptr;
  } else {
    BindOne(&bound.Cache_PingByNameSecure, "Cache_PingByNameSecure");
  }
  g_ping = bound;
  return true;
}

void UnbindPingServer() {
  g_ping = PingServer{};
  if (g_library != nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
  }
}

const PingServer& Ping() { return g_ping; }

HRESULT PingAddress(DWORD address) {
  if (g_ping.Cache_PingByIP == nullptr) return S_OK;
  return g_ping.Cache_PingByIP(address);
}

HRESULT ResolveName(const std::u16string& name, DWORD* address) {
  if (g_ping.ResolveNameSecure == nullptr) return E_UNEXPECTED;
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
  if (SUCCEEDED(hr)) SysFreeString(text);
  return hr;
}

}  // namespace grendam
