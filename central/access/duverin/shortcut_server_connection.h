// CCALServerLocalConnection: the server access layer's side of the local
// shortcut. For every service listening through it, it enters the service
// in the computer-wide table and keeps a CCALServerInfo under the listen
// id; it answers the clients' connect and disconnect records, gives each
// local connection a connect id (57344 to 65520, the first 57345), watches
// the client processes and tells the listening module of every connect,
// disconnect and rundown through the record's handler.
//
// A connect that finds every connect id in use is refused at once (a
// disconnect record with connect id 65535, which ends the client's pending
// connect) instead of being left unanswered.
//
// Ownership: one object per process, created by the library object with a
// reference count of 1 and closed and released at its last user. Threads:
// AddService and RemoveService on application threads; the dispatch of
// records and the rundown of ended clients on the worker thread, with the
// map lock held (the handler may post on the same thread: the lock is
// re-entrant). connect_id_lock_ guards the last connect id.
#pragma once

#include <cstdint>
#include <mutex>

#include "central/access/duverin/shortcut_server_info.h"
#include "central/access/channel/shortcut_table.h"

inline constexpr uint16_t kFirstLocalConnectId = 57344;
inline constexpr uint16_t kLastLocalConnectId = 65520;

class CCALServerLocalConnection : public CCALLocalConnection {
 public:
  CCALServerLocalConnection();

  HRESULT AddService(const GUID& service_id, uint32_t listen_id, LocalEventHandler handler,
                     uint64_t caller_value);
  HRESULT RemoveService(uint32_t listen_id);
  HRESULT NotifyClient(uint16_t connect_id, uint32_t client_process_id, uint16_t event);
  HRESULT PostToClient(const GUID& service_id, uint16_t connect_id, uint32_t client_process_id,
                       uint16_t event);
  // Tells a client whose connect is not taken that it is refused.
  HRESULT RefuseClient(uint16_t connect_id, uint32_t client_process_id);

  HRESULT Close() override;
  HRESULT DispatchNotifications() override;

  CCALServerInfo* FindServiceByConnectId(uint16_t connect_id);
  CCALServerInfo* FindServiceById(const GUID& service_id);
  // The next free connect id, or 65535 when every one is in use.
  uint16_t AllocateConnectId();

  // Tests: the next connect id is last + 1; the highest id handed out.
  void SetLastConnectIdForTest(uint16_t last);
  void SetConnectIdLimitForTest(uint16_t highest);
  CUbxCriticalSection& MapLockForTest() { return MapLock(); }

 private:
  std::mutex connect_id_lock_;
  uint16_t last_connect_id_ = kFirstLocalConnectId;
  uint16_t highest_connect_id_ = kLastLocalConnectId;
};
