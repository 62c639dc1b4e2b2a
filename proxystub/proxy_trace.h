// Trace lines of the generic proxy: errors (type 1) and warnings (type 2)
// go to the standard error stream; information lines (type 4) only when
// ZYL_FERROX_TRACE is set in the environment. Text from peers is passed as
// an argument (%ls for wide text, %hs for narrow), never as the format.
//
// Threads: any; one line is written with one call.
#pragma once

#include "platform/base/types.h"

namespace zyl::ferrox {

void ProxyTrace(DWORD type, const WCHAR* format, ...);

}  // namespace zyl::ferrox
