// AHC::CHealthCheckThread: the thread that follows the product runtime's
// activation and keeps the application registered with the redundancy
// control while the runtime is active and this computer is a server of a
// redundant pair.
//
// The thread waits for "Global\Tandrel:Running", then runs a message loop
// with a poll timer (runtime activation, "Global\Deactivate_ApplicationHealthCheck")
// and an optional check timer (the application must report within each
// period). Requests reach it as thread messages: kConnect, kDisconnect,
// kSetServerState (wParam = state), kRestartCheckTimer.
//
// Ownership: shared (std::shared_ptr) by the CApplicationHealthCheck object
// and by the running thread itself, so that a thread that does not end in
// time (stuck in a call into the redundancy control) can be left behind
// without touching anything freed; the last owner closes the handles.
//
// Threads: Start, WaitUntilRunning, RequestStop, WaitForEnd and Post are
// called by the object's callers (any thread); everything else runs on the
// health-check thread. The object holds no lock; the health state has its
// own.
#pragma once

#include <atomic>

#include <memory>

#include "diagnosis/pellwin/diagnosis_binding.h"
#include "diagnosis/pellwin/health_check_settings.h"
#include "diagnosis/pellwin/health_state.h"
#include "platform/base/types.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/message_queue.h"
#include "tandrel.h"

namespace AHC {

// Thread messages of the health-check thread.
inline constexpr UINT kConnect = 1025;
inline constexpr UINT kDisconnect = 1026;
inline constexpr UINT kSetServerState = 1027;
inline constexpr UINT kRestartCheckTimer = 1028;

inline constexpr const WCHAR* kDeactivateEventName = u"Global\\Deactivate_ApplicationHealthCheck";
inline constexpr const WCHAR* kTandrelRunningEventName = u"Global\\Tandrel:Running";
inline constexpr const WCHAR* kComputerIsServerEventName =
    u"Global\\OSTLIN_PROJECT_COMPUTER_IS_A_SERVER";

// Asks the redundancy control to make this host master (2) or standby (3);
// any other state asks nothing. The result of the request is not used.
void RequestServerState(CDiagnosisBinding& trace, int state);

class CHealthCheckThread {
 public:
  ~CHealthCheckThread();
  CHealthCheckThread(const CHealthCheckThread&) = delete;
  CHealthCheckThread& operator=(const CHealthCheckThread&) = delete;

  // Starts the thread. E_OUTOFMEMORY, or the HRESULT of the failed
  // creation of an event or of the thread.
  static HRESULT Start(std::shared_ptr<CHealthState> state,
                       std::shared_ptr<CDiagnosisBinding> trace,
                       const HealthCheckSettings& settings,
                       std::shared_ptr<CHealthCheckThread>* out);

  // Waits at most the start time-out for the thread to run. False when it
  // ended first (it could not enter COM) or did not run in time.
  bool WaitUntilRunning();
  // Sets the stop event and posts the quit message; returns at once.
  void RequestStop();
  // Waits at most the stop time-out for the thread to end; true when it
  // ended. Never waits when called on the thread itself.
  bool WaitForEnd();
  bool Post(UINT message, WPARAM wparam, LPARAM lparam);

  DWORD ThreadId() const { return m_threadId; }
  bool IsCurrentThread() const;
  // Whether the thread holds a registration with the redundancy control
  // now (any thread may ask).
  bool Registered() const { return m_registered.load(); }

 private:
  CHealthCheckThread(std::shared_ptr<CHealthState> state, std::shared_ptr<CDiagnosisBinding> trace,
                     const HealthCheckSettings& settings);

  static DWORD ThreadMain(LPVOID parameter);
  void Run();
  HANDLE CreateOrOpenEvent(const WCHAR* name, bool initially_signalled, const char* what);
  void RunMessageLoop(HANDLE deactivate);
  void OnCheckTimer();
  void OnPollTimer(HANDLE deactivate);
  HRESULT ConnectToTandrel();
  void DisconnectFromTandrel();

  std::shared_ptr<CHealthState> m_state;
  std::shared_ptr<CDiagnosisBinding> m_trace;
  HealthCheckSettings m_settings;
  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  HANDLE m_started = nullptr;  // manual reset, set once the thread runs
  HANDLE m_stop = nullptr;     // manual reset, set by RequestStop

  // Used on the health-check thread only.
  bool m_runtimeActive = false;
  UINT_PTR m_checkTimer = 0;
  UINT_PTR m_pollTimer = 0;
  zyl::com::ComPtr<IRedundancyConnect> m_connection;  // non-null while registered
  LONG m_cookie = 0;
  std::atomic<bool> m_registered{false};
};

}  // namespace AHC
