// The program Ostrig: the agent service and the local COM server of the
// agent object OstrigComp (one per computer) and of NetQvKomm, the
// interface kept for old callers. The frame is
// CServiceModule; this file gives it the class table.
#include "agent/net_qv_komm.h"
#include "agent/ostrig_comp.h"
#include "agent/service_module.h"
#include "ostrig.h"
#include "platform/comkit/local_server.h"
#include "platform/comkit/registration.h"

namespace {

// {AE4B201F-289A-4ADD-AA0D-80C2B180E4F8}
constexpr GUID kAppId{0xAE4B201F, 0x289A, 0x4ADD, {0xAA, 0x0D, 0x80, 0xC2, 0xB1, 0x80, 0xE4, 0xF8}};

const zyl::com::ClassEntry kClasses[] = {
    {zyl::com::ClassRegistration{&CLSID_OstrigComp, u"OstrigComp Class", u"Ostrig.OstrigComp.1",
                                 u"Ostrig.OstrigComp", nullptr, &kAppId, &LIBID_OSTRIGLib, true},
     &zyl::agent::COstrigComp::CreateSingleton},
    {zyl::com::ClassRegistration{&CLSID_NetQvKomm, u"NetQvKomm Class", u"Ostrig.NetQvKomm.1", u"Ostrig.NetQvKomm",
                                 nullptr, &kAppId, &LIBID_OSTRIGLib, true},
     &zyl::agent::CNetQvKomm::CreateSingleton},
};
const zyl::com::AppIdRegistration kAppIdRegistration{&kAppId, u"Ostrig", u"Ostrig.EXE"};

}  // namespace

int main(int argc, char** argv) {
  zyl::com::LocalServer server(kClasses, &zyl::agent::kOstrigLibrary, &kAppIdRegistration);
  zyl::agent::CServiceModule frame(&server);
  return frame.Main(argc, argv);
}
