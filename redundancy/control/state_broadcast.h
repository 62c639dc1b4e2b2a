// CStateBroadcast: the state broadcast of the redundancy control and the
// broadcast thread that carries it out.
//
// The main loop hands every WM_BROADCAST_STATE to OnBroadcastMessage: the
// flags are collected and either broadcast at once (fault-like states 4 to
// 7, a notify delay of 0, no timer, the version flag alone) or after the
// notify delay, restarted by every further message, so that a burst gives
// one broadcast carrying all its flags. A broadcast tells the redundancy
// state clients (flags 1, 4: the state; 8: the version), the applications
// and the runtime (flag 2), sets the master event from the public state and
// raises the state-change alarm when the public state changed.
//
// The broadcast thread (RunThread) waits for the redundancy-running event,
// then serves the broadcast timer and the periodic QueryAlive timer until
// the stop event is set.
//
// Ownership: one object per redundancy run, owned by the module; it never
// owns its targets. Threads: OnBroadcastMessage on the main thread,
// RunThread on the broadcast thread; both take the broadcast lock, which
// guards the flags, the timer and each broadcast. The driver's lock is
// taken inside the targets' ReadDriverState, after the broadcast lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"

namespace zyl::redundancy {

// Broadcast flags of WM_BROADCAST_STATE.
constexpr WPARAM kBroadcastAllClients = 1;
constexpr WPARAM kBroadcastApplications = 2;
constexpr WPARAM kBroadcastChangedClients = 4;
constexpr WPARAM kBroadcastVersion = 8;

// The alarm of a state change of this server.
constexpr DWORD kStateChangeAlarm = 1012241;

// The text of a public state in the state-change alarm.
const char16_t* PublicStateText(int public_state);

// What a broadcast reaches; the module implements it, tests fake it.
class IBroadcastTargets {
 public:
  // Under the driver's lock: its internal state, its public state and its
  // committed flags; false without a driver.
  virtual bool ReadDriverState(int* rcei, int* public_state, DWORD* committed) = 0;
  // To every redundancy state client (only those that have not had it yet
  // when `only_changes`).
  virtual void SendState(int rcei, bool only_changes) = 0;
  virtual void SendVersion(DWORD version) = 0;
  // The event sinks and the connected applications.
  virtual HRESULT NotifyApplications(int public_state) = 0;
  virtual bool RuntimeBound() = 0;
  virtual HRESULT WriteRuntimeTags(int rcei) = 0;
  // "Global\Tandrel:RM_MASTER".
  virtual void SetMaster(bool master) = 0;
  virtual HRESULT RaiseAlarm(DWORD number, const std::u16string& text) = 0;
  virtual bool StandaloneByConfig() = 0;
  // The main loop has ended.
  virtual bool MainLoopEnded() = 0;
  virtual void Trace(DWORD level, const std::string& line) = 0;

 protected:
  ~IBroadcastTargets() = default;
};

class CStateBroadcast {
 public:
  CStateBroadcast(IBroadcastTargets* targets, DWORD version);
  ~CStateBroadcast();
  CStateBroadcast(const CStateBroadcast&) = delete;
  CStateBroadcast& operator=(const CStateBroadcast&) = delete;

  // WM_BROADCAST_STATE (main thread).
  void OnBroadcastMessage(WPARAM flags, bool enabled, DWORD notify_delay_ms, int default_state);
  // One broadcast: S_FALSE without pending flags, E_FAIL after the main
  // loop ended, else the result of the last notification made.
  HRESULT Broadcast();

  // The broadcast thread: waits for `running` (or `stop`), then serves the
  // timers until `stop`; `query_alive` runs every `interval_ms`.
  void RunThread(HANDLE running, HANDLE stop, DWORD interval_ms,
                 const std::function<void()>& query_alive);

  // The clean-up: pending flags are dropped, the last state forgotten.
  void ClearFlags();
  void ForgetLastState();
  int LastState();
  WPARAM PendingFlags();
  // The broadcast thread serves (its timer exists).
  bool Serving();

 private:
  void TraceF(DWORD level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  IBroadcastTargets* const targets_;
  const DWORD version_;
  std::recursive_mutex lock_;  // the broadcast lock
  WPARAM flags_ = 0;
  HANDLE timer_ = nullptr;  // exists while the broadcast thread serves
  int last_state_ = 0;
};

}  // namespace zyl::redundancy
