/*
 * Carries the outgoing connections from connect to rundown. Connect puts a record into the map
 * under the engine's connection id, and callers and engine threads find it there again through
 * that id. The map owns one reference to each record, and a call that uses a record outside the
 * map lock holds another. Whoever takes an entry out of the map also takes over the map's
 * reference, and this decides whether an ending connection is reported: the engine's notification
 * does so only if it still finds the entry.
 */
#include "transport/tcp/client.h"

#include "platform/base/format.h"
#include "platform/base/wide_string.h"
#include "transport/common/pal_kit.h"
#include "transport/tcp/connection_statistics.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/inbound_port.h"
#include "transport/tcp/ping_server.h"

using grendam::Trace;
using grendam::Utf8;

namespace {

// Works on its own copy, and the explicit length means no terminator is needed.
std::u16string Upper(std::u16string text) {
  CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

}  // namespace

CClient::CClient() { inbound_port_ = grendam::ReadInboundPort(); }

// ShutDown runs here, while the map and this class's notification overrides still exist; in the
// base destructor they would be gone. The records are then released outside the lock.
CClient::~CClient() {
  ShutDown();
  std::unordered_map<DWORD, CServerInfo*> records;
  {
    UbxLock lock(map_lock_);
    records.swap(m_mapHandleToServer);
  }
  for (auto& entry : records) entry.second->Release();
}

// The reference is added under the lock; otherwise a Disconnect on another thread could release
// the record between the find and the AddRef. The caller must Release a record it gets.
CServerInfo* CClient::Lookup(DWORD handle, const DWORD* received) {
  UbxLock lock(map_lock_);
  auto it = m_mapHandleToServer.find(handle);
  if (it == m_mapHandleToServer.end()) return nullptr;
  it->second->AddRef();
  if (received != nullptr) it->second->received.Count(*received);
  return it->second;
}

// The caller must hold a reference of its own, because the record is read here before the map's
// reference is given up.
void CClient::Forget(CServerInfo* record) {
  UbxLock lock(map_lock_);
  auto it = m_mapHandleToServer.find(record->handle);
  if (it != m_mapHandleToServer.end() && it->second == record) {
    m_mapHandleToServer.erase(it);
    record->Release();
  }
}

HRESULT CClient::Connect(const WCHAR* server_name, const WCHAR* endpoint, PalClientCallback callback,
                         PalAllocFunction, PalFreeFunction free_fn, ULONG64 context,
                         ULONG64* connection) {
  // A configured inbound port wins, and the endpoint is then not even parsed. Only with 0 must the
  // endpoint hold a valid port.
  DWORD port = inbound_port_;
  if (port == 0 && !grendam::ParsePort(endpoint, &port)) return PAL_E_INVALID_ARG;
  // One receive chain per connection: it reads on while the socket has bytes.
  if (!IsStarted() && !StartEngine(false, 0, 500, 4, 100, 50, true, true, 1)) {
    Trace(1, 1, "CClient::Connect - could not start TCP/IP client");
    return E_UNEXPECTED;
  }
  const std::u16string name(server_name);
  DWORD address = 0;
  if (FAILED(grendam::ResolveName(name, &address))) {
    Trace(2, 1, "CClient::Connect to %s failed, unable to resolve name", Utf8(name).c_str());
    return PAL_E_NAME_UNRESOLVED;
  }
  const std::string address_text = grendam::AddressText(address);
  if (FAILED(grendam::PingAddress(address))) {
    Trace(2, 1, "CClient::Connect to %s (%s:%d) failed, ping failed", Utf8(name).c_str(),
          address_text.c_str(), static_cast<int>(port));
    return PAL_E_NOT_REACHABLE;
  }
  std::u16string resolved;
  // The result is not checked: a failed reverse look-up does not fail the connect.
  grendam::ResolveAddress(address, &resolved);
  Trace(4, 1, "CClient::Connect to %s (%s:%d)", Utf8(resolved).c_str(), address_text.c_str(),
        static_cast<int>(port));

  // Stays null until the engine calls the lambda below, which tells the failure path whether there
  // is a record to clean up.
  CServerInfo* record = nullptr;
  DWORD id = 0;
  // The record enters the map before anything can arrive on the connection,
  // so no message of the server is lost.
  auto registered = [&](DWORD connection_id) {
    record = new CServerInfo(connection_id, callback, free_fn, context);
    record->server_name = resolved;
    record->address_text = address_text;
    record->port = port;
    // Set before the record becomes visible in the map, so an early end of the connection already
    // finds the mark.
    record->SetConnecting(true);
    UbxLock lock(map_lock_);
    m_mapHandleToServer[connection_id] = record;
    record->AddRef();  // this call's reference
  };
  if (!CIOCPBase::Connect(address, port, &id, registered, name)) {
    Trace(2, 1, "CClient::Connect to %s (%s:%d) failed", Utf8(name).c_str(), address_text.c_str(),
          static_cast<int>(port));
    // Two references may be left, the map's and this call's. Forget does nothing if the disconnect
    // notification has already taken the entry.
    if (record != nullptr) {
      Forget(record);
      record->Release();
    }
    return PAL_E_NOT_REACHABLE;
  }
  HRESULT hr = S_OK;
  // NotifyHandshakeCompleted ends this wait from an engine thread. With security off there is no
  // wait and hr stays S_OK.
  if (SecuritySwitch()) hr = record->WaitHandshake(Settings().handshake_timeout_ms);
  if (FAILED(hr)) {
    // The entry goes before DisconnectClient, so the notification that follows finds no record and
    // gives no rundown for a handle the caller never received.
    Forget(record);
    Trace(1, 1, "CClient::Connect to %s (%s:%d) failed (handshake failed)", Utf8(name).c_str(),
          address_text.c_str(), static_cast<int>(port));
    if (hr == RPC_E_TIMEOUT) DisconnectClient(id);
    record->Release();
    return PAL_E_NOT_REACHABLE;
  }
  // The connection may have ended while this call waited: then it was
  // taken out of the map without a PAL_RUNDOWN (the caller held no handle
  // yet), and the connect fails. Once the record is no longer marked as
  // connecting under the map's lock, a later end gives PAL_RUNDOWN.
  bool alive;
  {
    UbxLock lock(map_lock_);
    auto it = m_mapHandleToServer.find(id);
    alive = it != m_mapHandleToServer.end() && it->second == record;
    if (alive) record->SetConnecting(false);
  }
  if (!alive) {
    Trace(2, 1, "CClient::Connect to %s (%s:%d) failed, the connection ended at once", Utf8(name).c_str(),
          address_text.c_str(), static_cast<int>(port));
    // The notification has released the map's reference; this one is the call's own.
    record->Release();
    return PAL_E_NOT_REACHABLE;
  }
  *connection = id;
  Trace(4, 1, "CClient::Connect to %s (%s:%d) succeeded Handle:%08X", Utf8(name).c_str(),
        address_text.c_str(), static_cast<int>(port), id);
  record->Release();
  return S_OK;
}

// Erasing the entry first means that NotifyDisconnectedClient finds nothing, so a disconnect by
// the caller brings no PAL_RUNDOWN, and a second one with the same handle gets PAL_E_INVALID_ARG.
// Whether it was the last is read under the same lock: with handles 5 and 6 closed at once, only
// the later erase sees an empty map.
HRESULT CClient::Disconnect(DWORD handle, bool* last) {
  *last = false;
  CServerInfo* record = nullptr;
  {
    UbxLock lock(map_lock_);
    auto it = m_mapHandleToServer.find(handle);
    if (it != m_mapHandleToServer.end()) {
      record = it->second;
      m_mapHandleToServer.erase(it);
      *last = m_mapHandleToServer.empty();
    }
  }
  if (record == nullptr) {
    Trace(2, 1, "CClient::Disconnect failed, connection handle (%08X) unknown!", handle);
    return PAL_E_INVALID_ARG;
  }
  Trace(4, 1, "CClient::Disconnect from %s (Handle:%08X)", Utf8(record->server_name).c_str(), handle);
  DisconnectClient(handle);
  record->Release();
  return S_OK;
}

HRESULT CClient::Send(DWORD handle, void* data, DWORD length) {
  CServerInfo* record = Lookup(handle);
  if (record == nullptr) return PAL_E_INVALID_ARG;
  // Made only after the look-up, because with an unknown handle the buffer must stay the caller's.
  zyl::pal::PalSendBuffer buffer(data, record->free_fn);
  const HRESULT hr = SendData(handle, static_cast<const BYTE*>(data), length);
  {
    // StatisticsText reads the counters under this lock.
    UbxLock lock(map_lock_);
    record->sent.Count(length);
  }
  record->Release();
  return hr;
}

HRESULT CClient::Information(DWORD handle, DWORD code, VARIANT* value) {
  CServerInfo* record = Lookup(handle);
  if (record == nullptr) return PAL_E_INVALID_ARG;
  // The port is answered as text, for example 5000 as "5000".
  const std::u16string port = zyl::platform::FormatW(u"%d", static_cast<int>(record->port));
  const HRESULT hr = zyl::pal::AnswerInformation(
      code, {{PAL_INFO_SERVER_NAME, record->server_name}, {PAL_INFO_PORT, port}}, value);
  record->Release();
  return hr;
}

// The caller's own machine becomes LOCALHOST whether it is given by that word, by its computer
// name or by a name that resolves to the local adapter's address. Other names become the
// upper-case reverse name.
HRESULT CClient::NormalizeName(const std::u16string& name, std::u16string* normalized) {
  // Without the check for empty, an unknown computer name would match an empty input.
  if (_wcsicmp(name.c_str(), u"LOCALHOST") == 0 ||
      (!ComputerName().empty() && _wcsicmp(name.c_str(), ComputerName().c_str()) == 0)) {
    *normalized = u"LOCALHOST";
    return S_OK;
  }
  DWORD address = 0;
  const HRESULT resolved = grendam::ResolveName(name, &address);
  if (FAILED(resolved)) {
    Trace(2, 1, "CClient::NormalizeName of %s failed, unable to resolve name", Utf8(name).c_str());
    return PAL_E_NAME_UNRESOLVED;
  }
  if (address == LocalAdapterAddress()) {
    *normalized = u"LOCALHOST";
    return resolved;
  }
  std::u16string reverse;
  const HRESULT hr = grendam::ResolveAddress(address, &reverse);
  *normalized = Upper(SUCCEEDED(hr) ? reverse : name);
  return SUCCEEDED(hr) ? hr : S_OK;
}

void CClient::NotifyDisconnectedClient(ClientContext* context) {
  CServerInfo* record = nullptr;
  {
    UbxLock lock(map_lock_);
    auto it = m_mapHandleToServer.find(context->m_ID);
    // No entry means that Disconnect or a failed Connect has already taken it, and nobody is to be
    // told.
    if (it == m_mapHandleToServer.end()) return;
    record = it->second;
    m_mapHandleToServer.erase(it);
  }
  Trace(4, 1, "CClient::NotifyDisconnectedClient - context:0x%p, ID:%d from m_mapHandleToServer removed ",
        static_cast<void*>(context), static_cast<int>(context->m_ID));
  record->SignalRundown();
  // The callback runs without the map lock. Its exception stops here, so the reference is still
  // released and nothing is thrown into the engine's thread.
  try {
    record->NotifyRundown();
  } catch (...) {
    Trace(1, 1, "CClient::NotifyDisconnectedClient: Callback throws exception");
  }
  record->Release();
}

void CClient::NotifyHandshakeCompleted(ClientContext* context, HRESULT result) {
  CServerInfo* record = Lookup(context->m_ID);
  if (record == nullptr) return;
  {
    // Filled in before HandshakeCompleted ends the wait in Connect, so the data are there when
    // Connect returns.
    UbxLock lock(map_lock_);
    record->encryption = grendam::EncryptionText(context->m_EncryptionMode);
    record->user_name = context->m_UserName;
    record->product_version = context->m_PeerVersion;
    record->os_version = context->m_PeerOSVersion;
  }
  record->HandshakeCompleted(result);
  record->Release();
}

HRESULT CClient::NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id) {
  // Looked up and counted in one round of the lock; the reference keeps
  // the record for the callback.
  CServerInfo* record = Lookup(connection_id, &length);
  // A message for a connection no longer in the map is dropped and counts as handled.
  if (record == nullptr) return S_OK;
  // Remains the result if the callback throws; the message has been counted by then.
  HRESULT hr = E_FAIL;
  try {
    hr = record->ReceivedData(const_cast<BYTE*>(data), length);
  } catch (...) {
    Trace(1, 1, "CClient::NotifyReceivedData: Callback throws exception");
  }
  record->Release();
  return hr;
}

std::u16string CClient::StatisticsText() {
  if (!IsStarted()) return {};
  // Held for the whole listing, so the records need no references of their own and their counters
  // cannot change while being read.
  UbxLock lock(map_lock_);
  std::u16string text = zyl::platform::FormatW(
      u"Sending on Adapter: %s (%S)\r\n# Outgoing connections: %d \r\n", AdapterName().c_str(),
      grendam::AddressText(LocalAdapterAddress()).c_str(),
      static_cast<int>(m_mapHandleToServer.size()));
  for (auto& entry : m_mapHandleToServer) {
    const CServerInfo* r = entry.second;
    text += grendam::StatisticsLine({.name = r->server_name,
                                     .address_text = r->address_text,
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
