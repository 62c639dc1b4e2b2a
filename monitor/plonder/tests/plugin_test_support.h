// The setting of the ping library's type-server tests: the ping library is
// found by its name ("Plonder_x64.dll") in the build's library directory.
#pragma once

#include <string>

#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"

namespace plonder::test {

template <typename Fn>
Fn Ping(const char* name) {
  static HMODULE module = LoadLibraryW(u"Plonder_x64.dll");
  return module != nullptr ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}

inline std::u16string TakeText(BSTR text) {
  std::u16string s(text != nullptr ? text : u"", SysStringLen(text));
  SysFreeString(text);
  return s;
}

}  // namespace plonder::test
