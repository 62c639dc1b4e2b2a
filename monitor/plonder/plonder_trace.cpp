#include "monitor/plonder/plonder_trace.h"

#include "common/base/lazy_elsmere_link.h"

namespace plonder {
namespace {

zyl::diagnosis::LazyElsmereLink g_link;

const WCHAR kInfoPage[] =
    u"<html><head><title>PingServer</title></head><body><H1>No Info</H1></body></html>";

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* diagnosis = g_link.object()) diagnosis->WriteW(kInfoPage);
  return 0;
}

CDiagnosisBase* Open(zyl::diagnosis::ElsmereLink& link) {
  // Closes the link when the library is unloaded.
  static zyl::diagnosis::LazyElsmereLink::CloseAtExit closer(g_link);
  return link.Open(u"PingServer", &InfoCallback);
}

}  // namespace

CDiagnosisBase* Diagnosis() { return g_link.Get(&Open); }

}  // namespace plonder
