/*
 * Runs the listening end of the channel: Start stores the caller's callback values and opens the
 * channel, and Stop tells the client, closes the channel and clears both map and values. In
 * between, the channel's threads report a connect, data or an end, and each report copies the
 * callback and context under lock_ and calls out after leaving it. ServerSend goes the other way,
 * from a caller's thread through the client's record into the channel.
 */
#include "transport/shm/listener.h"

#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "transport/common/pal_kit.h"
#include "transport/shm/shm_trace.h"

namespace gorlin {

// Ends the channel's threads while the map, the lock and the overrides they use still exist; the
// base destructor would come too late for that.
CListener::~CListener() { Close(); }

HRESULT CListener::Start(PalServerCallback callback, PalAllocFunction alloc,
                         PalFreeFunction free_fn, ULONG64 context) {
  {
    // Stored before the channel opens, because a connect already waiting in the ring can be
    // answered as soon as the receiver thread runs. On a channel that is already listening,
    // OpenAsListener returns S_OK and the new values simply replace the old ones.
    std::lock_guard<std::mutex> guard(lock_);
    callback_ = callback;
    alloc_ = alloc;
    free_fn_ = free_fn;
    context_ = context;
  }
  const HRESULT hr = OpenAsListener();
  if (FAILED(hr)) {
    Trace(kTraceError, 1, "CListener::Start - could not start local shared mem listener");
    return hr;
  }
  Trace(kTraceInfo, 1, "CListener::Start succeeded. Listening on shared mem (%s)",
        "Global\\ZYLPALSM_MEM_CLIENT_2_LISTENER");
  return S_OK;
}

HRESULT CListener::Stop() {
  Trace(kTraceInfo, 1, "CListener::Stop");
  // The connected client is told, so that it reports the end at once rather
  // than losing its next messages into a mapping that nobody reads.
  NotifyListenerStop();
  // Called from a callback, this hands the close to another thread and returns early, so a
  // notification may still run after the values below are cleared. That is why the notifications
  // test the callback for null.
  Close();
  std::lock_guard<std::mutex> guard(lock_);
  // The client has been told; its record goes with the connection.
  clients_.clear();
  callback_ = nullptr;
  alloc_ = nullptr;
  free_fn_ = nullptr;
  context_ = 0;
  return S_OK;
}

std::shared_ptr<CClientInfo> CListener::Find(DWORD connection) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = clients_.find(connection);
  return found == clients_.end() ? nullptr : found->second;
}

// An unknown client gives S_OK: the data is released and nothing is sent.
HRESULT CListener::ServerSend(DWORD client, void* data, DWORD length) {
  PalFreeFunction free_fn;
  {
    std::lock_guard<std::mutex> guard(lock_);
    free_fn = free_fn_;
  }
  // Released through the listener's free function whether the client is
  // known or not and whatever the send gave.
  zyl::pal::PalSendBuffer buffer(data, free_fn);
  HRESULT hr = S_OK;
  if (auto record = Find(client)) {
    // The channel carries the current connection only; a record left from
    // an earlier one must not send to the client connected now.
    hr = client == ConnectionNumber() ? Send(data, length) : E_FAIL;
    if (SUCCEEDED(hr)) record->traffic.CountSent(length);
  }
  return hr;
}

HRESULT CListener::GetConnectionInfo(DWORD client, DWORD code, VARIANT* value) {
  // As in ServerSend, an unknown client is answered with S_OK; value is left as it was.
  if (Find(client) == nullptr) return S_OK;
  if (value == nullptr) return PAL_E_INVALID_ARG;
  return zyl::pal::AnswerInformation(code,
                                     {{PAL_INFO_ADDRESS, u"LOCALHOST"},
                                      {PAL_INFO_PORT, u""},
                                      {PAL_INFO_COMPUTER_NAME, u"LOCALHOST"}},
                                     value);
}

void CListener::NotifyNewLocalConnection(DWORD connection) {
  auto record = std::make_shared<CClientInfo>(connection);
  PalServerCallback callback;
  ULONG64 context;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Entered before the callback runs, so the callback can already send to the new client.
    clients_[connection] = record;
    callback = callback_;
    context = context_;
  }
  Trace(kTraceInfo, 1, "CListener::NotifyNewLocalConnection: new local shared mem connection");
  if (callback == nullptr) return;
  try {
    callback(Handle(), connection, PAL_SERVER_CONNECTED, nullptr, 0, context);
    // Reached only when the callback returned normally. A caller whose connect callback threw
    // never took the client on and so hears nothing of its end either.
    record->notified = true;
  } catch (...) {
    Trace(kTraceError, 1, "CListener::NotifyNewLocalConnection: Callback throws exception");
  }
}

void CListener::NotifyDisconnectedLocalConnection(DWORD connection) {
  std::shared_ptr<CClientInfo> record;
  PalServerCallback callback;
  ULONG64 context;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = clients_.find(connection);
    if (found == clients_.end()) return;
    record = found->second;
    // Erasing first means an end reported twice reaches the callback once; the local shared
    // pointer keeps the record for the test of notified.
    clients_.erase(found);
    callback = callback_;
    context = context_;
  }
  if (!record->notified || callback == nullptr) return;
  Trace(kTraceInfo, 1,
        "CListener::NotifyDisconnectedLocalConnection: lost connection to local shared mem client");
  try {
    callback(Handle(), connection, PAL_SERVER_DISCONNECTED, nullptr, 0, context);
  } catch (...) {
    Trace(kTraceError, 1, "CListener::NotifyDisconnectedLocalConnection: Callback throws exception");
  }
}

void CListener::OnData(const void* data, DWORD length, DWORD connection) {
  PalServerCallback callback;
  ULONG64 context;
  {
    std::lock_guard<std::mutex> guard(lock_);
    callback = callback_;
    context = context_;
  }
  // Without a record only the counting is skipped; the data still goes to the callback.
  if (auto record = Find(connection)) record->traffic.CountReceived(length);
  if (callback == nullptr) return;
  try {
    callback(Handle(), connection, PAL_SERVER_DATA, const_cast<void*>(data), length, context);
  } catch (...) {
    Trace(kTraceError, 4, "CListener::OnData: Callback throws exception");
  }
}

std::u16string CListener::StatusText() {
  std::lock_guard<std::mutex> guard(lock_);
  std::string text = zyl::platform::FormatA(
      "Listening on Shared mem\r\n# Incoming connections: %d \r\n", static_cast<int>(clients_.size()));
  // Takes each record's own lock inside lock_. Code that holds a record's lock must therefore not
  // ask for lock_, or the two could deadlock.
  for (const auto& entry : clients_) text += entry.second->traffic.StatusBlock();
  return zyl::platform::Utf8ToUtf16Lossy(text);
}

}  // namespace gorlin
