// An in-process server library built with the kit: one class, its type
// library, and the four exports.
#include "platform/comkit/inproc_server.h"
#include "platform/comkit/tests/meter.h"

namespace {

// Both entries create the same Meter type. The second gives no ProgID, so a client has to name it
// by CLSID, and its "Apartment" model makes activation from an MTA thread go through a proxy.
const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<zyl::test::Meter>({.clsid = &CLSID_KitMeter,
                                               .description = u"Kit Meter",
                                               .prog_id = u"ZylKit.Meter.1",
                                               .version_independent_prog_id = u"ZylKit.Meter",
                                               .threading_model = u"Both",
                                               .type_lib = &LIBID_KitMeterLib,
                                               .programmable = true}),
    zyl::com::ClassEntryFor<zyl::test::Meter>({.clsid = &zyl::test::CLSID_KitMeterSta,
                                               .description = u"Kit Meter in an STA",
                                               .threading_model = u"Apartment"}),
};

// Handing over the type library lets DllRegisterServer record it too; the proxy for the
// "Apartment" class is built from that registration.
zyl::com::InprocServer g_server(kClasses, &zyl::test::kKitMeterLib);

}  // namespace

ZYL_COM_INPROC_SERVER_EXPORTS(g_server)
