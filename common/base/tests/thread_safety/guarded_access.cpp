// Compiled (not linked) by clang with -Wthread-safety as an error: every
// guarded member is touched with its lock held, so this must compile. The
// same file with ZYL_BREAK_LOCK_RULE defined touches one without it and
// must fail: the annotations are in force, not empty.
#include "common/base/checked_mutex.h"
#include "common/base/ubx_critical_section.h"

class Counters {
 public:
  void Add() {
    {
      UbxLock hold(lock_);
      ++sent_;
    }
    CCheckedMutexLock hold(mutex_);
    ++received_;
  }
  int Sent() {
    UbxLock hold(lock_);
    return sent_;
  }
  int Received() {
#ifdef ZYL_BREAK_LOCK_RULE
    return received_;
#else
    CCheckedMutexLock hold(mutex_);
    return received_;
#endif
  }

 private:
  CUbxCriticalSection lock_;
  int sent_ ZYL_GUARDED_BY(lock_) = 0;
  CCheckedMutex mutex_;
  int received_ ZYL_GUARDED_BY(mutex_) = 0;
};

int Use(Counters& counters) {
  counters.Add();
  return counters.Sent() + counters.Received();
}
