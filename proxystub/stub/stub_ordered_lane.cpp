/*
 * Runs queued requests one after the other on the shared pool: the Add that finds no drain running
 * starts one, and later Adds only push.
 */
#include "proxystub/stub/stub_ordered_lane.h"

#include "platform/apartment/com_apartment.h"
#include "proxystub/core/generic_thread_pool.h"
#include "proxystub/stub/stub_request.h"

namespace zyl::ferrox {

CStubOrderedLane::~CStubOrderedLane() {
  for (CStubRequest* request : pending_) request->Release();
}

HRESULT CStubOrderedLane::Add(CStubRequest* request) {
  request->AddRef();
  {
    std::lock_guard<std::mutex> lock(lock_);
    pending_.push_back(request);
    if (draining_) return S_OK;
    draining_ = true;
  }
  AddRef();  // the drain job's
  HRESULT hr = RunOnSharedPool(&CStubOrderedLane::Drain, this);
  if (FAILED(hr)) {
    std::deque<CStubRequest*> dropped;
    {
      std::lock_guard<std::mutex> lock(lock_);
      dropped.swap(pending_);
      draining_ = false;
    }
    for (CStubRequest* r : dropped) r->Release();
    Release();
  }
  return hr;
}

void CStubOrderedLane::Drain(void* self) {
  auto* lane = static_cast<CStubOrderedLane*>(self);
  for (;;) {
    CStubRequest* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(lane->lock_);
      if (lane->pending_.empty()) {
        // Cleared under the same lock that saw the queue empty: an Add either pushed before this
        // check and is drained, or comes after it and starts a new job.
        lane->draining_ = false;
        break;
      }
      next = lane->pending_.front();
      lane->pending_.pop_front();
    }
    HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Runs with the lock let go, so Add does not wait for a running call.
    next->Run();
    next->Release();
    if (SUCCEEDED(co)) CoUninitialize();
  }
  lane->Release();
}

}  // namespace zyl::ferrox
