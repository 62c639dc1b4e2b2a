// What the two programs of the generic proxy road test share: the call-mode
// options of the counter's interfaces, the registration of the installed
// Ferrox library in the computer's instance, and the line conversation
// with the test. Header-only; one thread of a program talks to the test.
#pragma once

#include <string>

#include "platform/apartment/activation.h"
#include "platform/base/guid.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "proxystub/stub/tests/stub_test_host.h"
#include "stub_counter.h"
#include "tests/road/road_program.h"

namespace ferrox_road {

// The options of Init are the generic stub tests' own: stub_test::CounterOptions.
using stub_test::CounterOptions;

// Registers the installed Ferrox library in this computer's instance, as
// its setup does: loads it and calls its DllRegisterServer.
inline HRESULT RegisterFerrox() {
  HMODULE library = LoadLibraryW(u"Ferrox_x64.dll");
  if (!library) return HRESULT_FROM_WIN32(GetLastError());
  auto regsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  HRESULT hr = regsvr ? regsvr() : E_FAIL;
  FreeLibrary(library);
  return hr;
}

inline std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text < 0x80 ? *text : '?');
  return out;
}

}  // namespace ferrox_road
