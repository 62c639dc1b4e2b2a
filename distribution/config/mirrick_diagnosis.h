// The diagnosis object through which the distribution configuration
// library traces, under the module name "Mirrick". The link to the
// diagnosis library is made at the first trace (not while the library is
// being loaded: the diagnosis library starts a thread) and closed when this
// library is unloaded. Without the diagnosis library nothing is traced.
//
// Threads: any thread.
#pragma once

#include "platform/base/types.h"

class CDiagnosisBase;

namespace zyl::mirrick {

inline constexpr DWORD kTraceError = 1;
inline constexpr DWORD kTraceWarning = 2;
inline constexpr DWORD kTraceInfo = 4;
inline constexpr DWORD kLevelCalls = 2;

CDiagnosisBase* MirrickDiagnosis();
void MirrickDiagnosisClose();

}  // namespace zyl::mirrick

// Traces one line when the diagnosis object lets it through.
#define MIRRICK_TRACE(type, level, ...)                                                      \
  do {                                                                                       \
    if (CDiagnosisBase* mirrick_d = ::zyl::mirrick::MirrickDiagnosis())                     \
      if (mirrick_d->IsTraceEnabled((type), (level))) mirrick_d->TraceW((type), (level), __VA_ARGS__); \
  } while (0)
