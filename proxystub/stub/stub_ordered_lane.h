// CStubOrderedLane: keeps one client's one-way calls in their arrival
// order. Two-way calls of a client run in parallel on the job pool; one-way
// calls (no reply, so the client cannot wait for one before sending the
// next) would overtake each other there. The lane runs them one after the
// other: at most one pool job per lane drains it.
//
// Ownership: reference counted (starts at 1); the stub holds one reference
// per connected client, a running drain job another. Each queued request
// holds one reference until it ran. Threads: Add from the layer's callback
// thread; the drain job on a pool thread.
#pragma once

#include <deque>
#include <mutex>

#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CStubRequest;

class CStubOrderedLane : public RefCounted {
 public:
  CStubOrderedLane() = default;
  // Queues the request (one reference) and starts a drain job when none
  // runs. The pool's error when no job could be started (the request is
  // then dropped from the lane).
  HRESULT Add(CStubRequest* request);

 protected:
  ~CStubOrderedLane() override;

 private:
  static void Drain(void* self);

  std::mutex lock_;
  std::deque<CStubRequest*> pending_;
  bool draining_ = false;
};

}  // namespace zyl::ferrox
