// CHighLoadWatchdog: a thread of time-critical priority that measures how
// long the system kept it from running. It wakes every 500 ms; when more than
// "HighLoadTimeOut" ms (4500, read once at start) passed between two wakes,
// the whole system was blocked, and the server goes to FAULT so that the
// partner takes over: system alarm 1012351 (computer name, "CheckHighLoad")
// and the driver's fault input. "EnableHighLoadWatchdog" 0 (read anew each
// time) or an attached debugger suppresses the fault; the measurement goes
// on. A tick counter that wrapped during a measurement is ignored.
//
// Threads: Start and Stop from one thread (the module's main thread); the
// host is called on the watchdog's thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "redundancy/control/module_sink.h"

namespace zyl::redundancy {

class IHighLoadHost : public IModuleSink {
 public:
  virtual std::u16string ComputerName() = 0;
  // The driver's InternalInput (4, 0, 0): FAULT.
  virtual void DriverFault() = 0;

 protected:
  ~IHighLoadHost() = default;
};

inline constexpr DWORD kAlarmHighLoad = 1012351;

class CHighLoadWatchdog {
 public:
  explicit CHighLoadWatchdog(IHighLoadHost* host);
  ~CHighLoadWatchdog();
  CHighLoadWatchdog(const CHighLoadWatchdog&) = delete;
  CHighLoadWatchdog& operator=(const CHighLoadWatchdog&) = delete;

  // Starts the thread at time-critical priority; false when it cannot be
  // started (or already runs).
  bool Start();
  // Signals the stop event and waits for the thread's end.
  void Stop();

  // One measurement: `before` and `after` are tick counts around a wait;
  // true when it was a fault (alarm raised and driver told).
  bool Check(DWORD before, DWORD after);

  // Wakes of the thread so far, and measurements above the threshold
  // (faults or not).
  DWORD Cycles() const { return cycles_.load(); }
  DWORD BlockedIntervals() const { return blocked_.load(); }

 private:
  static DWORD ThreadProc(LPVOID self);
  void Run();

  IHighLoadHost* const host_;
  DWORD timeout_ms_ = 4500;
  HANDLE stop_event_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<DWORD> cycles_{0};
  std::atomic<DWORD> blocked_{0};
};

}  // namespace zyl::redundancy
