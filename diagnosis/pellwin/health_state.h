// AHC::CHealthState: what the application reports about its health and what
// the redundancy control told it, shared by the CApplicationHealthCheck
// object, its health-check thread and the notification sink.
//
// Shared ownership (std::shared_ptr): the sink lives as long as the
// redundancy control holds it and a stopped thread may still be ending after
// its object is gone, so neither may point at the object itself.
//
// Threads: the application's threads set the state; the health-check
// thread's check timer reads and sets it; the redundancy control's COM
// threads read it through the sink. The lock guards the error text, the
// reported flag and the check period; the application state, the server
// state and the crash flag are atomics so that the sink and the getters read
// them without the lock, and the crash flag can be set from a signal
// handler.
#pragma once

#include <atomic>
#include <string>

#include "common/critical_section.h"
#include "platform/base/types.h"

namespace AHC {

inline constexpr DWORD kNoCheckPeriod = 0xFFFFFFFFu;
inline constexpr size_t kMaxErrorText = 255;
inline constexpr const char* kCrashText = "Global exception handler called";

class CHealthState {
 public:
  explicit CHealthState(DWORD check_period) : m_checkPeriod(check_period) {}
  CHealthState(const CHealthState&) = delete;
  CHealthState& operator=(const CHealthState&) = delete;

  // Stores the state and (its first 255 characters of) the text, or no text.
  void SetApplicationState(int state, const char* text);
  int GetApplicationState() const { return m_appState.load(); }
  // The reported flag; cleared by reading it.
  bool TakeReportedFlag();

  // The state and error text as the sink answers them, read together.
  // A crash wins over whatever the application set.
  int ReadForHealthCheck(std::string* text) const;

  // Called from the unhandled-exception filter: no lock, no allocation.
  void MarkCrashed() {
    m_crashed.store(true);
    m_appState.store(2);
  }

  void SetServerState(int state) { m_serverState.store(state); }
  int GetServerState() const { return m_serverState.load(); }

  DWORD GetCheckPeriod() const;
  void SetCheckPeriod(DWORD period);

  // The stored text (owned here, valid while the state lives; changes with
  // the next SetApplicationState).
  const char* ErrorText() const { return m_crashed.load() ? kCrashText : m_errorText; }

  void Lock() const { m_lock.Enter(); }
  void Unlock() const { m_lock.Leave(); }

 private:
  zyl::CCriticalSection m_lock;
  std::atomic<int> m_appState{1};
  std::atomic<int> m_serverState{0};
  std::atomic<bool> m_crashed{false};
  DWORD m_checkPeriod;                    // guarded by m_lock
  bool m_reported = false;                // guarded by m_lock
  char m_errorText[kMaxErrorText + 1]{};  // guarded by m_lock
};

}  // namespace AHC
