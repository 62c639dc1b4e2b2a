#include "transport/shm/shm_trace.h"

#include <atomic>
#include <cstdarg>

#include "platform/base/format.h"
#include "platform/module/module.h"

namespace gorlin {

namespace {

HMODULE g_library = nullptr;
std::atomic<CDiagnosisBase*> g_object{nullptr};

}  // namespace

void OpenDiagnosis(DiagnosisInfoCallbackW info_callback) {
  g_library = LoadLibraryW(u"Elsmere_x64.dll");
  if (g_library == nullptr) return;
  auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(
      GetProcAddress(g_library, "CreateDiagnosisObjectW"));
  CDiagnosisBase* object = create ? create(u"GORLIN", info_callback) : nullptr;
  if (object == nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
    return;
  }
  g_object.store(object);
}

void CloseDiagnosis() {
  CDiagnosisBase* object = g_object.exchange(nullptr);
  if (object != nullptr && g_library != nullptr) object->Close();
  if (g_library != nullptr) {
    FreeLibrary(g_library);
    g_library = nullptr;
  }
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
