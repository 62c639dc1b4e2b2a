// The ping library's link to the diagnosis library: one diagnosis object per
// process for the component name "PingServer", made at the first trace (not
// while the library is being loaded: the diagnosis factory starts a thread,
// which may not be waited for under the loader's lock) and closed when the
// library is unloaded. Without the diagnosis library every trace is skipped.
//
// Types: 1 error, 2 warning, 4 information. Levels: 2 applications, 4
// adapters, 256 ping successes, 512 ping failures, 1024 name resolution.
//
// Threads: any. A thread that traces while another one makes the link skips
// its line instead of waiting.
#pragma once

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace plonder {

inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;
inline constexpr DWORD kLevelApplication = 2;
inline constexpr DWORD kLevelAdapter = 4;
inline constexpr DWORD kLevelPingSuccess = 256;
inline constexpr DWORD kLevelPingFailure = 512;
inline constexpr DWORD kLevelResolve = 1024;

// The process's diagnosis object, or null; makes the link at the first call.
CDiagnosisBase* Diagnosis();

// Traces through the object, which tests its masks before formatting
// (wide format: %ls and %s are wide texts).
template <typename... Args>
void Trace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  if (CDiagnosisBase* diagnosis = Diagnosis()) diagnosis->TraceW(type, level, format, args...);
}

}  // namespace plonder
