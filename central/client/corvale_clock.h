// ICorvaleClock: the periodic timers of the central communication client's
// physical connections (watchdog and reconnect). The system clock uses
// waitable timers; tests put in a clock whose timers they fire themselves, so
// that a reconnect every 4 s or an idle close after 60 s takes no real time.
//
// A timer is a waitable auto-reset handle owned by the creator, who closes it
// with CloseTimer. Threads: any thread; the clock keeps no state of its own
// beyond the timers.
#pragma once

#include "platform/base/types.h"

class ICorvaleClock {
 public:
  virtual HANDLE CreateTimer() = 0;
  // Arms the timer: first due after `due_ms`, then every `period_ms`.
  virtual void StartTimer(HANDLE timer, DWORD due_ms, DWORD period_ms) = 0;
  virtual void CancelTimer(HANDLE timer) = 0;
  virtual void CloseTimer(HANDLE timer) = 0;

 protected:
  ~ICorvaleClock() = default;
};

// The process's clock over waitable timers.
ICorvaleClock* CorvaleSystemClock();
