// Text helpers of the Vessany process tests: result codes as the child
// processes print them, and the conversions of their command lines.
#pragma once

#include <cstdio>
#include <string>

#include "platform/base/types.h"
#include "platform/base/utf.h"

namespace vessany_test {

inline std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
  return text;
}

inline std::u16string Wide(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }
inline std::string Narrow(const std::u16string& s) { return zyl::platform::Utf16ToUtf8Lossy(s); }

}  // namespace vessany_test
