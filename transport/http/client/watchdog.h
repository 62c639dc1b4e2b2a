// CWatchDog and CWatchDogTarget: the process-wide supervision of sends and
// receives. Every 2000 ms (one cycle) the watchdog ticks its registered
// targets; a busy target expires when its ticks, re-armed to timeout / 2000
// by SetBusy(true), have run out, and then gets OnTimeout at every cycle until
// it is re-armed, made idle or removed. An idle target never expires.
//
// Ownership: a registration holds one reference of its target. OnTimeout runs
// on the watchdog thread, outside the lock, with one more reference held, so
// a target may remove itself or end its connection from within it (and a
// blocking OnTimeout delays the other targets).
//
// Clock: the thread calls RunCycle once per 2-s wait; tests construct a
// watchdog without a thread and call RunCycle themselves as their clock.
// Lock: one lock over the set and each target's ticks and busy flag; every
// operation may come from any thread.
#pragma once

#include <set>
#include <thread>

#include "platform/base/types.h"
#include "common/base/ubx_critical_section.h"
#include "transport/http/client/pal_object.h"
#include "transport/http/client/wait_objects.h"

class CWatchDogTarget : public CPALObject {
 public:
  CWatchDogTarget() = default;
  ~CWatchDogTarget() override = default;

  virtual void OnTimeout() = 0;

  void SetTimeout(DWORD milliseconds) {
    timeout_ = milliseconds;
    ticks_left_ = milliseconds / kCycleMs;
  }
  DWORD Timeout() const { return timeout_; }
  static constexpr DWORD kCycleMs = 2000;

 private:
  friend class CWatchDog;
  void Rearm() { ticks_left_ = timeout_ / kCycleMs; }
  bool Tick() {
    if (ticks_left_ >= 1) --ticks_left_;
    return ticks_left_ == 0 && busy_;
  }

  DWORD timeout_ = 30000;
  DWORD ticks_left_ = 30000 / kCycleMs;
  bool busy_ = false;
};

class CWatchDog {
 public:
  // with_thread: start the 2-s cycle thread (the process-wide instance).
  explicit CWatchDog(bool with_thread);
  ~CWatchDog();
  CWatchDog(const CWatchDog&) = delete;
  CWatchDog& operator=(const CWatchDog&) = delete;

  // The process-wide instance, made at library load and destroyed at unload.
  static void CreateProcessWide();
  static void DestroyProcessWide();
  static CWatchDog* ProcessWide();

  void Add(CWatchDogTarget* target);
  void Remove(CWatchDogTarget* target);
  void SetBusy(CWatchDogTarget* target, bool busy);
  void Expire(CWatchDogTarget* target);
  // One cycle: tick every target, then call OnTimeout on those that expired.
  void RunCycle();
  void Stop();

 private:
  void Run();

  CPALEvent stop_;
  CUbxCriticalSection lock_;
  std::set<CWatchDogTarget*> targets_;
  volatile bool running_ = false;
  std::thread thread_;
};
