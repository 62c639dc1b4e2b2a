// CListener: the engine in its listening role. Keeps one CClientInfo per
// incoming connection and turns the engine's notifications into the server
// events of the provider interface (1 connected, 2 gone, 4 data).
//
// Ownership: reference counted; the connection manager holds one reference
// while it points to the listener, each caller of the manager another for
// the time of its call. Threads: callers of the PAL_ functions, the engine's
// threads. Locks: the record lock guards the record map and the records; it
// is taken after a connection's m_Lock and never held during a callback.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>

#include "transport/pal_provider.h"
#include "transport/tcp/client_info.h"
#include "transport/tcp/iocp_base.h"

class CListener : public CIOCPBase {
 public:
  CListener();
  ~CListener() override;

  HRESULT Start(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                PalFreeFunction free_fn, ULONG64 context);
  HRESULT Stop();
  // Takes over `data` (released with the free function) in every case.
  HRESULT Send(DWORD client_id, void* data, DWORD length);
  HRESULT Information(DWORD client_id, DWORD code, VARIANT* value);
  std::u16string StatisticsText();

  void NotifyNewConnection(ClientContext* context) override;
  void NotifyDisconnectedClient(ClientContext* context) override;
  void NotifyHandshakeCompleted(ClientContext* context, HRESULT result) override;
  HRESULT NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id) override;

 private:
  CClientInfo* Lookup(DWORD client_id);
  void Notify(DWORD client_id, DWORD event, void* data, DWORD length, const char* where);

  CUbxCriticalSection record_lock_;
  std::unordered_map<DWORD, CClientInfo*> records_;
  std::atomic<PalServerCallback> callback_{nullptr};
  PalAllocFunction alloc_ = nullptr;
  std::atomic<PalFreeFunction> free_fn_{nullptr};
  std::atomic<ULONG64> context_{0};
  DWORD inbound_port_ = 0;
};
