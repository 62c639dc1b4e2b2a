// The module's binding of the ping server library "Plonder_x64.dll": name and
// address resolution, the adapter-change callback and the cached ping. Every
// function is bound by name (there are no ordinals on this platform).
//
// The provider cannot work without the first five functions: when the library
// or one of them is missing, Bind fails and the provider refuses to load. The
// ping functions are optional; without Cache_PingByIP a ping cannot be asked
// and every peer counts as answering (TCP keep-alive then still finds dead
// peers).
//
// Ownership: one process-wide binding, made by the library's attach and
// released by its detach. The function pointers are read by any thread.
#pragma once

#include "platform/base/types.h"
#include <string>

#include "platform/oleaut/bstr.h"

namespace grendam {

// (registration, adapter state code, adapter description, adapter identifier
//  (its MAC text), adapter IPv4 address as dotted text, context); the result
// is ignored. The types are those of the library's exports, parameter for
// parameter: the library calls through this type.
using AdapterCallback = HRESULT (*)(void* registration, DWORD state, const WCHAR* description,
                                    const WCHAR* adapter_id, const WCHAR* address,
                                    ULONG64 context);

struct PingServer {
  HRESULT (*RegisterAdapterCallback)(AdapterCallback callback, ULONG64 context,
                                     void** registration) = nullptr;
  HRESULT (*UnregisterAdapterCallback)(void* registration) = nullptr;
  DWORD (*IsZylAdapter)(const WCHAR* adapter_id) = nullptr;
  HRESULT (*ResolveNameSecure)(const WCHAR* name, DWORD* address) = nullptr;
  HRESULT (*ResolveIPSecure)(DWORD address, BSTR* name) = nullptr;
  HRESULT (*Cache_PingByIP)(DWORD address) = nullptr;
  HRESULT (*Cache_PingByName)(const WCHAR* name) = nullptr;
  HRESULT (*Cache_PingByNameSecure)(const WCHAR* name) = nullptr;
};

// Binds the library; false when it or a required function is missing.
bool BindPingServer();
void UnbindPingServer();
// The binding (all null before BindPingServer succeeded).
const PingServer& Ping();

// Cache_PingByIP, or S_OK when no ping function is bound.
HRESULT PingAddress(DWORD address);
// ResolveNameSecure of a UTF-16 name.
HRESULT ResolveName(const std::u16string& name, DWORD* address);
// ResolveIPSecure; the name stays empty on failure.
HRESULT ResolveAddress(DWORD address, std::u16string* name);

}  // namespace grendam
