// IsTimeoutIgnored: the debug time-out switch of the access layers and RPC
// libraries. At each call it reads the DWORD "Debug" under HKLM
// "SOFTWARE\Wow6432Node\HALVORN\ZYL" into *debug_value (which keeps its
// earlier value when the setting cannot be read), notes the hit on the
// debugger output and answers bit 0: a caller whose wait expired waits
// again when it answers true. Stateless; any thread.
#pragma once

#include "platform/base/types.h"

bool IsTimeoutIgnored(DWORD* debug_value);
