// Registers the Ferrox library of the build in the test's instance, as a
// setup does: loads it and calls its DllRegisterServer. Header-only.
#pragma once

#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace zyl::test {

inline HRESULT RegisterFerroxLibrary() {
  HMODULE library = LoadLibraryW(u"Ferrox_x64.dll");
  if (!library) return HRESULT_FROM_WIN32(GetLastError());
  auto regsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  HRESULT hr = regsvr ? regsvr() : E_FAIL;
  FreeLibrary(library);
  return hr;
}

}  // namespace zyl::test
