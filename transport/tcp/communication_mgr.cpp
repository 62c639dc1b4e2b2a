/*
 * Owns at most one listener and one client, creates them on demand and passes the provider's calls
 * on to them. Each call borrows the object through GetListener or GetClient, which add a reference
 * under that object's lock, and releases it when done. Dropping an object therefore only takes it
 * out of the manager; calls still running keep it alive until they return.
 */
#include "transport/tcp/communication_mgr.h"

#include "platform/base/errors.h"
#include "transport/common/pal_kit.h"

CCommunicationMgr::~CCommunicationMgr() { DropAll(); }

void CCommunicationMgr::DropAll() {
  DropListener();
  DropClient();
}

CListener* CCommunicationMgr::GetListener(bool create) {
  UbxLock lock(listener_lock_);
  // Creating and adding the reference share one round of the lock, so two first callers get the
  // same listener. If memory runs out the result is null, which callers must check.
  if (listener_ == nullptr && create) listener_ = new (std::nothrow) CListener();
  if (listener_ != nullptr) listener_->AddRef();
  return listener_;
}

void CCommunicationMgr::DropListener() {
  CListener* listener;
  {
    UbxLock lock(listener_lock_);
    listener = listener_;
    listener_ = nullptr;
  }
  // Released after the lock is given up, so a destructor run by the last reference does not block
  // GetListener.
  if (listener != nullptr) listener->Release();
}

CClient* CCommunicationMgr::GetClient(bool create) {
  UbxLock lock(client_lock_);
  if (client_ == nullptr && create) client_ = new (std::nothrow) CClient();
  if (client_ != nullptr) client_->AddRef();
  return client_;
}

void CCommunicationMgr::DropClient() {
  CClient* client;
  {
    UbxLock lock(client_lock_);
    client = client_;
    client_ = nullptr;
  }
  // Outside the lock for the same reason: the last Release runs the client's destructor and with
  // it the engine's ShutDown.
  if (client != nullptr) client->Release();
}

HRESULT CCommunicationMgr::Listen(const WCHAR* endpoint, PalServerCallback callback,
                                  PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                                  ULONG64* handle) {
  // Keeps Listen and StopListen apart for their whole length, so a new listener cannot start while
  // the old one is still stopping. It is taken before listener_lock_, and that order must stay.
  UbxLock order(listen_order_lock_);
  CListener* listener = GetListener(true);
  if (listener == nullptr) return E_UNEXPECTED;
  const HRESULT hr = listener->Start(endpoint, callback, alloc, free_fn, context);
  // The handle is the listener's address. If Start fails, the listener stays in the manager and
  // the next Listen uses it again.
  if (SUCCEEDED(hr)) *handle = reinterpret_cast<ULONG64>(listener);
  listener->Release();
  return hr;
}

HRESULT CCommunicationMgr::StopListen(ULONG64 handle) {
  UbxLock order(listen_order_lock_);
  CListener* listener;
  {
    UbxLock lock(listener_lock_);
    listener = listener_;
    if (listener == nullptr) return E_UNEXPECTED;
    // The handle is only compared, not dereferenced, so a wrong value is refused without being
    // followed.
    if (reinterpret_cast<ULONG64>(listener) != handle) return E_POINTER;
    // Out of the manager first: sends and look-ups of the stopping listener
    // meet no listener from here on.
    listener_ = nullptr;
  }
  // Runs without listener_lock_, so other calls are turned away at once instead of waiting for the
  // stop. The reference released next is the one the manager held.
  listener->Stop();
  listener->Release();
  return S_OK;
}

HRESULT CCommunicationMgr::ServerSend(ULONG64 handle, DWORD client_id, void* data, DWORD length) {
  CListener* listener = GetListener(false);
  if (listener == nullptr) return E_POINTER;
  if (reinterpret_cast<ULONG64>(listener) != handle) {
    listener->Release();
    return E_POINTER;
  }
  const HRESULT hr = listener->Send(client_id, data, length);
  listener->Release();
  return hr;
}

HRESULT CCommunicationMgr::ServerInformation(ULONG64 handle, DWORD client_id, DWORD code,
                                             VARIANT* value) {
  CListener* listener = GetListener(false);
  // No listener gives E_UNEXPECTED here but E_POINTER in ServerSend; a handle that does not match
  // gives E_POINTER in both.
  if (listener == nullptr) return E_UNEXPECTED;
  if (reinterpret_cast<ULONG64>(listener) != handle) {
    listener->Release();
    return E_POINTER;
  }
  const HRESULT hr = listener->Information(client_id, code, value);
  listener->Release();
  return hr;
}

HRESULT CCommunicationMgr::Connect(const WCHAR* name, const WCHAR* endpoint,
                                   PalClientCallback callback, PalAllocFunction alloc,
                                   PalFreeFunction free_fn, ULONG64 context, ULONG64* connection) {
  // The first connect creates the client, which stays in the manager even if the connect fails.
  CClient* client = GetClient(true);
  if (client == nullptr) return E_UNEXPECTED;
  const HRESULT hr = client->Connect(name, endpoint, callback, alloc, free_fn, context, connection);
  client->Release();
  return hr;
}

HRESULT CCommunicationMgr::Disconnect(ULONG64 connection) {
  CClient* client = GetClient(false);
  if (client == nullptr) return E_UNEXPECTED;
  bool last = false;
  const HRESULT hr = client->Disconnect(static_cast<DWORD>(connection), &last);
  client->Release();
  // Closing the last connection drops the client too; the next Connect or NormalizeName creates a
  // new one.
  if (last) DropClient();
  return hr;
}

HRESULT CCommunicationMgr::Send(ULONG64 connection, void* data, DWORD length) {
  CClient* client = GetClient(false);
  // The buffer is still the caller's here, since only CClient::Send takes it over.
  if (client == nullptr) return E_UNEXPECTED;
  const HRESULT hr = client->Send(static_cast<DWORD>(connection), data, length);
  client->Release();
  return hr;
}

HRESULT CCommunicationMgr::Information(ULONG64 connection, DWORD code, VARIANT* value) {
  CClient* client = GetClient(false);
  if (client == nullptr) return E_UNEXPECTED;
  const HRESULT hr = client->Information(static_cast<DWORD>(connection), code, value);
  client->Release();
  return hr;
}

HRESULT CCommunicationMgr::NormalizeName(const WCHAR* name, LPWSTR buffer, DWORD* length) {
  // May create a client just to resolve the name; that client then stays for later calls.
  CClient* client = GetClient(true);
  if (client == nullptr) return E_UNEXPECTED;
  std::u16string normalized;
  const HRESULT hr = client->NormalizeName(name, &normalized);
  client->Release();
  if (FAILED(hr)) return hr;
  return zyl::pal::CopyNormalizedName(normalized, buffer, length);
}

HRESULT CCommunicationMgr::Stop() {
  // Only the client goes; a listener keeps running until StopListen or DropAll.
  DropClient();
  return S_OK;
}

std::u16string CCommunicationMgr::StatisticsText() {
  std::u16string text;
  // Asks without creating, so reading the statistics starts neither side.
  if (CListener* listener = GetListener(false)) {
    text += listener->StatisticsText();
    listener->Release();
  }
  if (CClient* client = GetClient(false)) {
    text += client->StatisticsText();
    client->Release();
  }
  return text;
}
