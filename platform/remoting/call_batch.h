// CallBatch: calls into other processes sent back to back, their answers
// collected afterwards, so that a thread with many calls to make waits for
// the answers together instead of for each in turn.
//
// A call made through Send that goes through a proxy of another process's
// object (remoting.h) and whose method takes [in] values only and returns
// an HRESULT is written to the owner's connection at once and Send
// returns; the callee runs it as any call. Next gives the answers, each as
// the call itself would have returned it (RPC_E_DISCONNECTED for a call
// whose connection ends first; a failure's error object is left on the
// calling thread). Calls that go one connection keep their order on the
// wire; the owner runs a connection's calls in the order read unless it
// hands them to other threads, so a caller that needs two calls run in
// order waits for the first one's answer before it sends the second. Any
// other call (an object of this process, a method with [out] values) runs
// as usual inside Send.
//
// The calls sent are written to each connection together, when Next is
// first asked for an answer (or every few tens of KiB), so that the owner
// reads them with few system calls and wakes once. At most kMaxOutstanding
// calls wait in a batch; a call past that runs as usual.
//
// Waits are those of the calls themselves: only the end of a connection
// cuts an answer that does not come short.
//
// Threads: a batch belongs to the thread that made it; all its functions
// are called there. Ownership: the batch holds what it needs of each call
// until its answer was given; its destructor waits for the answers still
// outstanding and drops them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/base/unknown.h"

namespace zyl::platform {

namespace remoting {
struct DeferredCalls;
}

class CallBatch {
 public:
  CallBatch();
  ~CallBatch();
  CallBatch(const CallBatch&) = delete;
  CallBatch& operator=(const CallBatch&) = delete;

  // Runs `call`, which makes one call through an interface pointer. True
  // when that call was sent and waits in the batch (its index: the number
  // of calls sent before it); false when it ran to its end, *hr then its
  // result (also when it could not be sent: the connection had ended).
  bool Send(const std::function<HRESULT()>& call, HRESULT* hr);
  // Calls sent whose answer Next has not given yet.
  std::size_t outstanding() const;
  static constexpr std::size_t kMaxOutstanding = 1024;
  // Waits for an answer of an outstanding call and gives it: the call's
  // index and its result. Answers are given as they come over the
  // connection waited on (that of the oldest outstanding call), in the
  // order sent when several have come. False when none is outstanding.
  bool Next(std::size_t* index, HRESULT* hr);

 private:
  std::unique_ptr<remoting::DeferredCalls> calls_;
};

}  // namespace zyl::platform
