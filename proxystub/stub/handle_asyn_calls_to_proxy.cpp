#include "proxystub/stub/handle_asyn_calls_to_proxy.h"

#include "platform/base/handle_table.h"
#include "platform/apartment/com_apartment.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "proxystub/core/ferrox_diagnosis.h"
#include "proxystub/core/generic_sync_event.h"
#include "proxystub/stub/stub_request.h"

namespace zyl::ferrox {
namespace {

constexpr unsigned kWorkerStack = 500000;
constexpr uint16_t kBatch = 16;

// Waits for one handle of a CGenericSyncEvent (its reference is held for
// the wait). No time limit: the worker sets the event before it does
// anything that could block.
void WaitForEvent(CGenericSyncEvent* event) {
  HANDLE h = event->GetHandle();
  if (!h) return;
  WaitForSingleObject(h, INFINITE);
  event->Release();
}

}  // namespace

CHandleAsynCallsToProxy::CHandleAsynCallsToProxy(uint16_t client) : client_(client) {
  started_ = new CGenericSyncEvent();
  stop_ = new CGenericSyncEvent();
  unsigned id = 0;
  thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, kWorkerStack,
                                                    &Worker,
                                                    this, STACK_SIZE_PARAM_IS_A_RESERVATION, &id));
  if (!thread_) {
    FerroxTrace(kTraceError, 1,
                u"CHandleAsynCallsToProxy::c'tor - (ClientID:%d) create RunAsyncMethodeCallToProxyThreadProc FAILED, ErrorCode:%d",
                int(client_), int(GetLastError()));
    started_->Release();
    started_ = nullptr;
    return;
  }
  thread_id_ = id;
  WaitForEvent(started_);
  started_->Reset();
}

CHandleAsynCallsToProxy::~CHandleAsynCallsToProxy() {
  if (thread_) {
    stop_->Set();
    // The worker ends after the item it is sending (sends do not wait for
    // the client), so this wait is short.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  if (started_) started_->Release();
  stop_->Release();
  queue_.Clear();
}

void CHandleAsynCallsToProxy::AddRequest(CStubRequest* request) {
  if (!request) return;
  if (!thread_id_)
    FerroxTrace(kTraceWarning, 1,
                u"CHandleAsynCallsToProxy::AddRequest - (ConnectID:%d) RunAsyncMethodeCallToProxyThreadProc NOT running! , RequestQueue size: %d ",
                int(client_), int(queue_.GetCount()));
  request->AddRef();
  queue_.Push(decltype(queue_)::Item(request));
}

unsigned CHandleAsynCallsToProxy::Worker(void* parameter) {
  auto* self = static_cast<CHandleAsynCallsToProxy*>(parameter);
  HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HANDLE stop = self->stop_->GetHandle();
  self->started_->Set();
  HANDLE handles[2] = {stop, self->queue_.GetEvent()};
  for (;;) {
    // No time limit: only the stop event ends the worker.
    DWORD rc = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (rc != WAIT_OBJECT_0 + 1) break;
    for (;;) {
      decltype(queue_)::Item items[kBatch];
      const uint16_t taken = self->queue_.PopMany(kBatch, items);
      if (taken == 0) break;
      for (uint16_t i = 0; i < taken; ++i) {
        items[i]->MethodCallToProxy();
        items[i].reset();
      }
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
    }
  }
  self->stop_->Release();  // the reference GetHandle added
  if (SUCCEEDED(co)) CoUninitialize();
  return 0;
}

}  // namespace zyl::ferrox
