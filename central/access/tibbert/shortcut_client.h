// CCALClientLocalConnection: the client access layer's side of the local
// shortcut. It registers nothing in the computer-wide table: it looks a
// service up, checks that the process that entered it is alive and runs
// under a trusted account, posts a connect record to that server process,
// and turns the server's answers (connect id), disconnects and rundowns
// into calls of the connection's handler.
//
// Ownership: one object per process, created by the library object with a
// reference count of 1; every connection module takes a reference of its
// own. Its connection map (the base's) holds one CCALClientInfo per
// connection handle. Threads: Connect and Disconnect run on connection
// threads; DispatchNotifications and the rundown of ended servers on the
// base's worker thread; handlers are called with the map lock held and
// take no lock of the shortcut.
#pragma once

#include <cstdint>

#include "central/access/channel/shortcut_table.h"

class CCALClientLocalConnection : public CCALLocalConnection {
 public:
  CCALClientLocalConnection();

  // S_OK: connect record sent, the handle's record is pending; S_FALSE: no
  // process entered the service; E_INVALIDARG: no output, a null service
  // or a handle that has a record already; E_FAIL: the server process is
  // gone, runs under an untrusted account, or cannot be watched.
  HRESULT Connect(LocalEventHandler handler, uint64_t caller_id, const GUID& service_id,
                  uint32_t* server_pid, uint32_t handle);
  // Tells the server of a connected record and removes it. A pending
  // record (no answer yet) is removed without telling anyone, and E_FAIL
  // is answered; a handle without record gives E_FAIL.
  HRESULT Disconnect(uint32_t handle);

  HRESULT DispatchNotifications() override;
};
