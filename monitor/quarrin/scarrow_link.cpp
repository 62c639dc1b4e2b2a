#include "monitor/quarrin/scarrow_link.h"

#include "monitor/quarrin/quarrin_trace.h"

namespace quarrin {

HRESULT ScarrowLink::Bind() {
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("odi_ostrigTalk", &ostrigTalk),
      RequiredEntry("odi_getObjectList", &getObjectList),
      RequiredEntry("odi_getObjectDataByFQName", &getObjectDataByFQName),
      RequiredEntry("odi_sendCommand", &sendCommand),
      RequiredEntry("odi_initType", &initType),
      RequiredEntry("odi_releaseType", &releaseType),
      RequiredEntry("odi_createObjectList", &createObjectList),
      RequiredEntry("odi_removeObject", &removeObject),
      RequiredEntry("odi_registerType", &registerType),
      RequiredEntry("odi_unregisterType", &unregisterType),
      RequiredEntry("sendV60String", &sendV60String),
  };
  const HRESULT hr =
      binding_.Bind(u"Scarrow_x64.dll", entries, zyl::platform::LibraryPlace::kAsNamed);
  if (FAILED(hr))
    TraceQuarrin().error(u"Quarrin: the discovery library is not usable: %hs",
                         binding_.failure().c_str());
  return hr;
}

}  // namespace quarrin
