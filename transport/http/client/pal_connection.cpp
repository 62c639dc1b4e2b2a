/*
 * Runs one HTTP session from opening to rundown. Execute starts a first receive and sleeps on the
 * connect event until OnDataReady, fed by the receives, has stored the session or given up. After
 * that OnDataReady passes server data on through Data, while Send and Shutdown push operations to
 * the queue made in the constructor. The receive map and the closing flag change under the receive
 * lock, and threads are stopped only after it is let go.
 */
#include "transport/http/client/pal_connection.h"

#include <string>

#include "transport/http/client/conn_pool.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/client/haskel_settings.h"
#include "transport/http/client/watchdog.h"

CPALConnection::CPALConnection(ULONG64 handle, const std::u16string& server_name, PalClientCallback callback,
                               PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context, CPALConnPool* pool)
    : CHttpConnection(server_name),
      context_(context),
      connect_timeout_(haskel::ReadTimeoutMs(u"ConnectTimeout")),
      pool_(pool),
      callback_(callback),
      free_(free_fn),
      alloc_(alloc),
      handle_(handle) {
  if (haskel::TraceEnabled(haskel::kInfo, 2))
    haskel::Trace(haskel::kInfo, 2, "CPALConnection::CPALConnection: %s", CHttpUrl::TraceText(server_name).c_str());
  queue_ = new CPALOperationQueue(this);
  // The queue starts with count 0 and needs one owner. Without a watchdog the connection takes
  // that reference itself, and Close gives it back by the same test.
  if (CWatchDog* watchdog = CWatchDog::ProcessWide())
    watchdog->Add(queue_);
  else
    queue_->AddRef();
}

CPALConnection::~CPALConnection() {
  Rundown();
  Close();
  haskel::Trace(haskel::kInfo, 2, "CPALConnection::~CPALConnection");
}

DWORD CPALConnection::Execute() {
  CHttpConnection::Execute();
  // Reset comes before the receive starts, as its answer may arrive at once and a later reset
  // would wipe out the signal. PAL_Connect can also call Execute twice on one connection.
  connect_event_.Reset();
  if (AddReceive(new CDataReceive(this, false)) != 0) connect_event_.Wait(connect_timeout_);
  const DWORD result = GetConnectResult();
  // With result 0 the length of the session text decides, so an empty text means that no session
  // was opened.
  return result != 0 ? result : static_cast<DWORD>(GetSessionText().size());
}

void CPALConnection::Close() {
  CloseConnections();
  if (queue_ != nullptr) {
    // The queue's thread has to end before the reference is dropped, since that can destroy the
    // queue.
    queue_->StopAndWait();
    if (CWatchDog* watchdog = CWatchDog::ProcessWide())
      watchdog->Remove(queue_);
    else
      queue_->Release();
    // A second Close skips this block, and a later Send or Shutdown finds no queue.
    queue_ = nullptr;
  }
  RemoveAllReceives();
}

void CPALConnection::Shutdown() {
  CPALObjRef<CPALDataSendSync> operation(new CPALDataSendSync(this, HttpPdu::kShutdown));
  // The local reference keeps the event alive until WaitSent returns. A refused operation is not
  // waited for, as nothing would send it.
  if (queue_ != nullptr && queue_->Push(operation.Get())) operation->WaitSent();
}

bool CPALConnection::Send(void* data, DWORD length, bool* complete) {
  CPALObjRef<CPALDataSend> operation(new CPALDataSend(this, HttpPdu::kClientData, data, length));
  *complete = operation->Complete();
  // True here means only that the queue did not refuse: PAL_Send then reports the lost message and
  // keeps the connection.
  if (!*complete) return true;
  return queue_ != nullptr && queue_->Push(operation.Get());
}

DWORD CPALConnection::AddReceive(CDataReceive* request) {
  CPALObjRef<CDataReceive> hold(request);
  if (request->StartAndWait() == 0) return 0;  // released when its thread has ended
  DWORD key;
  {
    UbxLock lock(receive_lock_);
    // Tested under the lock in which RemoveAllReceives sets the flag and empties the map, so no
    // receive can slip in afterwards.
    if (!closing_) {
      // Key 0 is the failure answer. When the counter wraps from 0xFFFFFFFF to 0 it is skipped, as
      // are keys still in use.
      do {
        key = ++next_key_;
      } while (key == 0 || receives_.count(key) != 0);
      request->SetKey(key);
      receives_[key] = hold;
      if (CWatchDog* watchdog = CWatchDog::ProcessWide()) watchdog->Add(request);
      return key;
    }
  }
  // The connection is being torn down: the new receive goes at once.
  request->StopAndWait();
  return 0;
}

DWORD CPALConnection::RemoveReceive(DWORD key) {
  CPALObjRef<CDataReceive> request;
  DWORD left;
  {
    UbxLock lock(receive_lock_);
    auto it = receives_.find(key);
    if (it != receives_.end()) {
      request = std::move(it->second);
      receives_.erase(it);
    }
    // An unknown key removes nothing and still gets the current count.
    left = static_cast<DWORD>(receives_.size());
  }
  if (request) {
    request->StopAndWait();
    if (CWatchDog* watchdog = CWatchDog::ProcessWide()) watchdog->Remove(request.Get());
  }
  return left;
}

void CPALConnection::RemoveAllReceives() {
  std::map<DWORD, CPALObjRef<CDataReceive>> all;
  {
    UbxLock lock(receive_lock_);
    closing_ = true;
    // The receives are stopped from this private map, because a receive's thread may itself need
    // the lock in AddReceive.
    all.swap(receives_);
  }
  for (auto& [key, request] : all) {
    request->StopAndWait();
    if (CWatchDog* watchdog = CWatchDog::ProcessWide()) watchdog->Remove(request.Get());
  }
}

void CPALConnection::Rundown() {
  if (GetConnectResult() == 0 && GetSessionText().empty()) return;
  try {
    callback_(handle_, PAL_RUNDOWN, nullptr, 0, context_);
  } catch (...) {
    haskel::Trace(haskel::kError, 1, "CPALConnection::Rundown: Invalid callback");
  }
}

HRESULT CPALConnection::Data(const BYTE* data, DWORD length) {
  try {
    return callback_(handle_, PAL_DATA, const_cast<BYTE*>(data), length, context_);
  } catch (...) {
    haskel::Trace(haskel::kError, 1, "CPALConnection::Data: Invalid callback");
    return E_FAIL;
  }
}

bool CPALConnection::OnDataReady(CParameterStream& stream) {
  bool go_on = true;
  const int32_t code = stream.GetCode();
  switch (code) {
    case HttpPdu::kServerData: {
      BYTE* body = stream.GetBody();
      if (body != nullptr) {
        // A failing callback makes the lambda return false, but go_on stays true and the receive
        // is kept.
        HttpPdu::WalkEntries(body, stream.GetBodyLength(), stream.GetMessageCount(),
                             [this](const BYTE* data, DWORD length) { return SUCCEEDED(Data(data, length)); });
        stream.ReleaseBody();
      }
      break;
    }
    case HttpPdu::kIdle:
      break;
    case HttpPdu::kSessionOpen: {
      const int32_t result = stream.GetResult();
      std::string text;
      if (result != 0) {
        // The id sits behind its entry's 4-byte length, hence body + 4. A shorter body leaves the
        // text empty.
        text = std::to_string(result);
      } else if (stream.GetBodyLength() >= 4 + HttpPdu::kSessionIdSize) {
        const BYTE* body = stream.GetBody();
        if (body != nullptr) {
          text = HttpPdu::SessionText(body + 4);
          stream.ReleaseBody();
        }
      }
      // Stored before the event is set, because Execute reads both values as soon as it wakes.
      SetSession(static_cast<DWORD>(result), text);
      connect_event_.Set();
      break;
    }
    case HttpPdu::kOpenReceive:
      go_on = AddReceive(new CDataReceive(this, true)) != 0;
      break;
    case HttpPdu::kShutdown:
      haskel::Trace(haskel::kInfo, 2, "OnDataReady: shutdown from server");
      go_on = false;
      break;
    case HttpPdu::kServerDown:
      haskel::Trace(haskel::kInfo, 2, "OnDataReady: server not active");
      go_on = false;
      break;
    default:
      haskel::Trace(haskel::kError, 2, "OnDataReady: invalid parameter id (%d)", code);
      go_on = false;
      break;
  }
  // Wakes Execute early, so a refused opening does not last until the connect timeout.
  if (!go_on) connect_event_.Set();
  return go_on;
}
