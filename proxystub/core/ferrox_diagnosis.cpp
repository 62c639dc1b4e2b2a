#include "proxystub/core/ferrox_diagnosis.h"

#include "common/base/lazy_elsmere_link.h"

namespace zyl::ferrox {
namespace {

zyl::diagnosis::LazyElsmereLink g_link;

const char kInfoPage[] =
    "<html><head><titel>Diagnosis Client</title></head><body><H1>No Info</H1></body></html>";

int InfoCallback(const char*) {
  if (CDiagnosisBase* d = g_link.object()) d->WriteA(kInfoPage);
  return 0;
}

CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& link) {
  // Closes the link when the module is unloaded.
  static zyl::diagnosis::LazyElsmereLink::CloseAtExit closer(g_link);
  return link.Open("QvGenericProxyStub", &InfoCallback);
}

}  // namespace

CDiagnosisBase* FerroxDiagnosis() { return g_link.Get(&Open); }

void FerroxDiagnosisClose() { g_link.Close(); }

}  // namespace zyl::ferrox
