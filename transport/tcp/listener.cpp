/*
 * Keeps a reference-counted record for each client id and turns connection notifications into
 * calls of the server callback. A record enters the map when a connection arrives; its connected
 * event goes out at once, or only after the handshake when security is on. The notified flag
 * remembers whether that event was due, so that a disconnect is reported only for clients that had
 * been announced. The map owns one reference to each record, and Lookup adds one for its caller.
 * Callbacks run after the record lock is released.
 */
#include "transport/tcp/listener.h"

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "transport/common/pal_kit.h"
#include "transport/tcp/connection_statistics.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/inbound_port.h"

using grendam::Trace;

CListener::CListener() { inbound_port_ = grendam::ReadInboundPort(); }

CListener::~CListener() {
  // The engine is stopped first, while this object is still a CListener: virtual notifications
  // raised during the shutdown reach the overrides here and still find the map. Records that are
  // left are then swapped out under the lock and lose the map's reference outside it.
  Stop();
  std::unordered_map<DWORD, CClientInfo*> records;
  {
    UbxLock lock(record_lock_);
    records.swap(records_);
  }
  for (auto& entry : records) entry.second->Release();
}

HRESULT CListener::Start(const WCHAR* endpoint, PalServerCallback callback, PalAllocFunction alloc,
                         PalFreeFunction free_fn, ULONG64 context) {
  // The callback set is stored before the engine starts, because a connection may be reported as
  // soon as it listens. Calling Start on a running listener therefore replaces the callbacks and
  // returns S_OK without touching the port.
  callback_ = callback;
  alloc_ = alloc;
  free_fn_ = free_fn;
  context_ = context;
  m_bStartRequested = true;
  m_bListening = true;
  if (IsStarted()) return S_OK;
  DWORD port = inbound_port_;
  // A configured inbound port wins over the endpoint text, which is parsed only when that port is
  // 0.
  if (port == 0 && !grendam::ParsePort(endpoint, &port)) return PAL_E_INVALID_ARG;
  // One receive chain per connection: it reads on while the socket has bytes.
  if (!StartEngine(true, port, 2000, 4, 100, 50, true, true, 1)) {
    Trace(1, 1, "CListener::Start - could not start TCP/IP listener");
    m_bStartRequested = false;
    m_bListening = false;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CListener::Stop() {
  Trace(4, 1, "CListener::Stop");
  m_bListening = false;
  // The callback is cleared only after the shutdown, so disconnects reported during it can still
  // be delivered.
  ShutDown();
  callback_ = nullptr;
  alloc_ = nullptr;
  free_fn_ = nullptr;
  context_ = 0;
  return S_OK;
}

CClientInfo* CListener::Lookup(DWORD client_id) {
  UbxLock lock(record_lock_);
  auto it = records_.find(client_id);
  if (it == records_.end()) return nullptr;
  // The reference is taken under the lock; otherwise a disconnect on another thread could release
  // the record before the caller uses it. Each non-null result needs one Release.
  it->second->AddRef();
  return it->second;
}

void CListener::Notify(DWORD client_id, DWORD event, void* data, DWORD length, const char* where) {
  // Read once into a local, since Stop may clear the member between the null check and the call.
  PalServerCallback callback = callback_;
  if (callback == nullptr) return;
  try {
    callback(reinterpret_cast<ULONG64>(this), client_id, event, data, length, context_);
  } catch (...) {
    Trace(1, 1, "%s: Callback throws exception", where);
  }
}

void CListener::NotifyNewConnection(ClientContext* context) {
  auto* record = new CClientInfo(context->m_ID);
  record->address = context->m_PeerAddress;
  record->port = context->m_PeerPort;
  record->product_version = context->m_PeerVersion;
  record->os_version = context->m_PeerOSVersion;
  record->peer_name = context->m_PeerName;
  const bool secured = SecuritySwitch() != 0;
  {
    UbxLock lock(record_lock_);
    auto old = records_.find(context->m_ID);
    // An id that is still in the map gets its old record released before the slot is overwritten,
    // or that reference would leak.
    if (old != records_.end()) old->second->Release();
    records_[context->m_ID] = record;
    if (!secured) record->notified = true;
  }
  if (secured) return;  // event 1 waits for the handshake
  Trace(4, 1, "CListener::NotifyNewConnection: new connection from %s (%s:%d)",
        grendam::Utf8(record->peer_name).c_str(), grendam::AddressText(record->address).c_str(),
        static_cast<int>(record->port));
  Notify(context->m_ID, PAL_SERVER_CONNECTED, nullptr, 0, "CListener::NotifyNewConnection");
}

void CListener::NotifyHandshakeCompleted(ClientContext* context, HRESULT result) {
  CClientInfo* record = Lookup(context->m_ID);
  if (record == nullptr) return;
  if (FAILED(result)) {
    UbxLock lock(record_lock_);
    auto it = records_.find(context->m_ID);
    // The id may have been given a new record since Lookup, so only this very record is erased.
    // The Release here drops the map's reference, the one at the end drops Lookup's. With the
    // record gone, a later disconnect finds nothing and raises no event for a client that was
    // never announced.
    if (it != records_.end() && it->second == record) {
      records_.erase(it);
      record->Release();
    }
  } else {
    {
      UbxLock lock(record_lock_);
      // The peer's details are copied again because the handshake can have filled in what was not
      // known when the connection arrived, such as the user name and the encryption mode.
      record->address = context->m_PeerAddress;
      record->port = context->m_PeerPort;
      record->product_version = context->m_PeerVersion;
      record->os_version = context->m_PeerOSVersion;
      record->peer_name = context->m_PeerName;
      record->user_name = context->m_UserName;
      record->encryption = grendam::EncryptionText(context->m_EncryptionMode);
      record->notified = true;
    }
    Trace(4, 1, "CListener::NotifyHandshakeCompleted: new connection from %s (%s:%d)",
          grendam::Utf8(record->peer_name).c_str(), grendam::AddressText(record->address).c_str(),
          static_cast<int>(record->port));
    Notify(context->m_ID, PAL_SERVER_CONNECTED, nullptr, 0, "CListener::NotifyHandshakeCompleted");
  }
  record->Release();
}

void CListener::NotifyDisconnectedClient(ClientContext* context) {
  CClientInfo* record = nullptr;
  {
    UbxLock lock(record_lock_);
    auto it = records_.find(context->m_ID);
    if (it == records_.end()) return;
    // Erasing without a Release hands the map's reference to this method, which keeps the record
    // alive through the trace and the callback.
    record = it->second;
    records_.erase(it);
  }
  if (record->notified) {
    Trace(4, 1, "CListener::NotifyDisconnectedClient: lost connection to %s (%s:%d)",
          grendam::Utf8(record->peer_name).c_str(), grendam::AddressText(record->address).c_str(),
          static_cast<int>(record->port));
    Notify(context->m_ID, PAL_SERVER_DISCONNECTED, nullptr, 0, "CListenInfo::Connect");
  }
  record->Release();
}

HRESULT CListener::NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id) {
  {
    // Counted where it is found: the record is not used beyond the lock.
    UbxLock lock(record_lock_);
    auto it = records_.find(connection_id);
    if (it != records_.end()) it->second->received.Count(length);
  }
  Notify(connection_id, PAL_SERVER_DATA, const_cast<BYTE*>(data), length, "CListener::NotifyReceivedData");
  return S_OK;
}

HRESULT CListener::Send(DWORD client_id, void* data, DWORD length) {
  // Released through the listener's free function whether the client is
  // known or not and whatever the send gave.
  zyl::pal::PalSendBuffer buffer(data, free_fn_);
  HRESULT hr = S_OK;
  // For an unknown client nothing is sent and the result stays S_OK.
  if (CClientInfo* record = Lookup(client_id)) {
    hr = SendData(client_id, static_cast<const BYTE*>(data), length);
    {
      UbxLock lock(record_lock_);
      record->sent.Count(length);
    }
    record->Release();
  }
  return hr;
}

HRESULT CListener::Information(DWORD client_id, DWORD code, VARIANT* value) {
  CClientInfo* record = Lookup(client_id);
  // An unknown client also gives S_OK, with value left untouched.
  if (record == nullptr) return S_OK;
  std::u16string address;
  std::u16string name;
  {
    UbxLock lock(record_lock_);
    // The texts are copied under the lock, so the record can be released before PeerName is asked
    // without holding any lock.
    address = zyl::pal::PeerAddressText(record->address);
    name = record->peer_name;
  }
  record->Release();
  if (code == PAL_INFO_COMPUTER_NAME && name.empty()) name = PeerName(client_id);  // refreshed
  return zyl::pal::AnswerInformation(
      code, {{PAL_INFO_ADDRESS, address}, {PAL_INFO_PORT, u""}, {PAL_INFO_COMPUTER_NAME, name}},
      value);
}

std::u16string CListener::StatisticsText() {
  if (!IsStarted()) return {};
  // Held for the whole loop, because the records are read through the map's pointers without
  // references of their own.
  UbxLock lock(record_lock_);
  std::u16string text = zyl::platform::FormatW(
      u"Listening on Adapter: %s (%S) port:%d\r\n# Incoming connections: %d \r\n",
      AdapterName().c_str(), grendam::AddressText(LocalAdapterAddress()).c_str(),
      static_cast<int>(ListeningPort()), static_cast<int>(records_.size()));
  for (auto& entry : records_) {
    const CClientInfo* r = entry.second;
    text += grendam::StatisticsLine({.name = r->peer_name,
                                     .address_text = grendam::AddressText(r->address),
                                     .port = r->port,
                                     .user_name = r->user_name,
                                     .encryption = r->encryption,
                                     .product_version = r->product_version,
                                     .os_version = r->os_version,
                                     .sent = r->sent,
                                     .received = r->received});
  }
  return text;
}
