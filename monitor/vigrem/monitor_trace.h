// The monitor's link to the diagnosis library: one diagnosis object per
// process for the module name "ZylMonitorX", made by ElsmereConnect (when the
// monitor object is constructed) and closed by ElsmereDisconnect. Without the
// diagnosis library every trace is skipped.
//
// Types: 1 error, 2 warning, 4 information. Levels: 1 central shared memory,
// 2 applications, 4 adapters and "DisabledNICs", 8 pipe requests, 64 the
// service's course.
//
// Threads: any; connect and disconnect from the service thread.
#pragma once

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace vigrem {

inline constexpr DWORD kTypeError = 1;
inline constexpr DWORD kTypeWarning = 2;
inline constexpr DWORD kTypeInfo = 4;
inline constexpr DWORD kLevelCentralShm = 1;
inline constexpr DWORD kLevelApplication = 2;
inline constexpr DWORD kLevelAdapter = 4;
inline constexpr DWORD kLevelPipe = 8;
inline constexpr DWORD kLevelService = 64;

void ElsmereConnect(const WCHAR* module_name);
void ElsmereDisconnect();
// The process's diagnosis object, or null.
CDiagnosisBase* Diagnosis();

// Traces through the object, which tests its masks before formatting (wide
// format: %ls is a wide text). Texts from clients are arguments, never the
// format.
template <typename... Args>
void Trace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  if (CDiagnosisBase* diagnosis = Diagnosis()) diagnosis->TraceW(type, level, format, args...);
}
// A finished line, handed over as text.
void TraceText(DWORD type, DWORD level, const WCHAR* text);

}  // namespace vigrem
