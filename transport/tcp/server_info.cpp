/*
 * Lets one thread wait for a handshake that others complete or break off, and passes data and the
 * loss of the connection to the caller's callback. HandshakeCompleted and SignalRundown each set
 * an event that WaitHandshake waits on. The stored handshake result also decides whether
 * NotifyRundown reports a loss. The object deletes itself when its last reference is released.
 */
#include "transport/tcp/server_info.h"

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/interlocked.h"
#include "transport/tcp/diagnosis_link.h"

using grendam::Trace;

CServerInfo::CServerInfo(DWORD handle_value, PalClientCallback cb, PalFreeFunction free_function,
                         ULONG64 caller_context)
    : handle(handle_value), callback(cb), free_fn(free_function), context(caller_context) {
  // Both events reset themselves: a signal set before the wait begins is kept, and one wait uses
  // it up.
  handshake_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  rundown_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CServerInfo::~CServerInfo() {
  SetEvent(rundown_event_);
  CloseHandle(handshake_event_);
  CloseHandle(rundown_event_);
}

void CServerInfo::AddRef() { InterlockedIncrement(&references_); }

void CServerInfo::Release() {
  if (InterlockedDecrement(&references_) == 0) delete this;
}

HRESULT CServerInfo::WaitHandshake(DWORD timeout_ms) {
  HANDLE handles[2] = {handshake_event_, rundown_event_};
  HRESULT result;
  // When both events are set, the lower index wins, so a handshake result takes precedence over
  // the rundown.
  const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
  if (wait == WAIT_OBJECT_0) {
    result = handshake_result_;
  } else if (wait == WAIT_OBJECT_0 + 1) {
    Trace(2, 1, "CServerInfo::WaitHandshake - RPC disconnected");
    result = RPC_E_DISCONNECTED;
  } else if (wait == WAIT_TIMEOUT) {
    Trace(2, 1, "CServerInfo::WaitHandshake - Timeout occured (%d ms)", static_cast<int>(timeout_ms));
    result = RPC_E_TIMEOUT;
  } else {
    Trace(2, 1, "CServerInfo::WaitHandshake - Unexpected wait object (%d)", static_cast<int>(wait));
    result = E_UNEXPECTED;
  }
  return result;
}

void CServerInfo::HandshakeCompleted(HRESULT result) {
  // The result must be stored before the event is set, because the woken thread reads it at once.
  handshake_result_ = result;
  SetEvent(handshake_event_);
}

void CServerInfo::SignalRundown() { SetEvent(rundown_event_); }

void CServerInfo::NotifyRundown() {
  // The result starts as S_OK, so a connection without a handshake is reported too.
  if (waiting_ || handshake_result_ != S_OK) return;
  Trace(2, 1, "CServerInfo::NotifyRundown - connection (Id:%d) to server: %s (%s:%d) was disconnected",
        static_cast<int>(handle), grendam::Utf8(server_name).c_str(), address_text.c_str(),
        static_cast<int>(port));
  if (callback != nullptr) callback(handle, PAL_RUNDOWN, nullptr, 0, context);
}

HRESULT CServerInfo::ReceivedData(void* data, DWORD length) {
  if (callback == nullptr) return E_FAIL;
  return callback(handle, PAL_DATA, data, length, context);
}
