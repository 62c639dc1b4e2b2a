#include "transport/http/client/diagnosis_hook.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "common/base/diagnosis_base.h"
#include "common/base/elsmere_link.h"
#include "platform/base/format.h"

namespace haskel {

namespace {

zyl::diagnosis::ElsmereLink g_link;
std::atomic<CDiagnosisBase*> g_object{nullptr};
const WCHAR kInfoPage[] =
    u"<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>";

std::atomic<InfoPageFn> g_info_page{nullptr};

int DiagnosisInfoPage(const WCHAR*) {
  CDiagnosisBase* object = g_object.load();
  if (object == nullptr) return 0;
  if (InfoPageFn page = g_info_page.load()) {
    object->WriteW(page().c_str());
  } else {
    object->WriteW(kInfoPage);
  }
  return 0;
}

}  // namespace

void SetInfoPage(InfoPageFn page) { g_info_page.store(page); }

void OpenDiagnosis(const WCHAR* module_name) {
  if (g_object.load() != nullptr) return;
  if (CDiagnosisBase* object = g_link.Open(module_name, &DiagnosisInfoPage)) g_object.store(object);
}

void CloseDiagnosis() {
  if (g_object.exchange(nullptr) == nullptr) return;
  g_link.Close();
}

bool TraceEnabled(DWORD type, DWORD level) {
  CDiagnosisBase* object = g_object.load();
  return object != nullptr && object->IsTraceEnabled(type, level);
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

}  // namespace haskel
