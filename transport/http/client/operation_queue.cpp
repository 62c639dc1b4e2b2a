#include "transport/http/client/operation_queue.h"

#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "transport/http/client/conn_pool.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/client/haskel_settings.h"
#include "transport/http/client/pal_connection.h"

CPALDataSend::CPALDataSend(CPALConnection* connection, int32_t code, void* data, DWORD length)
    : CHttpRequest(connection, "POST", "ZylWebBridge/Nesbrin.dll?ID=" + connection->GetSessionText(), true) {
  pdu_.SetCode(code);
  if (data != nullptr) {
    complete_ = pdu_.AddMessage(length, data) == S_OK;
    connection->FreeBuffer(data);
  }
}

void CPALDataSend::Begin() {
  if (pdu_.StampHeaderCrc()) CHttpRequest::Begin(pdu_.GetHeader(false), pdu_.GetTotalLength());
}

bool CPALDataSend::Execute() {
  if (!pdu_.StampHeaderCrc()) return false;
  const bool sent = Send(pdu_.GetHeader(false), pdu_.GetTotalLength());
  // The send connection is free for the next POST once this returns.
  EndTransfer();
  return sent;
}

bool CPALDataSend::TryMerge(CPALDataSend& next) {
  if (pdu_.GetCode() != next.pdu_.GetCode()) return false;
  if (next.pdu_.GetTotalLength() >= HttpPdu::kFoldMaxNew) return false;
  if (pdu_.GetTotalLength() >= HttpPdu::kFoldMaxTarget) return false;
  if (next.pdu_.GetMessageCount() != 1) return false;
  const BYTE* body = next.pdu_.GetBody();
  if (body == nullptr) return false;
  const DWORD length = HttpPdu::LoadU32(body);
  const HRESULT hr = pdu_.AddMessage(length, body + 4);
  next.pdu_.ReleaseBody();
  return hr == S_OK;
}

bool CPALDataSendSync::Execute() {
  const bool sent = CPALDataSend::Execute();
  sent_.Set();
  return sent;
}

CPALOperationQueue::CPALOperationQueue(CPALConnection* connection)
    : pool_(connection->Pool()), handle_(connection->Handle()) {
  haskel::Trace(haskel::kInfo, 2, "CPALOperationQueue::CPALOperationQueue()");
  SetTimeout(haskel::ReadTimeoutMs(u"SendTimeout"));
  Start();
}

CPALOperationQueue::~CPALOperationQueue() {
  StopAndWait();
  // Operations still queued are dropped unsent.
  {
    UbxLock hold(lock_);
    torn_down_ = true;
    list_.Clear();
    if (begun_ != nullptr) begun_->Release();
    begun_ = nullptr;
  }
  haskel::Trace(haskel::kInfo, 2, "CPALOperationQueue::~CPALOperationQueue()");
}

void CPALOperationQueue::Start() {
  active_ = true;
  Resume();
}

bool CPALOperationQueue::Push(CPALDataSend* operation) {
  CPALObjRef<CPALDataSend> hold(operation);  // a merged operation goes with this reference
  bool begin_here = false;
  {
    UbxLock lock(lock_);
    if (torn_down_) {
      haskel::Trace(haskel::kWarning, 2, "Push failed: Operation queue not active");
      return false;
    }
    if (active_ && in_flight_ == nullptr && !beginning_ && begun_ == nullptr && list_.GetCount() == 0) {
      // Nothing is being sent or waits: the caller's thread writes this
      // POST itself, and the queue's thread only takes its answer. It is in
      // flight from here on (never a fold target; Stop closes it).
      beginning_ = true;
      in_flight_ = operation;
      begin_here = true;
    } else {
      // The tail stays queued while lock_ is held: the consumer pops under it.
      if (CPALDataSend* last = list_.PeekTail()) {
        if (last->TryMerge(*operation)) return true;
      }
      operation->AddRef();
      list_.PushQuietly(decltype(list_)::Item(operation));
      haskel::Trace(haskel::kInfo, 2048, "Operation-queue fill level: %d", static_cast<int>(list_.GetCount()));
    }
  }
  if (begin_here) {
    CWatchDog* watchdog = CWatchDog::ProcessWide();
    if (watchdog != nullptr) watchdog->SetBusy(this, true);
    haskel::Trace(haskel::kInfo, 2048, "Send started");
    operation->Begin();
    UbxLock lock(lock_);
    beginning_ = false;
    operation->AddRef();
    begun_ = operation;
  }
  // The queue's thread, woken, takes lock_ at once: it is free by then.
  SetEvent(list_.GetEvent());
  return true;
}

void CPALOperationQueue::Stop() {
  active_ = false;
  SetEvent(list_.GetEvent());
  UbxLock lock(lock_);
  if (in_flight_ != nullptr) in_flight_->Close();
}

void CPALOperationQueue::StopAndWait() {
  Stop();
  // The thread ends at its next look at the flag; a POST in flight was closed.
  Wait(INFINITE);
}

void CPALOperationQueue::Run() {
  CWatchDog* watchdog = CWatchDog::ProcessWide();
  while (active_) {
    // Set by every push and by Stop.
    WaitForSingleObject(list_.GetEvent(), INFINITE);
    while (active_) {
      decltype(list_)::Item operation;
      bool begun = false;
      {
        UbxLock lock(lock_);
        // A caller that is writing its POST itself hands it over when done
        // (and sets the event); everything queued waits behind it.
        if (beginning_) break;
        if (begun_ != nullptr) {
          operation = decltype(list_)::Item(begun_);  // takes its reference
          begun_ = nullptr;
          begun = true;
        } else {
          operation = list_.Pop();
        }
        in_flight_ = operation.get();
      }
      if (operation == nullptr) break;
      if (!begun) {
        if (watchdog != nullptr) watchdog->SetBusy(this, true);
        haskel::Trace(haskel::kInfo, 2048, "Send started");
      }
      const bool sent = operation->Execute();
      haskel::Trace(haskel::kInfo, 2048, "Send finished");
      if (watchdog != nullptr) watchdog->SetBusy(this, false);
      {
        UbxLock lock(lock_);
        in_flight_ = nullptr;
      }
      operation.reset();
      if (!sent) {
        if (watchdog != nullptr) watchdog->Expire(this);
        active_ = false;
      }
    }
  }
}

void CPALOperationQueue::OnTimeout() {
  haskel::Trace(haskel::kInfo, 2, "CPALOperationQueue::OnTimeout: Terminate connection");
  pool_->Remove(handle_);
}
