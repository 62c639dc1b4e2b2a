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
const WCHAR kInfoPage[] =
    u"<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>";

std::atomic<InfoPageFn> g_info_page{nullptr};

int DiagnosisInfoPage(const WCHAR*) {
  CDiagnosisBase* object = g_link.object();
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

// A link that is open already stays as it is.
void OpenDiagnosis(const WCHAR* module_name) { g_link.Open(module_name, &DiagnosisInfoPage); }

void CloseDiagnosis() { g_link.Close(); }

bool TraceEnabled(DWORD type, DWORD level) { return g_link.TraceEnabled(type, level); }

void Trace(DWORD type, DWORD level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  g_link.TraceV(type, level, format, args);
  va_end(args);
}

}  // namespace haskel
