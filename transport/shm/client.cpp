/*
 * Opens the shared-memory channel on the first connect, runs the handshake and routes sends,
 * received data and the end of a connection through a map from connection number to record.
 * Connect parks the caller's values in pending_values_; OnConnected, on the receiver thread, turns
 * them into a record before Connect is woken. Lookups copy the shared pointer under lock_ and use
 * the record after leaving it.
 */
#include "transport/shm/client.h"

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "transport/common/pal_kit.h"
#include "transport/shm/shm_trace.h"

namespace gorlin {

// Closed here and not only in the base destructor: the channel's threads call the overrides below,
// which need this class's map and lock.
CClient::~CClient() { Close(); }

std::shared_ptr<CServerInfo> CClient::Find(ULONG64 handle) {
  // Handles are widened 32-bit connection numbers. Without the range check the cast would turn
  // 0x100000001 into 1 and find another connection.
  if (handle == 0 || handle > 0xFFFFFFFFull) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = connections_.find(static_cast<DWORD>(handle));
  return found == connections_.end() ? nullptr : found->second;
}

HRESULT CClient::Connect(PalClientCallback callback, PalAllocFunction alloc,
                         PalFreeFunction free_fn, ULONG64 context, ULONG64* handle) {
  std::lock_guard<std::mutex> serial(connect_lock_);
  if (!IsOpen() && FAILED(OpenAsClient())) {
    Trace(kTraceError, 1, "CClient::Connect - could not start local shared mem client");
    return PAL_E_NAME_UNRESOLVED;
  }
  Trace(kTraceInfo, 1, "CClient::Connect to local listener via shared mem");
  {
    // The values must be in place before the handshake starts, as the answer may come before
    // ConnectToListener returns. lock_ is left again because OnConnected takes it while this
    // thread waits.
    std::lock_guard<std::mutex> guard(lock_);
    pending_ = true;
    pending_values_ = PendingConnect{callback, alloc, free_fn, context};
  }
  DWORD number = 0;
  const int connected = ConnectToListener(&number);
  {
    std::lock_guard<std::mutex> guard(lock_);
    pending_ = false;
  }
  // The record was entered by the answer; it is gone again when the
  // listener went away in between (the rundown has then been reported).
  if (connected == 0 || Find(number) == nullptr) {
    Trace(kTraceWarning, 1, "CClient::Connect to local listener via shared mem failed");
    return PAL_E_NOT_REACHABLE;
  }
  *handle = number;
  Trace(kTraceInfo, 1, "CClient::Connect to local listener via shared mem succeeded Handle:%08X",
        number);
  return S_OK;
}

HRESULT CClient::Disconnect(ULONG64 handle) {
  std::lock_guard<std::mutex> serial(connect_lock_);
  std::shared_ptr<CServerInfo> record;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = handle <= 0xFFFFFFFFull ? connections_.find(static_cast<DWORD>(handle))
                                         : connections_.end();
    if (found != connections_.end()) {
      record = found->second;
      // Removed before the listener is told, so an end that the channel notices meanwhile finds no
      // record and the caller gets no rundown for a disconnect it asked for.
      connections_.erase(found);
    }
  }
  if (record == nullptr) {
    Trace(kTraceWarning, 1, "CClient::Disconnect failed, connection handle (%08X) unknown!",
          static_cast<DWORD>(handle));
    return E_POINTER;
  }
  Trace(kTraceInfo, 1, "CClient::Disconnect from local Harbek(Handle:%08X)",
        static_cast<DWORD>(handle));
  SendDisconnect();
  return S_OK;
}

HRESULT CClient::Send(ULONG64 handle, void* data, DWORD length) {
  auto record = Find(handle);
  if (record == nullptr) return E_POINTER;
  // The free function comes from the record, so an unknown handle returns above with the data
  // still the caller's.
  zyl::pal::PalSendBuffer buffer(data, record->free_fn);
  const HRESULT hr = CShMemBase::Send(data, length);
  // Success means written to the ring or queued, not yet read by the listener.
  if (SUCCEEDED(hr)) record->traffic.CountSent(length);
  return hr;
}

HRESULT CClient::GetConnectionInfo(ULONG64 handle, DWORD code, VARIANT* value) {
  if (Find(handle) == nullptr || value == nullptr) return PAL_E_INVALID_ARG;
  return zyl::pal::AnswerInformation(
      code, {{PAL_INFO_SERVER_NAME, u"LOCALHOST"}, {PAL_INFO_PORT, u"0"}}, value);
}

void CClient::OnConnected(DWORD connection) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!pending_) return;
  connections_[connection] = std::make_shared<CServerInfo>(
      connection, pending_values_.callback, pending_values_.alloc, pending_values_.free_fn,
      pending_values_.context);
}

void CClient::OnDisconnected(DWORD connection) {
  std::shared_ptr<CServerInfo> record;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    record = found->second;
    connections_.erase(found);
  }
  Trace(kTraceWarning, 1,
        "CServerInfo::NotifyRundown - local shared mem connection (Id:%d) was disconnected",
        static_cast<int>(connection));
  try {
    // The record has left the map, so a second report of the same end stops at the lookup. An
    // exception must not escape into the channel's thread, where it would end the process.
    record->callback(connection, PAL_RUNDOWN, nullptr, 0, record->context);
  } catch (...) {
    Trace(kTraceError, 1, "CServerInfo::NotifyRundown - callback throws exception");
  }
}

void CClient::OnData(const void* data, DWORD length, DWORD connection) {
  auto record = Find(connection);
  if (record == nullptr) return;
  record->traffic.CountReceived(length);
  try {
    // The bytes lie in a buffer that the channel reuses for later messages, so the callback must
    // copy what it wants to keep.
    record->callback(connection, PAL_DATA, const_cast<void*>(data), length, record->context);
  } catch (...) {
    Trace(kTraceError, 4, "CClient::OnData: Callback throws exception");
  }
}

std::u16string CClient::StatusText() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string text = zyl::platform::FormatA(
      "Sending on shared memory\r\n# Outgoing connections: %d \r\n",
      static_cast<int>(connections_.size()));
  for (const auto& entry : connections_) text += entry.second->traffic.StatusBlock();
  return zyl::platform::Utf8ToUtf16Lossy(text);
}

}  // namespace gorlin
