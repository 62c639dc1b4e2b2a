// CClient: the client side of the shared-memory provider. Owns the channel in
// its client role and the map of outgoing connections (at most one, as the
// channel carries one).
//
// Owned by the communication manager for the library's lifetime.
// Threads: Connect, Disconnect, Send and GetConnectionInfo come from callers'
// threads; OnData and OnDisconnected from the channel's threads. lock_
// guards the connection map; callbacks are called without it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/pal_provider.h"
#include "transport/shm/connection_record.h"
#include "transport/shm/sh_mem_base.h"

namespace gorlin {

class CClient : public CShMemBase {
 public:
  CClient() = default;
  ~CClient() override;

  HRESULT Connect(PalClientCallback callback, PalAllocFunction alloc, PalFreeFunction free_fn,
                  ULONG64 context, ULONG64* handle);
  HRESULT Disconnect(ULONG64 handle);
  HRESULT Send(ULONG64 handle, void* data, DWORD length);
  HRESULT GetConnectionInfo(ULONG64 handle, DWORD code, VARIANT* value);
  // The client's part of the information page.
  std::u16string StatusText();

 protected:
  // The handshake's answer, on the receiver thread: enters the record of
  // the connect that waits for it.
  void OnConnected(DWORD connection) override;
  void OnDisconnected(DWORD connection) override;
  void OnData(const void* data, DWORD length, DWORD connection) override;

 private:
  std::shared_ptr<CServerInfo> Find(ULONG64 handle);

  // Serialises Connect and Disconnect (one handshake at a time).
  std::mutex connect_lock_;
  std::mutex lock_;
  std::map<DWORD, std::shared_ptr<CServerInfo>> connections_;
  // The values of the connect in progress (guarded by lock_).
  struct PendingConnect {
    PalClientCallback callback;
    PalAllocFunction alloc;
    PalFreeFunction free_fn;
    ULONG64 context;
  };
  bool pending_ = false;
  PendingConnect pending_values_{};
};

}  // namespace gorlin
