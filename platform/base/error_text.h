// The system message table: the English text of every Win32 error code and
// HRESULT that errors.h defines, as FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM)
// returns it (without the trailing "\r\n", which FormatMessage appends).
// A new code in errors.h gets its text here in the same change.
#pragma once

#include "platform/base/types.h"

namespace zyl::platform {

// The text of `code`: Win32 codes (0..0xFFFF) directly; HRESULTs of
// FACILITY_WIN32 by their Win32 code; other HRESULTs as 32-bit values.
// nullptr when the table has no text.
const char* SystemErrorText(DWORD code);

}  // namespace zyl::platform
