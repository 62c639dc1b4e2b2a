/*
 * Forwards the module's trace and information calls to one file-local link object, which all
 * callers share.
 */
#include "transport/shm/shm_trace.h"

#include <cstdarg>

#include "platform/base/format.h"
#include "common/base/elsmere_link.h"

namespace gorlin {

namespace {

zyl::diagnosis::ElsmereLink g_link;

}  // namespace

void OpenDiagnosis(DiagnosisInfoCallbackW info_callback) { g_link.Open(u"GORLIN", info_callback); }

void CloseDiagnosis() { g_link.Close(); }

void WriteInformation(const std::u16string& text) { g_link.WriteInformation(text); }

void Trace(DWORD type, DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // TraceV may consume args, so any second use would need a va_copy made before this call.
  g_link.TraceV(type, level, format, args);
  va_end(args);
}

}  // namespace gorlin
