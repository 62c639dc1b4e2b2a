// The provider's hook to the diagnosis library: at load the provider binds
// "Elsmere_x64.dll" by name and creates its diagnosis object for the module
// name "Haskel"; every trace goes through it and is skipped without it.
//
// Types: 1 error, 2 warning, 4 information. Levels: 1 failures of requests
// and callbacks, 2 objects and session events, 2048 send queue.
//
// Secrets (passwords, proxy passwords, stored credentials) are never handed
// to a trace. Threads: Open and Close run in the library's attach and detach;
// Trace from any thread in between.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace haskel {

// The module's own information page; without one the request is answered
// with a "No Info" page. Set before OpenDiagnosis.
using InfoPageFn = std::u16string (*)();
void SetInfoPage(InfoPageFn page);
void OpenDiagnosis(const WCHAR* module_name);
void CloseDiagnosis();
bool TraceEnabled(DWORD type, DWORD level);
// printf-style with the platform's formatter (%s narrow).
void Trace(DWORD type, DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));

constexpr DWORD kError = 1, kWarning = 2, kInfo = 4;

}  // namespace haskel
