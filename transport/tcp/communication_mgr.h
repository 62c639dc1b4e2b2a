// CCommunicationMgr: the library's one listener and one client object. Each
// PAL_ function forwards to the operation of the same purpose here.
//
// Ownership: one static instance per loaded library; it holds one reference
// on each object it points to and takes another for the caller of each
// operation. Locks: the listener lock and the client lock guard only the two
// pointers; no operation runs under them. The listen-order lock (recursive,
// taken before the listener lock) orders Listen and StopListen: a stop takes
// its listener out of the manager and ends it before a later Listen runs,
// so that this Listen makes a new listener with a new handle and never
// hands out the one being stopped.
#pragma once

#include <string>

#include "transport/pal_provider.h"
#include "transport/tcp/client.h"
#include "transport/tcp/listener.h"
#include "common/base/ubx_critical_section.h"

class CCommunicationMgr {
 public:
  CCommunicationMgr() = default;
  virtual ~CCommunicationMgr();

  HRESULT Listen(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                 PalFreeFunction free_fn, ULONG64 context, ULONG64* handle);
  HRESULT StopListen(ULONG64 handle);
  HRESULT ServerSend(ULONG64 handle, DWORD client_id, void* data, DWORD length);
  HRESULT ServerInformation(ULONG64 handle, DWORD client_id, DWORD code, VARIANT* value);
  HRESULT Connect(const WCHAR* name, const WCHAR* endpoint, PalClientCallback callback,
                  PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                  ULONG64* connection);
  HRESULT Disconnect(ULONG64 connection);
  HRESULT Send(ULONG64 connection, void* data, DWORD length);
  HRESULT Information(ULONG64 connection, DWORD code, VARIANT* value);
  HRESULT NormalizeName(const WCHAR* name, LPWSTR buffer, DWORD* length);
  HRESULT Stop();
  std::u16string StatisticsText();
  // Drops both objects (library unload).
  void DropAll();

 private:
  CListener* GetListener(bool create);
  void DropListener();
  CClient* GetClient(bool create);
  void DropClient();

  CUbxCriticalSection listen_order_lock_;
  CUbxCriticalSection listener_lock_;
  CListener* listener_ = nullptr;
  CUbxCriticalSection client_lock_;
  CClient* client_ = nullptr;
};
