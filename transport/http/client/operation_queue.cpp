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

bool CPALDataSend::Execute() {
  if (!pdu_.StampHeaderCrc()) return false;
  const bool sent = Send(pdu_.GetHeader(false), pdu_.GetTotalLength());
  // The transfer goes here, on the queue's thread, which alone uses the send
  // channel, and not with the last reference (the shutdown's is its caller's).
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
  }
  haskel::Trace(haskel::kInfo, 2, "CPALOperationQueue::~CPALOperationQueue()");
}

void CPALOperationQueue::Start() {
  active_ = true;
  Resume();
}

bool CPALOperationQueue::Push(CPALDataSend* operation) {
  CPALObjRef<CPALDataSend> hold(operation);  // a merged operation goes with this reference
  {
    UbxLock lock(lock_);
    if (torn_down_) {
      haskel::Trace(haskel::kWarning, 2, "Push failed: Operation queue not active");
      return false;
    }
    // The tail stays queued while lock_ is held: the consumer pops under it.
    if (CPALDataSend* last = list_.PeekTail()) {
      if (last->TryMerge(*operation)) return true;
    }
    operation->AddRef();
    list_.PushQuietly(decltype(list_)::Item(operation));
    haskel::Trace(haskel::kInfo, 2048, "Operation-queue fill level: %d", static_cast<int>(list_.GetCount()));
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
      {
        UbxLock lock(lock_);
        operation = list_.Pop();
        in_flight_ = operation.get();
      }
      if (operation == nullptr) break;
      if (watchdog != nullptr) watchdog->SetBusy(this, true);
      haskel::Trace(haskel::kInfo, 2048, "Send started");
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
