#include "transport/shm/shm_trace.h"

#include <atomic>
#include <cstdarg>

#include "platform/base/format.h"
#include "common/base/elsmere_link.h"

namespace gorlin {

namespace {

zyl::diagnosis::ElsmereLink g_link;
std::atomic<CDiagnosisBase*> g_object{nullptr};

}  // namespace

void OpenDiagnosis(DiagnosisInfoCallbackW info_callback) {
  if (CDiagnosisBase* object = g_link.Open(u"GORLIN", info_callback)) g_object.store(object);
}

void CloseDiagnosis() {
  g_object.store(nullptr);
  g_link.Close();
}

void WriteInformation(const std::u16string& text) {
  if (CDiagnosisBase* object = g_object.load()) object->WriteW(text.c_str());
}

void Trace(DWORD type, DWORD level, const char* format, ...) {
  CDiagnosisBase* object = g_object.load();
  if (object == nullptr || !object->IsTraceEnabled(type, level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = zyl::platform::FormatVA(format, args);
  va_end(args);
  object->TraceTextA(type, level, text.c_str());
}

}  // namespace gorlin
