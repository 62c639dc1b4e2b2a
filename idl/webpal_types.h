// Makes IWebPAL and IWebPALSink travel between processes: loads the type
// library "webpal.tlb" (from the library directory) once per process and
// registers both interfaces' type information for the process's proxies
// and stubs. Any thread; later calls answer the first call's result.
#pragma once

#include "platform/base/errors.h"

HRESULT RegisterWebPalTypes();
