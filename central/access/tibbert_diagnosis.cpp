#include "central/access/tibbert_diagnosis.h"

#include <atomic>

#include "platform/module/module.h"

namespace {

std::atomic<int> g_state{0};  // 0 not linked, 1 linking, 2 linked or given up, 3 closed
HMODULE g_library = nullptr;
std::atomic<CDiagnosisBase*> g_object{nullptr};

int AnswerInformation(const WCHAR*) {
  if (CDiagnosisBase* object = g_object.load()) {
    object->WriteW(
        u"<html><head><titel>Diagnosis Client</title></head><body><H1>No "
        u"Info</H1></body></html>");
  }
  return 0;
}

}  // namespace

CDiagnosisBase* TibbertDiagnosis() {
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1)) {
    g_library = LoadLibraryW(u"Elsmere_x64.dll");
    if (g_library) {
      auto create = reinterpret_cast<PFN_CreateDiagnosisObjectW>(
          GetProcAddress(g_library, "CreateDiagnosisObjectW"));
      CDiagnosisBase* object = create ? create(u"Tibbert", AnswerInformation) : nullptr;
      if (object) {
        g_object.store(object);
      } else {
        FreeLibrary(g_library);
        g_library = nullptr;
      }
    }
    g_state.store(2);
  }
  return g_object.load();
}

void TibbertDiagnosisClose() {
  g_state.store(3);
  CDiagnosisBase* object = g_object.exchange(nullptr);
  if (object && g_library) object->Close();
  if (g_library) FreeLibrary(g_library);
  g_library = nullptr;
}
