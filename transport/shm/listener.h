// CListener: the server side of the shared-memory provider. Owns the channel
// in its listener role, the map of connected clients and the callback,
// allocator, free function and context given to PAL_Listen.
//
// Owned by the communication manager for the library's lifetime.
// Threads: Start, Stop, ServerSend and GetConnectionInfo come from callers'
// threads; the notifications come from the channel's threads. lock_ guards
// the client map and the stored callback values; callbacks are called
// without it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/pal_provider.h"
#include "transport/shm/connection_record.h"
#include "transport/shm/sh_mem_base.h"

namespace gorlin {

class CListener : public CShMemBase {
 public:
  CListener() = default;
  ~CListener() override;

  HRESULT Start(PalServerCallback callback, PalAllocFunction alloc, PalFreeFunction free_fn,
                ULONG64 context);
  HRESULT Stop();
  HRESULT ServerSend(DWORD client, void* data, DWORD length);
  HRESULT GetConnectionInfo(DWORD client, DWORD code, VARIANT* value);
  ULONG64 Handle() const { return reinterpret_cast<ULONG64>(this); }
  // The listener's part of the information page.
  std::u16string StatusText();

 protected:
  void OnConnected(DWORD connection) override { NotifyNewLocalConnection(connection); }
  void OnDisconnected(DWORD connection) override { NotifyDisconnectedLocalConnection(connection); }
  void OnData(const void* data, DWORD length, DWORD connection) override;

 private:
  void NotifyNewLocalConnection(DWORD connection);
  void NotifyDisconnectedLocalConnection(DWORD connection);
  std::shared_ptr<CClientInfo> Find(DWORD connection);

  std::mutex lock_;
  std::map<DWORD, std::shared_ptr<CClientInfo>> clients_;
  PalServerCallback callback_ = nullptr;
  PalAllocFunction alloc_ = nullptr;
  PalFreeFunction free_fn_ = nullptr;
  ULONG64 context_ = 0;
};

}  // namespace gorlin
