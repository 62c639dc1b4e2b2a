#include "distribution/config/mirrick_diagnosis.h"

#include "common/base/lazy_elsmere_link.h"
#include "distribution/config/distrib_config.h"

namespace zyl::mirrick {
namespace {

zyl::diagnosis::LazyElsmereLink g_link;

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* d = g_link.object()) d->WriteW(CDistribConfig::InfoPage().c_str());
  return 0;
}

CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& link) {
  // Closes the link when the library is unloaded.
  static zyl::diagnosis::LazyElsmereLink::CloseAtExit closer(g_link);
  return link.Open(u"Mirrick", &InfoCallback);
}

}  // namespace

CDiagnosisBase* MirrickDiagnosis() { return g_link.Get(&Open); }

void MirrickDiagnosisClose() { g_link.Close(); }

}  // namespace zyl::mirrick
