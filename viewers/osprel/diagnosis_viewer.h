// CDiagnosisViewer: the viewer's side of the diagnosis memory. It creates the
// memory, its mutex and the viewer's events, announces itself to the
// processes that trace, takes their telegrams out of the ring and sends them
// commands (as a thread message when the target can receive one, else
// through the memory's mailbox).
//
// One object per viewer process; Start refuses when another viewer runs.
// ReadPass is called by the viewer's reader thread, SendCommand and Announce
// by its command thread; the memory's mutex serialises them against each
// other and against the writers of all processes. The process table (from
// process telegrams) has its own lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "diagnosis/diagnosis_ring.h"
#include "platform/base/types.h"
#include "platform/thread/critical_section.h"

namespace zyl::osprel {

class CDiagnosisViewer {
 public:
  static constexpr DWORD kMutexWaitMs = 2000;

  CDiagnosisViewer();
  ~CDiagnosisViewer();
  CDiagnosisViewer(const CDiagnosisViewer&) = delete;
  CDiagnosisViewer& operator=(const CDiagnosisViewer&) = delete;

  // Creates the memory and the events. E_ACCESSDENIED-like failure
  // (HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) when another viewer runs;
  // *note receives a text for the user on failure or when the memory's
  // header had to be repaired.
  HRESULT Start(std::string* note);
  // Sets the callback event, waits `pulse_ms`, resets it; the same with the
  // ready event. The processes then register again.
  void Announce(DWORD pulse_ms);
  // Takes every record out of the ring. Records that cannot be decoded and a
  // header that had to be reset are reported through *problems.
  void ReadPass(std::vector<diag::Telegram>* telegrams, std::vector<std::string>* problems);
  // Sends a command to process `pid`. S_OK when the process took it (or it
  // was posted to its connection thread), S_FALSE when no acknowledgement came
  // within `ack_ms`, an error when the memory's mutex was not available.
  HRESULT SendCommand(DWORD pid, DWORD command, DWORD module, DWORD value, DWORD ack_ms);
  // Sets the disconnect event and releases everything.
  void Stop();

  // Process table, from process telegrams (ReadPass feeds it).
  void NoteProcess(DWORD pid, DWORD thread_id);
  std::vector<DWORD> KnownProcesses();
  HANDLE write_event() const { return write_event_; }

 private:
  bool LockMemory();

  BYTE* view_ = nullptr;
  HANDLE mutex_ = nullptr;
  HANDLE mapping_ = nullptr;
  HANDLE write_event_ = nullptr;
  HANDLE callback_event_ = nullptr;
  HANDLE ready_event_ = nullptr;
  HANDLE disconnect_event_ = nullptr;
  DWORD own_pid_ = 0;
  CRITICAL_SECTION table_lock_;
  std::map<DWORD, DWORD> threads_;  // pid -> connection thread id
};

}  // namespace zyl::osprel
