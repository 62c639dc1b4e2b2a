#include "monitor/plonder/scarrow_link.h"

#include "monitor/plonder/plonder_trace.h"

namespace plonder {

HRESULT ScarrowLink::Bind() {
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("odi_registerType", &registerType),
      RequiredEntry("odi_unregisterType", &unregisterType),
      RequiredEntry("odi_sendCommand", &sendCommand),
      RequiredEntry("odi_enumObjectList", &enumObjectList),
      RequiredEntry("odi_getObjectInfo", &getObjectInfo),
      RequiredEntry("odi_getObjectComputer", &getObjectComputer),
      RequiredEntry("odi_getObjectID", &getObjectID),
  };
  const HRESULT hr =
      binding_.Bind(u"Scarrow_x64.dll", entries, zyl::platform::LibraryPlace::kAsNamed);
  if (FAILED(hr))
    Trace(kTypeError, kLevelApplication, u"Plonder: the discovery library is not usable: %hs",
          binding_.failure().c_str());
  return hr;
}

}  // namespace plonder
