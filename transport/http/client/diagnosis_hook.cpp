#include "transport/http/client/diagnosis_hook.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "diagnosis/diagnosis_base.h"
#include "platform/base/format.h"
#include "platform/module/module.h"

namespace haskel {

namespace {

HMODULE g_library = nullptr;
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
  g_library = LoadLibraryA("Elsmere_x64.dll");
  if (g_library == nullptr) return;
  auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(GetProcAddress(g_library, "CreateDiagnosisObjectW"));
  CDiagnosisBase* object = create != nullptr ? create(module_name, &DiagnosisInfoPage) : nullptr;
  if (object == nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
    return;
  }
  g_object.store(object);
}

void CloseDiagnosis() {
  CDiagnosisBase* object = g_object.exchange(nullptr);
  if (object == nullptr) return;
  if (GetModuleHandleA("Elsmere_x64.dll") != nullptr) object->Close();
  if (g_library != nullptr) FreeLibrary(g_library);
  g_library = nullptr;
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
