// CListenInfo: one PAL_Listen registration of the HTTP server provider: the
// endpoint text (kept for information code 3 only), the caller's event
// callback, allocator, free function and context, and its listen handle.
// Every call into the caller is guarded: an exception becomes E_FAIL and an
// error trace. Reference counted; the listen table holds one reference.
// Threads: any; the fields never change after construction.
#pragma once

#include <atomic>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "transport/pal_provider.h"

class CListenInfo {
 public:
  CListenInfo(ULONG64 handle, const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
              PalFreeFunction free_fn, ULONG64 context);
  CListenInfo(const CListenInfo&) = delete;
  CListenInfo& operator=(const CListenInfo&) = delete;

  void AddRef() { ++references_; }
  void Release() {
    if (--references_ == 0) delete this;
  }
  LONG References() const { return references_.load(); }

  ULONG64 Handle() const { return handle_; }
  bool HasEndpoint() const { return has_endpoint_; }
  const std::u16string& Endpoint() const { return endpoint_; }

  // The four events of the server side (Part of the PAL contract).
  HRESULT Connect(DWORD client_id);
  HRESULT Disconnect(DWORD client_id);
  HRESULT Rundown(DWORD client_id);
  HRESULT Data(DWORD client_id, const void* data, DWORD length);
  // Releases a buffer that PAL_ServerSend was given.
  void Free(void* buffer) { FreeWith(free_, buffer); }
  // The same through a given free function (guarded in the same way).
  static void FreeWith(PalFreeFunction free_fn, void* buffer);

 private:
  ~CListenInfo() = default;
  HRESULT Event(DWORD client_id, DWORD event, const void* data, DWORD length, const char* what);

  const ULONG64 handle_;
  const bool has_endpoint_;
  const std::u16string endpoint_;
  const PalServerCallback callback_;
  const PalAllocFunction alloc_;
  const PalFreeFunction free_;
  const ULONG64 context_;
  std::atomic<LONG> references_{1};
};
