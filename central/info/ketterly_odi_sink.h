// CKetterlyODISink: receives the discovery events of "KetterlyODIType"
// objects of every computer, so that this server computer learns how many of
// each client's uses take it as the active host (objects named after this
// computer), and rewrites its own objects when a computer reconnects.
// One static object per process; advised by the first KetterlyS_Init and
// unadvised by the last KetterlyS_Free. Events arrive on the discovery
// provider's threads and take the export locks as the exports do.
#pragma once

#include <string>

#include "central/info/ketterly_discovery.h"

namespace zyl::ketterly {

class CKetterlyODISink : public IKetterlyDiscoverySink {
 public:
  CKetterlyODISink();
  HRESULT advise();
  HRESULT unadvise();

  void OnCreateObject(const DiscoveryObject& object) override;
  void OnUpdateObject(const DiscoveryObject& object) override;
  void OnRemoveObject(const DiscoveryObject& object) override;
  void OnComputerReconnected(const WCHAR* computer) override;

 private:
  void Report(const DiscoveryObject& object, bool removed);

  std::u16string m_filter;
  std::u16string m_computer;
};

}  // namespace zyl::ketterly
