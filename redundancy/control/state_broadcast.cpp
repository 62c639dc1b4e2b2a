/*
 * Collects broadcast flags under one recursive lock and turns them into calls on an
 * IBroadcastTargets object. OnBroadcastMessage merges a message's flags into flags_, then either
 * calls Broadcast itself or arms timer_, on which RunThread wakes and calls Broadcast from its own
 * thread. Broadcast reads the driver state, serves the collected flags and clears them. timer_ is
 * set only while RunThread serves, so without that thread messages are broadcast at once on the
 * caller's thread.
 */
#include "redundancy/control/state_broadcast.h"

#include <cstdarg>
#include <cstdio>

#include "platform/base/errors.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "platform/base/handle_table.h"

namespace zyl::redundancy {
namespace {

constexpr DWORD kBroadcastLevel = 0x100;

// In states 0, 6 and 7 Broadcast neither notifies the applications nor raises the alarm; a bound
// runtime still gets its tags.
bool Reportable(int rcei) { return rcei != 0 && rcei != 6 && rcei != 7; }

// A negative due time is relative and counts units of 100 ns: 500 ms gives -5,000,000. The cast
// comes before the product, which would overflow 32 bits from 429,497 ms on.
LARGE_INTEGER RelativeDue(DWORD ms) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  return due;
}

}  // namespace

const char16_t* PublicStateText(int public_state) {
  switch (public_state) {
    case 1:
      return u"Standalone";
    case 2:
      return u"Master";
    case 3:
      return u"Standby";
    case 4:
      return u"Fault";
    default:
      return u"<unknown or invalid>";
  }
}

CStateBroadcast::CStateBroadcast(IBroadcastTargets* targets, DWORD version)
    : targets_(targets), version_(version) {}

CStateBroadcast::~CStateBroadcast() = default;

void CStateBroadcast::TraceF(DWORD level, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  targets_->Trace(level, line);
}

void CStateBroadcast::OnBroadcastMessage(WPARAM flags, bool enabled, DWORD notify_delay_ms,
                                         int default_state) {
  int rcei = 0, public_state = 0;
  DWORD committed = 0;
  // A failed read counts as state 0 and so takes the skip below. A skipped message adds nothing to
  // flags_ and leaves a running delay alone.
  if (!targets_->ReadDriverState(&rcei, &public_state, &committed)) rcei = 0;
  if (!enabled || rcei == 0) {
    TraceF(1,
           "RC_Modn::Run - WM_BROADCAST_STATE skip broadcast, cause: RC not enabled or "
           "RCEI_UNINITIALIZED");
    return;
  }
  if (default_state != 1 && (committed & 4) == 0) {
    TraceF(1, "RC_Mod::Run - WM_BROADCAST_STATE skip broadcast, cause: no stable ICGS values");
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (timer_ != nullptr) CancelWaitableTimer(timer_);
  flags_ |= flags;
  const bool fault_like = rcei >= 4 && rcei <= 7;
  // Only this message's flags are compared with the version flag, yet Broadcast serves everything
  // collected: with 2 pending, a message with 8 sends 10 at once.
  if (fault_like || notify_delay_ms == 0 || timer_ == nullptr || flags == kBroadcastVersion) {
    Broadcast();
    return;
  }
  TraceF(kBroadcastLevel,
         "RC_Mod::Run - WM_BROADCAST_STATE - flags: %d, eRCEI state: %d - delay broadcast (%d msec)",
         static_cast<int>(flags_), rcei, static_cast<int>(notify_delay_ms));
  LARGE_INTEGER due = RelativeDue(notify_delay_ms);
  SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
}

HRESULT CStateBroadcast::Broadcast() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A timer that expired just before an immediate broadcast can still bring RunThread here; it
  // then finds the flags already cleared.
  if (flags_ == 0) {
    TraceF(kBroadcastLevel, "RC_Mod::Broadcast - m_dwBroadcastFlags=0 -> return S_FALSE");
    return S_FALSE;
  }
  if (targets_->MainLoopEnded()) {
    TraceF(kBroadcastLevel, "RC_Mod::Broadcast - m_hExitMainloop signaled -> skip");
    return E_FAIL;
  }
  int rcei = 0, public_state = 0;
  DWORD committed = 0;
  // The state is read again because it may have changed during the notify delay.
  targets_->ReadDriverState(&rcei, &public_state, &committed);
  TraceF(kBroadcastLevel, "RC_Mod::Broadcast - eRCEI:%d, flags:%d", rcei, static_cast<int>(flags_));
  HRESULT result = S_OK;
  // With both client flags set, as in 5, one send to all clients covers the narrower one.
  if (flags_ & kBroadcastAllClients) {
    targets_->SendState(rcei, false);
  } else if (flags_ & kBroadcastChangedClients) {
    targets_->SendState(rcei, true);
  }
  if (flags_ & kBroadcastVersion) targets_->SendVersion(version_);
  const bool reportable = Reportable(rcei);
  if (flags_ & kBroadcastApplications) {
    if (reportable) {
      result = targets_->NotifyApplications(public_state);
      targets_->SetMaster(public_state == 2);
    }
    if (targets_->RuntimeBound()) {
      result = targets_->WriteRuntimeTags(rcei);
      TraceF(kBroadcastLevel, "RC_Mod::Broadcast - SetDMVars: %d , hr:%X", rcei,
             static_cast<unsigned>(result));
    }
  }
  targets_->SetMaster(public_state == 2);
  // last_state_ starts at 0, so a first broadcast with public state 1 already counts as a change.
  if (public_state != last_state_ && reportable && !targets_->StandaloneByConfig())
    result = targets_->RaiseAlarm(kStateChangeAlarm, PublicStateText(public_state));
  last_state_ = public_state;
  flags_ = 0;
  return result;
}

void CStateBroadcast::RunThread(HANDLE running, HANDLE stop, DWORD interval_ms,
                                const std::function<void()>& query_alive) {
  // The running event may never come (a failed start): the stop event ends
  // the wait too.
  HANDLE start[2] = {stop, running};
  if (WaitForMultipleObjects(2, start, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
  TraceF(1, "RC_Mod::BroadcastThread - starting...");
  HANDLE broadcast_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (broadcast_timer == nullptr) {
    TraceF(1, "RC_Mod::BroadcastThread - cannot create BroadcastTimer !");
    return;
  }
  HANDLE alive_timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (alive_timer == nullptr) {
    TraceF(1, "RC_Mod::BroadcastThread - cannot create QueryAliveTimer !");
    CloseHandle(broadcast_timer);
    return;
  }
  LARGE_INTEGER due = RelativeDue(interval_ms);
  SetWaitableTimer(alive_timer, &due, static_cast<LONG>(interval_ms), nullptr, nullptr, FALSE);
  {
    // The handle is published only once both timers exist; from here on OnBroadcastMessage can
    // delay a broadcast.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    timer_ = broadcast_timer;
  }
  // The lowest signaled index wins, so stop goes before a timer that expired at the same moment.
  HANDLE waits[3] = {stop, broadcast_timer, alive_timer};
  for (;;) {
    // Without limit: the stop event ends the thread.
    DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      if (!targets_->MainLoopEnded()) {
        TraceF(kBroadcastLevel, "RC_Mod::BroadcastThread - BroadcastTimer invocation");
        Broadcast();
      } else {
        TraceF(1, "RC_Mod::BroadcastThread - BroadcastTimer m_hExitMainloop signaled -> shutting down!");
      }
    } else if (which == WAIT_OBJECT_0 + 2) {
      if (query_alive) query_alive();
    } else {
      break;
    }
  }
  {
    // timer_ is cleared under the lock before its handle is closed, so that OnBroadcastMessage
    // cannot arm a closed timer.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    timer_ = nullptr;
  }
  CancelWaitableTimer(broadcast_timer);
  CancelWaitableTimer(alive_timer);
  CloseHandle(broadcast_timer);
  CloseHandle(alive_timer);
  TraceF(1, "RC_Mod::BroadcastThread - done");
}

void CStateBroadcast::ClearFlags() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  flags_ = 0;
}

// After this the next reportable broadcast with a nonzero public state raises the alarm even if
// the state is the same as before, unless standalone is configured.
void CStateBroadcast::ForgetLastState() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  last_state_ = 0;
}

int CStateBroadcast::LastState() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return last_state_;
}

WPARAM CStateBroadcast::PendingFlags() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return flags_;
}

}  // namespace zyl::redundancy

namespace zyl::redundancy {

bool CStateBroadcast::Serving() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return timer_ != nullptr;
}

}  // namespace zyl::redundancy
