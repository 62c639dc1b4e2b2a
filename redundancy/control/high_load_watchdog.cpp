/*
 * Detects that the whole system stood still by timing a short wait on a high-priority thread.
 * Start creates the stop event and the thread, Run measures each wait with two tick counts, and
 * Check compares the difference with the threshold and reports a fault to the host. Stop signals
 * the event, which also serves as the thread's sleep, and waits for the thread before the handles
 * are closed.
 */
#include "redundancy/control/high_load_watchdog.h"

#include <cstdio>

#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/debugger.h"
#include "platform/thread/thread.h"
#include "redundancy/control/tandrel_settings.h"

namespace zyl::redundancy {

namespace {
constexpr DWORD kWakeMs = 500;
}

CHighLoadWatchdog::CHighLoadWatchdog(IHighLoadHost* host) : host_(host) {}

CHighLoadWatchdog::~CHighLoadWatchdog() { Stop(); }

bool CHighLoadWatchdog::Start() {
  if (thread_ != nullptr) return false;
  // Manual reset and not signalled: once set, the event stays set until Stop closes it.
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event_ == nullptr) return false;
  // Created suspended so that the priority is in force before the thread takes its first
  // measurement.
  thread_ = CreateThread(nullptr, 0, &CHighLoadWatchdog::ThreadProc, this, CREATE_SUSPENDED, nullptr);
  if (thread_ == nullptr) {
    CloseHandle(stop_event_);
    stop_event_ = nullptr;
    return false;
  }
  SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
  ResumeThread(thread_);
  return true;
}

void CHighLoadWatchdog::Stop() {
  if (thread_ == nullptr) return;
  SetEvent(stop_event_);
  // The thread uses this object and the event, so both must outlive it. The wait has no bound, so
  // a host call that blocks on the watchdog's thread also blocks Stop.
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  CloseHandle(stop_event_);
  thread_ = nullptr;
  stop_event_ = nullptr;
}

DWORD CHighLoadWatchdog::ThreadProc(LPVOID self) {
  static_cast<CHighLoadWatchdog*>(self)->Run();
  return 0;
}

void CHighLoadWatchdog::Run() {
  host_->Trace(1, "RC_Mod::CheckHighLoadThread - starting ...");
  timeout_ms_ = ReadSettingDword(u"HighLoadTimeOut", 4500);
  for (;;) {
    // Taken anew for each wait, so time spent in Check and in the host's calls is not counted as
    // blocking.
    const DWORD before = GetTickCount();
    if (WaitForSingleObject(stop_event_, kWakeMs) != WAIT_TIMEOUT) break;
    Check(before, GetTickCount());
    cycles_.fetch_add(1);
  }
  host_->Trace(1, "RC_Mod::CheckHighLoadThread - done");
}

bool CHighLoadWatchdog::Check(DWORD before, DWORD after) {
  // The 500 ms of the wait itself are part of the difference. With the default threshold, 1000 to
  // 6000 gives 5000 ms and is a fault candidate, while exactly 4500 ms is not.
  if (after <= before || after - before <= timeout_ms_) return false;
  // Counted before the setting and the debugger are looked at, so suppressed blockings also show
  // in BlockedIntervals.
  blocked_.fetch_add(1);
  if (ReadSettingDword(u"EnableHighLoadWatchdog", 1) != 1 || IsDebuggerPresent()) return false;
  host_->RaiseAlarm(kAlarmHighLoad, {host_->ComputerName(), u"CheckHighLoad"});
  host_->ErrorTrace("setting state to FAULT because of long system overload");
  char line[256];
  std::snprintf(line, sizeof line,
                "RC_Mod::CheckHighLoadThread - Blocking for %g sec, threshold time (%g sec) exceeded! => setting "
                "state to FAULT",
                (after - before) / 1000.0, timeout_ms_ / 1000.0);
  host_->Trace(1, line);
  host_->DriverFault();
  return true;
}

}  // namespace zyl::redundancy
