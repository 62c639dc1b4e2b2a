// The diagnosis object through which the distribution data traces: the
// module's object when the service program has set one, else none (and
// nothing is traced). Set once at start-up, before any data object exists,
// and cleared after the last one is gone; any thread reads it.
#pragma once

#include "platform/base/types.h"

class CDiagnosisBase;

void SetDistDiagnosis(CDiagnosisBase* diagnosis);
CDiagnosisBase* DistDiagnosis();

// Trace types and the levels used by the tables.
inline constexpr DWORD kDistTraceError = 1;
inline constexpr DWORD kDistTraceWarning = 2;
inline constexpr DWORD kDistTraceInfo = 4;
inline constexpr DWORD kDistLevelCalls = 1;
inline constexpr DWORD kDistLevelFiles = 4;
