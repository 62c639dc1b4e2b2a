// The link of this library to the diagnosis library (internal).
//
// One diagnosis object per process, obtained at the first trace of the
// library (ElsmereConnect with the module name "Hollin") and closed when the
// library is unloaded. Nothing happens while the library is being loaded:
// the diagnosis factory starts a thread, and no thread may be started and
// waited for while the dynamic loader's lock is held. The first use makes the
// link once; a thread that traces while another one is making it skips its
// line instead of waiting. While there is no object every trace of the
// library is skipped.
#pragma once

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace zyl::internal {

// Trace classification of this library.
inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;
inline constexpr DWORD kLevelSecurityAndRegistry = 8;
inline constexpr DWORD kLevelRegistryWatch = 32;
inline constexpr DWORD kLevelThreads = 64;

// The process's diagnosis object, or null; makes the link at the first call.
CDiagnosisBase* Diagnosis();

// Loads "Elsmere_x64.dll" and creates the object for `module_name` unless
// one exists (also after a failed or closed link). Silent when the library
// or its factory is missing; a null object from the factory sends one line
// to the debugger output. `info` (may be null: the library's own page)
// answers the viewer's information requests from then on, through
// Diagnosis()->WriteW; a program passes it with its own module name.
void ElsmereConnect(const WCHAR* module_name, DiagnosisInfoCallbackW info = nullptr);
// Closes the object (never deletes it) and frees the library; later traces
// do not link again.
void ElsmereDisconnect();

// Traces through the object, which tests its masks before formatting.
template <typename... Args>
void Trace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  if (CDiagnosisBase* diagnosis = Diagnosis()) diagnosis->TraceW(type, level, format, args...);
}

}  // namespace zyl::internal
