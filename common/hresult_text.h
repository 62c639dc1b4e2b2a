// The system's text for an HRESULT, as the traces of this library print it.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace zyl {

// The system message (inserts ignored) without its trailing CR LF; else
// "IDispatch error #n" for 0x80040200..0x8004FFFF (n = low word - 0x200,
// when not 0); else "Unknown error 0x%0lX". Any thread.
std::u16string HResultText(HRESULT hr);

}  // namespace zyl
