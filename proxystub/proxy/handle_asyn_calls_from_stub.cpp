#include "proxystub/proxy/handle_asyn_calls_from_stub.h"

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "platform/apartment/co_init.h"
#include "common/base/work_queue.h"
#include "proxystub/proxy/proxy_request.h"
#include "proxystub/core/proxy_trace.h"

namespace zyl::ferrox {
namespace {

constexpr uint16_t kBatch = 16;

}  // namespace

struct CHandleAsynCallsFromStub::State {
  CWorkQueue<CProxyRequest, ReleaseReference> queue;  // one reference each
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~State() {
    CloseHandle(stop);
    CloseHandle(started);
  }
};

CHandleAsynCallsFromStub::CHandleAsynCallsFromStub() : state_(std::make_shared<State>()) {
  auto* handed = new std::shared_ptr<State>(state_);
  thread_ = CreateThread(nullptr, 0, Worker, handed, 0, &thread_id_);
  if (!thread_) {
    delete handed;
    ProxyTrace(1, u"CHandleAsynCallsFromStub::c'tor - create RunAsyncMethodeCallFromStubThreadProc FAILED, ErrorCode:%d",
               static_cast<int>(GetLastError()));
    return;
  }
  // Bounded by the worker's first steps: it sets the event before it waits.
  WaitForSingleObject(state_->started, INFINITE);
}

CHandleAsynCallsFromStub::~CHandleAsynCallsFromStub() {
  SetEvent(state_->stop);
  if (!thread_) return;
  if (GetCurrentThreadId() != thread_id_) {
    // Not bounded: the worker ends after the one request it may be running.
    WaitForSingleObject(thread_, INFINITE);
  }
  CloseHandle(thread_);
}

void CHandleAsynCallsFromStub::AddRequest(CProxyRequest* request) {
  if (!request) return;
  if (!thread_)
    ProxyTrace(2,
               u"CHandleAsynCallsFromStub::AddRequest - RunAsyncMethodeCallFromStubThreadProc NOT running! , "
               u"RequestQueue size: %d ",
               static_cast<int>(state_->queue.GetCount()));
  request->AddRef();
  state_->queue.Push(decltype(state_->queue)::Item(request));
}

DWORD CHandleAsynCallsFromStub::Worker(void* parameter) {
  std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(parameter));
  delete static_cast<std::shared_ptr<State>*>(parameter);
  CCoInit com;
  SetEvent(state->started);
  HANDLE handles[2] = {state->stop, state->queue.GetEvent()};
  for (bool stop = false; !stop;) {
    // No time limit: only the stop event ends the worker.
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    decltype(state->queue)::Item items[kBatch];
    uint16_t taken = 0;
    while (!stop && (taken = state->queue.PopMany(kBatch, items)) != 0) {
      for (uint16_t i = 0; i < taken; ++i) {
        stop = stop || WaitForSingleObject(state->stop, 0) == WAIT_OBJECT_0;
        if (!stop) items[i]->Run();
        items[i].reset();
      }
    }
  }
  return 0;
}

}  // namespace zyl::ferrox
