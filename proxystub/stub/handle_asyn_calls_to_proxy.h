// CHandleAsynCallsToProxy: the queue of one client's one-way telegrams from
// the stub towards the client (calls of call mode 1 and Release telegrams of
// works whose interface has call modes). One worker thread sends them one
// at a time, in push order.
//
// Ownership: reference counted (starts at 1); made when the client connects
// and released when it goes or the stub shuts down. Each queued request
// holds one reference until it was sent; requests still queued at
// destruction are released without being sent.
// Threads: AddRequest from any thread; the worker waits for the queue's
// event or the stop event. Destruction stops the worker and waits for it
// (a send in progress ends: sends do not wait for the client).
#pragma once

#include <cstdint>

#include "platform/base/types.h"
#include "proxystub/core/ferrox_types.h"
#include "common/base/work_queue.h"

namespace zyl::ferrox {

class CGenericSyncEvent;
class CStubRequest;

class CHandleAsynCallsToProxy : public RefCounted {
 public:
  explicit CHandleAsynCallsToProxy(uint16_t client);

  // Queues the request (one reference); traces when no worker runs (the
  // request then stays queued, unsent).
  void AddRequest(CStubRequest* request);
  bool running() const { return thread_id_ != 0; }
  size_t size() { return queue_.GetCount(); }

 protected:
  ~CHandleAsynCallsToProxy() override;

 private:
  static unsigned Worker(void* self);

  CWorkQueue<CStubRequest, ReleaseReference> queue_;
  CGenericSyncEvent* started_ = nullptr;
  CGenericSyncEvent* stop_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  uint16_t client_;
};

}  // namespace zyl::ferrox
