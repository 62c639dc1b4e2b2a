// The library's entry points: the class table of DistribConfig and CDCMap
// and the four exports.
#include "distribution/config/dc_map.h"
#include "distribution/config/distrib_config.h"
#include "distribution/config/mirrick_module.h"
#include "platform/comkit/inproc_server.h"

namespace {

using zyl::mirrick::CCDCMap;
using zyl::mirrick::CDistribConfig;

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<CDistribConfig>({.clsid = &CLSID_DistribConfig,
                                             .description = u"DistribConfig Class",
                                             .prog_id = u"DistribConfig.1",
                                             .version_independent_prog_id = u"DistribConfig",
                                             .threading_model = u"Both",
                                             .programmable = true}),
    zyl::com::ClassEntryFor<CCDCMap>({.clsid = &CLSID_CDCMap,
                                      .description = u"CDCMap Class",
                                      .prog_id = u"CDCMap.1",
                                      .version_independent_prog_id = u"CDCMap",
                                      .threading_model = u"Both",
                                      .programmable = true}),
};

zyl::com::InprocServer g_server(kClasses, &zyl::mirrick::kDistConfLibrary);

}  // namespace

zyl::com::Module* zyl::mirrick::MirrickModule() { return &g_server.module(); }

#define MIRRICK_EXPORT extern "C" __attribute__((visibility("default")))

MIRRICK_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return g_server.GetClassObject(rclsid, riid, ppv);
}
MIRRICK_EXPORT HRESULT DllCanUnloadNow() { return g_server.CanUnloadNow(); }
MIRRICK_EXPORT HRESULT DllRegisterServer() { return g_server.RegisterServer(); }
MIRRICK_EXPORT HRESULT DllUnregisterServer() { return g_server.UnregisterServer(); }
