#include "transport/http/client/data_receive.h"

#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "transport/http/client/conn_pool.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/client/haskel_settings.h"
#include "transport/http/client/pal_connection.h"
#include "transport/http/pdu/pdu_reader.h"

CDataReceive::CDataReceive(CPALConnection* connection, bool resume)
    : request_(connection, resume), connection_(connection), pool_(connection->Pool()), handle_(connection->Handle()) {
  SetTimeout(haskel::ReadTimeoutMs(u"ReceiveTimeout"));
  haskel::Trace(haskel::kInfo, 2, "CDataReceive::CDataReceive()");
}

CDataReceive::~CDataReceive() {
  StopAndWait();
  haskel::Trace(haskel::kInfo, 2, "CDataReceive::~CDataReceive()");
}

DWORD CDataReceive::StartAndWait() {
  if (!connection_->IsOpen()) return connect_result_;
  connected_.Reset();
  running_ = true;
  self_referenced_ = true;
  AddRef();  // the thread's own reference, released when its body ends
  Resume();
  // Bounded by the request's connect and transfer time-outs.
  connected_.Wait(INFINITE);
  return connect_result_;
}

void CDataReceive::Stop() {
  running_ = false;
  Resume();  // a thread never started runs to its end at once
  request_.Close();
}

void CDataReceive::StopAndWait() {
  Stop();
  if (thread_id_.load() == GetCurrentThreadId()) return;
  // The thread ends once its request is closed (a blocked read returns).
  Wait(INFINITE);
}

void CDataReceive::Run() {
  thread_id_ = GetCurrentThreadId();
  const bool self_referenced = self_referenced_;
  if (!running_) {
    connected_.Set();
  } else {
    connect_result_ = request_.Execute() ? 1 : 0;
    connected_.Set();
    if (connect_result_ != 0) ReadResponse();
  }
  if (self_referenced) Release();  // may destroy this object; nothing of it is touched afterwards
}

void CDataReceive::ReadResponse() {
  // The caller's functions themselves: the buffer may outlive the connection
  // when a callback ended it on this thread.
  const PalAllocFunction alloc = connection_->AllocFunction();
  const PalFreeFunction free_fn = connection_->FreeFunction();
  CPduReader reader([alloc](DWORD size) { return alloc(size); }, [free_fn](void* block) { free_fn(block); });
  CWatchDog* watchdog = CWatchDog::ProcessWide();
  if (!reader.Prepare()) {
    haskel::Trace(haskel::kError, 1, "CDataReceive::CollectData2CompleteBuffer: ERROR, Out of Memory");
    return;
  }
  if (watchdog != nullptr) watchdog->SetBusy(this, true);
  const CPduReader::Source source = [this](BYTE* buffer, DWORD count) { return request_.Read(buffer, count); };
  while (running_) {
    auto stream = std::make_unique<CParameterStream>();
    const CPduReader::Result result = reader.ReadPdu(source, *stream);
    if (result != CPduReader::Result::kComplete) {
      if (result == CPduReader::Result::kBadCrc || result == CPduReader::Result::kNoMemory ||
          result == CPduReader::Result::kTooLarge) {
        haskel::Trace(haskel::kError, 1, "CDataReceive::CollectData2CompleteBuffer: ERROR, %s",
                      CPduReader::ResultText(result));
      } else if (running_) {
        haskel::Trace(haskel::kInfo, 2, "CDataReceive: receive ended (%s)", CPduReader::ResultText(result));
      }
      running_ = false;
      break;
    }
    if (watchdog != nullptr) watchdog->SetBusy(this, true);
    // A connection whose last reference is going is waiting for this thread.
    if (!running_ || !connection_->TryAddRef()) break;
    const auto hold = CPALObjRef<CPALConnection>::Adopt(connection_);
    if (!connection_->OnDataReady(*stream)) {
      if (watchdog != nullptr) watchdog->Expire(this);
      running_ = false;
    }
  }
}

void CDataReceive::OnTimeout() {
  haskel::Trace(haskel::kInfo, 2, "CDataReceive::OnTimeout: Timeout reached");
  auto connection = CPALObjRef<CPALConnection>::Adopt(pool_->Find(handle_));
  if (!connection) return;
  if (connection->RemoveReceive(key_) == 0) {
    haskel::Trace(haskel::kInfo, 2, "CDataReceive::OnTimeout: Terminate connection");
    pool_->Remove(handle_);
  }
}
