// The server core's link to the diagnosis library. The library that carries
// the core names its module once ("Duverin"); the object is made at the
// first trace (never while the library is being loaded: the diagnosis
// factory starts a thread) and closed by ServerDiagnosisClose when the
// library unloads. Without the diagnosis library nothing is traced.
//
// Threads: any. A thread that traces while another one makes the link skips
// its line instead of waiting.
#pragma once

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace server_core {

inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;

// Sets the module name used for the link (before the first trace).
void ServerDiagnosisSetModule(const WCHAR* module_name);
// The process's diagnosis object for the module, or null.
CDiagnosisBase* ServerDiagnosis();
// From now on no link is made: traces go to the object when the link is
// open already, else nowhere. For the end of the library (under the
// loader's lock), where the factory's thread could not start.
void ServerDiagnosisStopOpening();
void ServerDiagnosisClose();

// Formats only when the object lets a line of these bits pass.
template <typename... Args>
void Trace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  CDiagnosisBase* diagnosis = ServerDiagnosis();
  if (diagnosis != nullptr && diagnosis->IsTraceEnabled(type, level))
    diagnosis->TraceW(type, level, format, args...);
}

}  // namespace server_core
