// CHandleAsynCallsFromStub: the ordered queue of a generic proxy for the
// one-way calls that its server makes on the client's objects (telegrams
// with the asynchronous bit). One worker thread runs them one at a time in
// the order the connection delivered them.
//
// Ownership: owned by its generic proxy; holds one reference per queued
// request. Destruction stops the worker and waits for it, except on the
// worker itself (a request it runs may drop the proxy's last reference):
// the worker then ends after that request, on state it shares with the
// handler. Items still queued are released without running.
// Threads: AddRequest from any thread (the layer's callback threads); the
// worker alone runs requests.
#pragma once

#include <memory>

#include "platform/base/types.h"

namespace zyl::ferrox {

class CProxyRequest;

class CHandleAsynCallsFromStub {
 public:
  CHandleAsynCallsFromStub();
  ~CHandleAsynCallsFromStub();
  CHandleAsynCallsFromStub(const CHandleAsynCallsFromStub&) = delete;
  CHandleAsynCallsFromStub& operator=(const CHandleAsynCallsFromStub&) = delete;

  // Takes a reference on the request and queues it (also when the worker
  // could not be started, with a trace: it then never runs).
  void AddRequest(CProxyRequest* request);
  bool running() const { return thread_ != nullptr; }

 private:
  struct State;
  static DWORD Worker(void* state);

  std::shared_ptr<State> state_;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
};

}  // namespace zyl::ferrox
