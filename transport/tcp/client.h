// CClient: the engine in its connecting role. Resolves and pings the server,
// opens connections, keeps one CServerInfo per connection (keyed by the
// connection handle, the engine's connection id), waits for the security
// handshake and turns the engine's notifications into PAL_RUNDOWN and
// PAL_DATA.
//
// Ownership: reference counted like CListener; dropped by the manager when
// its last connection is closed or PAL_Stop is called. Threads: callers of
// the PAL_ functions and the engine's threads. Locks: the map lock guards
// m_mapHandleToServer and the records' counters; it is taken after a
// connection's m_Lock and never held during a callback.
#pragma once

#include <string>
#include <unordered_map>

#include "transport/pal_provider.h"
#include "transport/tcp/iocp_base.h"
#include "transport/tcp/server_info.h"

class CClient : public CIOCPBase {
 public:
  CClient();
  ~CClient() override;

  HRESULT Connect(const WCHAR* server_name, const WCHAR* endpoint, PalClientCallback callback,
                  PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                  ULONG64* connection);
  HRESULT Disconnect(DWORD handle, bool* last);
  // PAL_E_INVALID_ARG for an unknown handle (the buffer stays the caller's);
  // otherwise takes over `data`.
  HRESULT Send(DWORD handle, void* data, DWORD length);
  HRESULT Information(DWORD handle, DWORD code, VARIANT* value);
  HRESULT NormalizeName(const std::u16string& name, std::u16string* normalized);
  std::u16string StatisticsText();

  void NotifyDisconnectedClient(ClientContext* context) override;
  void NotifyHandshakeCompleted(ClientContext* context, HRESULT result) override;
  HRESULT NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id) override;

 private:
  // With `received`, the record also counts a message of that many bytes
  // in the same round of the map lock.
  CServerInfo* Lookup(DWORD handle, const DWORD* received = nullptr);
  // Removes the record's entry while it still holds this record (the
  // connection may have ended and its id been dropped meanwhile) and
  // releases the map's reference.
  void Forget(CServerInfo* record);

  CUbxCriticalSection map_lock_;
  std::unordered_map<DWORD, CServerInfo*> m_mapHandleToServer;
  DWORD inbound_port_ = 0;
};
