#include "transport/http/server/listen_info.h"

#include "transport/common/pal_kit.h"
#include "transport/http/client/diagnosis_hook.h"

CListenInfo::CListenInfo(ULONG64 handle, const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                         PalFreeFunction free_fn, ULONG64 context)
    : handle_(handle),
      has_endpoint_(endpoint != nullptr),
      endpoint_(endpoint ? endpoint : u""),
      callback_(callback),
      alloc_(alloc),
      free_(free_fn),
      context_(context) {}

HRESULT CListenInfo::Event(DWORD client_id, DWORD event, const void* data, DWORD length, const char* what) {
  try {
    return callback_(handle_, client_id, event & 0xFFFFu, const_cast<void*>(data), length, context_);
  } catch (...) {
    haskel::Trace(haskel::kError, 1, "%s", what);
    return E_FAIL;
  }
}

HRESULT CListenInfo::Connect(DWORD client_id) {
  return Event(client_id, 1, nullptr, 0, "CListenInfo::Connect: Callback throws exception");
}
HRESULT CListenInfo::Disconnect(DWORD client_id) {
  return Event(client_id, 2, nullptr, 0, "CListenInfo::Disconnect: Callback throws exception");
}
HRESULT CListenInfo::Rundown(DWORD client_id) {
  return Event(client_id, 3, nullptr, 0, "CListenInfo::Rundown: Callback throws exception!");
}
HRESULT CListenInfo::Data(DWORD client_id, const void* data, DWORD length) {
  return Event(client_id, 4, data, length, "CListenInfo::Data: Callback throws exception!");
}

void CListenInfo::FreeWith(PalFreeFunction free_fn, void* buffer) {
  if (!zyl::pal::ReleaseSendBuffer(buffer, free_fn))
    haskel::Trace(haskel::kError, 1, "CListenInfo::Free: Callback throws exception!");
}
