// Trace lines of the RPC client core. The core is built into more than one
// deliverable; each tells it where its diagnosis object comes from
// (SetRpcClientDiagnosisSource), and the core asks that source at each
// trace. Lines are formatted only after the object's enabled test. Without
// a source, or while it has no object, nothing is traced.
//
// Any thread may trace; the source is set once when the deliverable loads.
#pragma once

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

inline constexpr DWORD kRpcTraceError = 1;
inline constexpr DWORD kRpcTraceWarning = 2;
inline constexpr DWORD kRpcTraceInfo = 4;

using RpcClientDiagnosisSource = CDiagnosisBase* (*)();
void SetRpcClientDiagnosisSource(RpcClientDiagnosisSource source);
CDiagnosisBase* RpcClientDiagnosis();

template <typename... Args>
void RpcClientTrace(DWORD type, DWORD level, const WCHAR* format, Args... args) {
  CDiagnosisBase* diagnosis = RpcClientDiagnosis();
  if (diagnosis && diagnosis->IsTraceEnabled(type, level)) {
    diagnosis->TraceW(type, level, format, args...);
  }
}
