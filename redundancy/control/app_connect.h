// The application connections of the redundancy control: CRedundancyConnect
// keeps the connected applications, CFire is one application's connection
// with its notify and watchdog threads.
//
// An application connects through IRedundancyConnect with its callback
// (ITandrel2 or ITandrel3). Its notify thread makes every call into it: the
// state notifications that the broadcast posts (DoFire) and, every
// "HealthCheckInterval" ms, the health check. Each call is supervised by a
// one-shot timer of "HealthCheckTimeout" ms that the watchdog thread
// serves; a failed call, a failed health check, a call that does not return
// in time or a suspension of more than the suspend limit is an application
// failure: the server leaves the master role (standby first with "Graceful"
// or RC_STANDBY_ONERROR, else fault) and the application is disconnected.
// With RC_DONTCARE nothing is supervised and a failure changes no state; the
// application is still disconnected. "DisableHealthcheck" 1 turns every
// reaction into a trace line.
//
// The connected applications make up the application string that the RPC
// handler sends to the redundancy state clients.
//
// Ownership: one CRedundancyConnect per process (Applications()); it holds
// each CFire by a shared reference, and so does each of the CFire's threads:
// a thread stuck in a call into its application outlives its Shutdown,
// which never waits longer than max(2 x "HealthCheckTimeout", 60000) ms per
// thread, and the object goes with the last of them.
//
// Threads: COM threads (connect, disconnect, suspend), the main thread
// (DoFire, DisconnectingAll), one notify and one watchdog thread per
// application. The list lock is never held while an application is called
// or a CFire is shut down; a CFire's lock guards its pending call, flags and
// timers and is never held during a call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/kernel/message_queue.h"
#include "tandrel.h"

namespace zyl::redundancy {

class CServiceModule;
class CRedundancyConnect;

constexpr UINT WM_FIRE = 0x800B;
constexpr UINT WM_HEALTHCHECK = 0x800C;

// Pending call kinds.
enum PendingCall : DWORD {
  kNoCall = 0,
  kC2StateNotification = 1,
  kC3QuerySetState = 2,
  kC3PrepareState = 3,
  kC3SetState = 4,
  kC2HealthCheck = 5,
  kC3HealthCheck = 6,
};
const char* PendingCallName(DWORD kind);

// "DisableHealthcheck" under HKLM "SOFTWARE\Halvorn\ZYL\Redundancy" is 1.
bool HealthCheckDisabled();

class CFire : public std::enable_shared_from_this<CFire> {
 public:
  // Registers the sink (exactly one of the two) in the global interface
  // table; E_HANDLE when that fails.
  static HRESULT Create(CRedundancyConnect* owner, ITandrel2* sink2, ITandrel3* sink3, DWORD flags,
                        const std::u16string& name, std::shared_ptr<CFire>* out);
  ~CFire();
  CFire(const CFire&) = delete;
  CFire& operator=(const CFire&) = delete;

  // Starts both threads and waits (bounded) until the notify thread's queue
  // exists. E_HANDLE when a thread could not start or never got ready.
  HRESULT Start(DWORD period_ms, DWORD suspend_limit);
  // Ends both threads, each waited for at most the limit; a thread that
  // does not end in time is left with its own reference. Once.
  void Shutdown();

  DWORD cookie() const { return cookie_.load(); }
  const std::u16string& name() const { return name_; }
  DWORD flags() const { return flags_; }
  bool is3() const { return sink3_cookie_ != 0; }
  void SetDisconnecting();
  // Posts a state notification (lParam: 0 for ITandrel2, 2..4 for ITandrel3).
  void PostFire(int state, LPARAM method);
  // Suspend (true) or resume; false when the lock is busy.
  bool TrySuspend(bool suspend);
  DWORD period() const { return period_ms_; }
  DWORD suspend_limit() const { return suspend_limit_; }

 private:
  CFire(CRedundancyConnect* owner, DWORD flags, const std::u16string& name);
  static DWORD NotifyMain(LPVOID handover);
  static DWORD WatchdogMain(LPVOID handover);
  void NotifyThread();
  void WatchdogThread();
  HRESULT ControlledCall(DWORD kind, int state, VARIANT* reserved);
  HRESULT CallOnce(DWORD kind, int state, VARIANT* reserved);
  void Arm(DWORD kind);
  void Disarm();
  bool Closing() const { return disconnecting_ || shut_down_; }
  void Failover(const char16_t* reason);
  std::string NameText() const;

  CRedundancyConnect* const owner_;
  const DWORD flags_;
  const std::u16string name_;
  std::mutex lock_;
  DWORD sink2_cookie_ = 0;
  DWORD sink3_cookie_ = 0;
  ITandrel2* sink2_ = nullptr;  // on the notify thread only
  ITandrel3* sink3_ = nullptr;
  HANDLE notify_thread_ = nullptr;
  std::atomic<DWORD> cookie_{0};
  HANDLE ready_ = nullptr;
  bool suspended_ = false;
  DWORD suspended_cycles_ = 0;
  DWORD period_ms_ = 5000;
  DWORD suspend_limit_ = 36;
  DWORD pending_ = kNoCall;
  HANDLE watchdog_thread_ = nullptr;
  DWORD watchdog_id_ = 0;
  HANDLE supervision_timer_ = nullptr;
  HANDLE health_timer_ = nullptr;
  bool health_checks_ended_ = false;
  HANDLE stop_ = nullptr;
  bool shut_down_ = false;
  bool disconnecting_ = false;
  std::once_flag shutdown_once_;
};

class CRedundancyConnect {
 public:
  CRedundancyConnect() = default;
  CRedundancyConnect(const CRedundancyConnect&) = delete;
  CRedundancyConnect& operator=(const CRedundancyConnect&) = delete;

  HRESULT Connect(ITandrel2* sink2, ITandrel3* sink3, LONG* cookie, BSTR name, VARIANT* options);
  HRESULT Disconnect(LONG cookie);
  HRESULT SuspendHealthCheck(LONG cookie, bool suspend);
  void DoFire(int state);
  void DisconnectingAll();
  // The application string (rebuilt when marked).
  std::u16string ApplicationString();
  void MarkRebuild() { rebuild_.store(true); }
  size_t Count();
  // Names with cookies, for the diagnosis document.
  std::vector<std::pair<DWORD, std::u16string>> Connected();

 private:
  std::shared_ptr<CFire> TakeOut(DWORD cookie);

  std::mutex lock_;  // the list lock
  std::vector<std::shared_ptr<CFire>> list_;
  std::u16string app_string_;
  std::atomic<bool> rebuild_{true};
};

// The process's application connections.
CRedundancyConnect& Applications();
// The number of advised ITandrel event sinks (the container's connection
// points), changed by Advise and Unadvise.
std::atomic<LONG>& EventSinkCount();

// The COM object of RedundancyConnect (IRedundancyConnect, ITandrelHelper).
HRESULT CreateRedundancyConnectObject(CServiceModule* module, IUnknown* outer, REFIID riid,
                                      void** ppv);

}  // namespace zyl::redundancy
