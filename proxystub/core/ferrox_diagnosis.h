// The diagnosis link of the Ferrox module: one diagnosis object per process
// under the module name "QvGenericProxyStub", obtained from the diagnosis
// library ("Elsmere_x64.dll", CreateDiagnosisObjectA) at the first trace of
// the module and closed when the module is unloaded. While the library or
// its factory is missing every trace is skipped.
//
// The link is made lazily, not at load: the diagnosis factory starts a
// thread, and no thread may be started and waited for while the dynamic
// loader's lock is held. A thread that traces while another one makes the
// link skips its line instead of waiting.
//
// Every trace asks the object first (IsTraceEnabled) and formats nothing
// when the line would not pass; texts that come from clients are passed as
// arguments, never as the format. Threads: any.
#pragma once

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace zyl::ferrox {

inline constexpr DWORD kTraceError = 1;
inline constexpr DWORD kTraceWarning = 2;
inline constexpr DWORD kTraceInfo = 4;

// The module's diagnosis object, or null; makes the link at the first call.
CDiagnosisBase* FerroxDiagnosis();
// Closes the object and frees the library (module unload); later traces do
// not link again.
void FerroxDiagnosisClose();

// True when a line of (type, level) would pass.
inline bool FerroxTraceOn(DWORD type, DWORD level) {
  CDiagnosisBase* d = FerroxDiagnosis();
  return d && d->IsTraceEnabled(type, level);
}

// Traces through the object when the line passes.
template <typename... Args>
void FerroxTrace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  CDiagnosisBase* d = FerroxDiagnosis();
  if (d && d->IsTraceEnabled(type, level)) d->TraceW(type, level, format, args...);
}

}  // namespace zyl::ferrox
