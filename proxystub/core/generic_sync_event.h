// CGenericSyncEvent: a reference-counted manual-reset event (unnamed, not
// signalled at first) that many requests wait on. GetHandle adds a
// reference for the waiter, which releases it after its wait, so the handle
// stays open while anyone waits on it.
//
// Threads: any; the count is atomic.
#pragma once

#include "platform/base/types.h"
#include "proxystub/core/ferrox_types.h"

namespace zyl::ferrox {

class CGenericSyncEvent : public RefCounted {
 public:
  CGenericSyncEvent();
  void Set();
  void Reset();
  // The event handle with one reference added to this object; null when the
  // event could not be made.
  HANDLE GetHandle();

 protected:
  ~CGenericSyncEvent() override;

 private:
  HANDLE event_ = nullptr;
};

}  // namespace zyl::ferrox
