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
#include "stub_counter.h"
#include "tests/road/road_program.h"

namespace ferrox_road {

// Method positions that the registry makes one-way: IStubCounter::Note and
// IStubSink::OnNote.
inline constexpr LONG kNotePosition = 1;
inline constexpr LONG kOnNotePosition = 1;

// The options of Init: one line per interface, its IID and then the
// positions the registry gives a call mode.
inline void CallModeOptions(VARIANT* options) {
  VariantInit(options);
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  const struct {
    IID iid;
    LONG position;
  } lines[] = {{IID_IStubCounter, kNotePosition}, {IID_IStubSink, kOnNotePosition}};
  for (LONG line = 0; line < 2; ++line) {
    LONG index[2] = {line, 0};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(zyl::platform::FormatGuid(lines[line].iid).c_str());
    SafeArrayPutElement(array, index, &v);
    VariantClear(&v);
    index[1] = 1;
    v.vt = VT_I4;
    v.lVal = lines[line].position;
    SafeArrayPutElement(array, index, &v);
  }
  options->vt = VT_ARRAY | VT_VARIANT;
  options->parray = array;
}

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
