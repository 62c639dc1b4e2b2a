// CKetterlyODISink: receives the discovery events of "KetterlyODIType"
// objects of every computer, so that this server computer learns how many of
// each client's uses take it as the active host (objects named after this
// computer), and rewrites its own objects when a computer reconnects.
// One static object per process; advised by the first KetterlyS_Init and
// unadvised by the last KetterlyS_Free. Events arrive on the discovery
// library's threads and take the export locks as the exports do.
#pragma once

#include <functional>
#include <string>

#include "discovery/scarrow.h"

namespace zyl::ketterly {

class CKetterlyODISink : public CODISink {
 public:
  CKetterlyODISink();
  using CODISink::advise;
  // Advises with this sink's identity and filter.
  HRESULT advise();

  void onCreateObject(void* record, const WCHAR* name, const WCHAR* data) override;
  void onUpdateObject(void* record, const WCHAR* name, const WCHAR* data) override;
  void onRemoveObject(void* record, const WCHAR* name) override;
  void onComputerReconnected(void* record, const WCHAR* computer) override;

 private:
  void Report(void* record, const WCHAR* name, bool removed);

  std::u16string m_filter;
  std::u16string m_computer;
};

// Runs `work` on a thread of its own in a single-threaded apartment and
// waits for it: the discovery calls made while the tables are locked do not
// depend on the caller's apartment. The result is that of `work`, or the
// failure of entering the apartment.
// Whether a discovery record is a "KetterlyODIType" object.
bool IsKetterlyODIObject(void* record);

HRESULT InOwnApartment(const std::function<HRESULT()>& work);

}  // namespace zyl::ketterly
