// The discovery library's exports that the remote-services library calls,
// bound by name from "Scarrow_x64.dll" for one operation: the project
// objects (publishing, looking up, removing), the type registration, the
// agent's command channel and its own command language. The discovery
// library is not linked: the library loads and serves its plain exports
// without it.
//
// Owner: the operation that binds it (a local object). Threads: the
// discovery library's functions may be called from any thread in a COM
// apartment.
#pragma once

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/module/library_binding.h"

namespace quarrin {

struct ScarrowLink {
  HRESULT (*ostrigTalk)(const WCHAR* caller, const WCHAR* command, BSTR* answer) = nullptr;
  HRESULT (*getObjectList)(const WCHAR* caller, const WCHAR* filter, BSTR* list) = nullptr;
  HRESULT (*getObjectDataByFQName)
  (const WCHAR* caller, const WCHAR* fq_name, BSTR* answer) = nullptr;
  HRESULT (*sendCommand)
  (const WCHAR* caller, const WCHAR* host, const WCHAR* type, const WCHAR* body, DWORD timeout_ms,
   BSTR* answer, LONG* executor_result) = nullptr;
  void* (*initType)(const WCHAR* type, const WCHAR* server_id) = nullptr;
  HRESULT (*releaseType)(void* type) = nullptr;
  HRESULT (*createObjectList)(void* type, const WCHAR* list, LONG* count) = nullptr;
  HRESULT (*removeObject)(void* type, LONG id) = nullptr;
  HRESULT (*registerType)(const WCHAR* description) = nullptr;
  HRESULT (*unregisterType)(const WCHAR* type) = nullptr;
  HRESULT (*sendV60String)(const WCHAR* data, const WCHAR* address) = nullptr;

  // Binds every entry point above (all or none); the binding's failure,
  // traced, when the discovery library is missing or incomplete.
  HRESULT Bind();

  // One object-type provider for the duration of `use` (a callable taking
  // the provider handle and returning an HRESULT).
  template <typename Use>
  HRESULT WithType(const WCHAR* type, const WCHAR* caller, Use use) {
    void* provider = initType(type, caller);
    if (provider == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = use(provider);
    releaseType(provider);
    return hr;
  }

 private:
  zyl::platform::LibraryBinding binding_;
};

}  // namespace quarrin
