// CApplicationHealthCheck: how an application on a server of a redundant
// pair takes part in the redundancy control's decision which host is master.
//
// The application makes one object (or calls ConnectToApplicationHealthCheck).
// While connected, a health-check thread registers the application with the
// redundancy control whenever the product's runtime is active and this
// computer is a server of a redundant pair, and answers the control's
// periodic health checks from the state the application reports with
// SetApplicationState: a check fails exactly while the state is 2 (faulty),
// with the text given with that state. With a check period, the application
// must report at least once per period, else its state turns faulty
// ("internal timeout occurred").
//
// Ownership: the application owns the object; the state it reports is
// shared with the health-check thread and the notification sink, which may
// outlive it (see health_state.h, health_check_thread.h). Not copyable.
//
// Threads: every member may be called on any of the application's threads.
// The object's lock (Lock/Unlock) guards the reported state, the error text,
// the check period and the thread; it is never held while waiting for the
// thread. The last constructed object of the process is its "current"
// object, which the C exports and the unhandled-exception filter act on.
#pragma once

#include <memory>

#include "platform/base/types.h"

#define PELLWIN_API __attribute__((visibility("default")))

namespace AHC {
class CDiagnosisBinding;
class CHealthCheckThread;
class CHealthState;
}  // namespace AHC

// The application's own state.
enum QVAPPSTATEENUM {
  QVAPPSTATE_HEALTHY = 1,
  QVAPPSTATE_FAULTY = 2,
};

// The server state as the redundancy control notifies it.
enum QVSERVERSTATEENUM {
  QVSERVERSTATE_UNINITIALIZED = 0,
  QVSERVERSTATE_STANDALONE = 1,
  QVSERVERSTATE_MASTER = 2,
  QVSERVERSTATE_STANDBY = 3,
  QVSERVERSTATE_FAULT = 4,
};

class PELLWIN_API CApplicationHealthCheck {
 public:
  static constexpr DWORD kNoTimeout = 0xFFFFFFFFu;

  // State 1, server state 0, check period dwTimeout (kNoTimeout: none);
  // connects at once when AutomaticConnect is true.
  explicit CApplicationHealthCheck(bool AutomaticConnect = true, DWORD dwTimeout = kNoTimeout);
  // Disconnects when connected.
  virtual ~CApplicationHealthCheck();
  CApplicationHealthCheck(const CApplicationHealthCheck&) = delete;
  CApplicationHealthCheck& operator=(const CApplicationHealthCheck&) = delete;

  // Starts the health-check thread and returns once it runs. False when
  // already connected, or when the thread could not start or did not run
  // within the start time-out (the object then stays not connected).
  bool Connect();
  // Stops the thread and waits for it at most the stop time-out (60000 ms);
  // a thread that is still busy then is left to end on its own. Always
  // false.
  bool Disconnect();

  // Stores the state and the first 255 characters of `text` (or none).
  void SetApplicationState(QVAPPSTATEENUM state, const char* text = nullptr);
  QVAPPSTATEENUM GetApplicationState() const;
  // While connected: asks the redundancy control (on the health-check
  // thread) to make this host master (2) or standby (3). Else nothing.
  void SetServerState(QVSERVERSTATEENUM state);
  // The last state the redundancy control notified, 0 before.
  QVSERVERSTATEENUM GetServerState() const;
  // While connected: the new check period, applied at once. Else nothing.
  void SetCheckTimer(DWORD ms);
  DWORD GetTimeout() const;
  bool IsConnected() const;
  // Whether SetApplicationState was called since the last call of this.
  bool IsSetApplicationStateCalled();

 protected:
  // Runs on the health-check thread for SetServerState.
  void OnSetServerState(QVSERVERSTATEENUM state);
  void InternalSetServerState(QVSERVERSTATEENUM state);
  // 0 while not connected.
  DWORD GetCommunicationThreadId() const;
  // Whether the health-check thread holds a registration with the
  // redundancy control now.
  bool IsRegisteredWithControl() const;
  // Valid until the next SetApplicationState.
  const char* GetErrorText() const;
  void Lock();
  void Unlock();

 private:
  std::shared_ptr<AHC::CDiagnosisBinding> m_trace;
  std::shared_ptr<AHC::CHealthState> m_state;
  std::shared_ptr<AHC::CHealthCheckThread>
      m_thread;  // guarded by the lock; null while not connected
};

extern "C" {
// Creates the process's object (automatic connect, no check period) when
// there is none, else connects it when it is not connected. Whether the
// current object is connected.
PELLWIN_API bool ConnectToApplicationHealthCheck();
// Deletes the object that ConnectToApplicationHealthCheck made; an object
// the application made itself is only disconnected.
PELLWIN_API void DisconnectFromApplicationHealthCheck();
}
