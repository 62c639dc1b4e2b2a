#include "central/access/tibbert/tibbert_diagnosis.h"

#include "common/base/lazy_elsmere_link.h"

namespace {

zyl::diagnosis::LazyElsmereLink g_link;

int AnswerInformation(const WCHAR*) {
  if (CDiagnosisBase* object = g_link.object()) {
    object->WriteW(
        u"<html><head><titel>Diagnosis Client</title></head><body><H1>No "
        u"Info</H1></body></html>");
  }
  return 0;
}

CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& link) { return link.Open(u"Tibbert", AnswerInformation); }

}  // namespace

CDiagnosisBase* TibbertDiagnosis() { return g_link.Get(&Open); }

void TibbertDiagnosisClose() { g_link.Close(); }
