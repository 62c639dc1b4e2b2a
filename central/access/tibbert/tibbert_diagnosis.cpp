#include "central/access/tibbert/tibbert_diagnosis.h"

#include <atomic>

#include "common/base/elsmere_link.h"

namespace {

std::atomic<int> g_state{0};  // 0 not linked, 1 linking, 2 linked or given up, 3 closed
zyl::diagnosis::ElsmereLink g_link;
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
    if (CDiagnosisBase* object = g_link.Open(u"Tibbert", AnswerInformation)) g_object.store(object);
    g_state.store(2);
  }
  return g_object.load();
}

void TibbertDiagnosisClose() {
  g_state.store(3);
  g_object.store(nullptr);
  g_link.Close();
}
