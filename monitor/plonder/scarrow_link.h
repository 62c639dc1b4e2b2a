// ScarrowLink: the discovery library's exports that the ping library calls,
// bound by name from "Scarrow_x64.dll" for one operation (registering the
// monitor type, a command to another computer's type server, a search of the
// discovery objects). The discovery library is not linked: the ping library
// loads and serves without it, and only these operations need it.
//
// Owner: the operation that binds it (a local object). Threads: one at a
// time; the discovery library's functions may be called from any thread.
#pragma once

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "platform/module/library_binding.h"
#include "platform/oleaut/bstr.h"

namespace plonder {

struct ScarrowLink {
  // Called once per object of an enumeration, on the enumerating thread:
  // (context, record, object name, data XML); the result is not used.
  using EnumObjectCallback = HRESULT (*)(void* context, void* record, const WCHAR* name,
                                         const WCHAR* data);

  HRESULT (*registerType)(const WCHAR* description) = nullptr;
  HRESULT (*unregisterType)(const WCHAR* type) = nullptr;
  HRESULT (*sendCommand)
  (const WCHAR* caller, const WCHAR* host, const WCHAR* type, const WCHAR* body, DWORD timeout_ms,
   BSTR* answer, LONG* executor_result) = nullptr;
  HRESULT (*enumObjectList)
  (const WCHAR* caller, const WCHAR* filter, EnumObjectCallback callback, void* context) = nullptr;
  HRESULT (*getObjectInfo)
  (const WCHAR* caller, LONG id, const WCHAR* request, BSTR* answer) = nullptr;
  // Texts of a record, owned by it and valid during its callback.
  const WCHAR* (*getObjectComputer)(void* record) = nullptr;
  LONG (*getObjectID)(void* record) = nullptr;

  // Binds every entry point above (all or none). The binding's failure,
  // traced with the library's words, when the discovery library is missing
  // or incomplete.
  HRESULT Bind();

 private:
  zyl::platform::LibraryBinding binding_;
};

}  // namespace plonder
