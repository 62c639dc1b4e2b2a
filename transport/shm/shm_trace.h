// The provider's link to the diagnosis library: at load it binds
// "Elsmere_x64.dll" by name and creates its diagnosis object for the module
// name "GORLIN"; without the library every trace call returns at once.
//
// Threads: Open and Close run in the library's attach and detach; Trace and
// WriteInformation may be called from any thread in between.
#pragma once

#include <string>

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace gorlin {

inline constexpr DWORD kTraceError = 1;
inline constexpr DWORD kTraceWarning = 2;
inline constexpr DWORD kTraceInfo = 4;

void OpenDiagnosis(DiagnosisInfoCallbackW info_callback);
void CloseDiagnosis();
void WriteInformation(const std::u16string& text);
// printf-style line (narrow: %s is UTF-8).
void Trace(DWORD type, DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace gorlin
