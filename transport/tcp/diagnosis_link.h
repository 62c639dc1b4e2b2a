// The module's link to the diagnosis library: at load the provider binds
// "Elsmere_x64.dll" by name, creates its diagnosis object for the module name
// "GRENDAM" and traces through it; without the library tracing is off and
// every trace call returns at once.
//
// Type bits: 1 error, 2 warning, 4 information. Level bits: 1 connection
// events and dispatch, 2 sending, 4 receiving, 8 supervision, 16 contexts,
// buffers and shutdown.
//
// Threads: Open and Close run in the library's attach and detach; Trace may
// be called from any thread in between.
#pragma once

#include <string>

#include "common/base/diagnosis_base.h"
#include "platform/base/types.h"

namespace grendam {

using DiagnosisInfoCallback = DiagnosisInfoCallbackW;

void OpenDiagnosis(DiagnosisInfoCallback info_callback);
void CloseDiagnosis();
// Writes an information page (the statistics text) when the object exists.
void WriteInformation(const std::u16string& text);

bool TraceEnabled(DWORD type, DWORD level);
// printf-style trace with the platform's formatter (narrow: %s is UTF-8).
void Trace(DWORD type, DWORD level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// "%d.%d.%d.%d" of an address held with its first octet in the lowest byte.
std::string AddressText(DWORD address);
// "0x%x: %s": the code and the platform's message for it.
std::string ErrorText(DWORD error);
std::string Utf8(const std::u16string& text);

}  // namespace grendam
