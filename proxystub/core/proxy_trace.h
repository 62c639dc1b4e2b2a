// Trace lines of the generic proxy, written through the module's diagnosis
// object (ferrox_diagnosis.h): the object is asked first with all level
// bits and nothing is formatted when it declines or is missing. Text from
// peers is passed as an argument (%ls for wide text, %hs for narrow),
// never as the format.
//
// Threads: any; one line is written with one call.
#pragma once

#include "platform/base/types.h"

namespace zyl::ferrox {

// `type`: 1 error, 2 warning, 4 information.
void ProxyTrace(DWORD type, const WCHAR* format, ...);

}  // namespace zyl::ferrox
