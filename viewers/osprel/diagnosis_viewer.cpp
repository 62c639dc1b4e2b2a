/*
 * Runs the viewer's end of a named shared memory through which other processes deliver telegrams
 * and receive commands. Start has to succeed first, as it creates or joins the mutex, the mapping
 * and the events. ReadPass empties the ring and learns each process's thread from its process
 * telegram; SendCommand uses that table to choose between a thread message and the mailbox in the
 * memory. The named mutex guards the memory between processes, while table_lock_ guards only the
 * table inside this one. Stop gives up the viewer's place and closes the handles.
 */
#include "viewers/osprel/diagnosis_viewer.h"

#include "diagnosis/diagnosis_memory.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace zyl::osprel {

using namespace zyl::diag;

namespace {

void CloseIf(HANDLE* h) {
  if (*h != nullptr) {
    CloseHandle(*h);
    *h = nullptr;
  }
}

// A process handle becomes signalled when the process ends, so a timeout of the zero wait means it
// still runs. Opening alone proves nothing: an ended process can be opened as long as someone
// holds a handle to it. One that cannot be opened counts as not running.
bool ProcessRuns(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

}  // namespace

CDiagnosisViewer::CDiagnosisViewer() { InitializeCriticalSection(&table_lock_); }

CDiagnosisViewer::~CDiagnosisViewer() {
  Stop();
  DeleteCriticalSection(&table_lock_);
}

// The wait is bounded, so a process that keeps the mutex cannot hang the viewer. On false the
// caller must neither touch the memory nor release the mutex.
bool CDiagnosisViewer::LockMemory() {
  const DWORD r = WaitForSingleObject(mutex_, kMutexWaitMs);
  // An abandoned mutex is ours now; the header stays consistent because a
  // writer publishes a record only by moving the write offset.
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

HRESULT CDiagnosisViewer::Start(std::string* note) {
  own_pid_ = GetCurrentProcessId();
  mutex_ = CreateMutexW(nullptr, TRUE, kMemoryMutexName);
  if (mutex_ == nullptr) {
    *note = "cannot create the memory's mutex";
    return HRESULT_FROM_WIN32(GetLastError());
  }
  // The TRUE passed above gives ownership only to the creator of the mutex. If it existed already,
  // it still has to be acquired like any other time.
  if (GetLastError() == ERROR_ALREADY_EXISTS && !LockMemory()) {
    *note = "the memory's mutex is held by someone else";
    CloseIf(&mutex_);
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingSize, kMemoryName);
  // Read at once, because the mapping call below may replace the last error.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (mapping_ != nullptr) {
    // Exactly the layout: a memory of another size made by someone else is
    // refused, not read past its end.
    view_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMappingSize));
  }
  if (view_ == nullptr) {
    // Saved first, since ReleaseMutex and Stop make calls that can overwrite it. The mutex is
    // released here because Stop, finding no view, skips its own locking and would only close the
    // handle.
    const DWORD error = GetLastError();
    ReleaseMutex(mutex_);
    Stop();
    *note = "cannot map the diagnosis memory";
    return HRESULT_FROM_WIN32(error);
  }
  if (existed) {
    const DWORD other = LoadU32(view_, kOffViewerPid);
    // A recorded pid of 0, our own, or one whose process has ended is taken over; only a viewer
    // that still runs makes Start give way, and its header is left as it is.
    if (other != 0 && other != own_pid_ && ProcessRuns(other)) {
      ReleaseMutex(mutex_);
      UnmapViewOfFile(view_);
      view_ = nullptr;
      CloseIf(&mapping_);
      CloseIf(&mutex_);
      *note = "another viewer runs (process " + std::to_string(other) + ")";
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    // A valid header is kept with its offsets, so telegrams written before this viewer started are
    // still delivered by the first ReadPass.
    if (!RingHeaderValid(view_)) {
      RingResync(view_);
      *note = "the diagnosis memory's header was inconsistent and has been reset";
    }
    StoreU32(view_, kOffViewerPid, own_pid_);
  } else {
    RingInitHeader(view_, own_pid_);
  }
  ReleaseMutex(mutex_);
  // This event resets itself and wakes one waiter per signal. The three below are manual-reset, so
  // every process waiting on them can see a signal while it lasts.
  write_event_ = CreateEventW(nullptr, FALSE, FALSE, kWriteEventName);
  callback_event_ = CreateEventW(nullptr, TRUE, FALSE, kCallbackEventName);
  ready_event_ = CreateEventW(nullptr, TRUE, FALSE, kReadyEventName);
  disconnect_event_ = CreateEventW(nullptr, TRUE, FALSE, kDisconnectEventName);
  // Left set by an earlier viewer while some process still held it.
  if (disconnect_event_ != nullptr) ResetEvent(disconnect_event_);
  if (write_event_ == nullptr || callback_event_ == nullptr || ready_event_ == nullptr) {
    const DWORD error = GetLastError();
    Stop();
    *note = "cannot create the viewer's events";
    return HRESULT_FROM_WIN32(error);
  }
  return S_OK;
}

// Signals the callback event and then the ready event, each held for pulse_ms, and blocks the
// caller for twice that time. A process that does not wait on them during a pulse misses it.
void CDiagnosisViewer::Announce(DWORD pulse_ms) {
  if (callback_event_ == nullptr) return;
  SetEvent(callback_event_);
  Sleep(pulse_ms);
  ResetEvent(callback_event_);
  SetEvent(ready_event_);
  Sleep(pulse_ms);
  ResetEvent(ready_event_);
}

// Works in two steps: the records are copied out under the mutex and decoded after its release, so
// writers in other processes wait only for the copying. Returns without a report if the memory is
// not mapped or cannot be locked.
void CDiagnosisViewer::ReadPass(std::vector<Telegram>* telegrams, std::vector<std::string>* problems) {
  if (view_ == nullptr || !LockMemory()) return;
  std::vector<std::vector<BYTE>> records;
  for (;;) {
    std::vector<BYTE> record;
    const ReadStatus status = RingTake(view_, &record);
    if (status == ReadStatus::kEmpty) break;
    if (status == ReadStatus::kCorrupt) {
      // The offsets are put into the message before the resync changes them. Records taken before
      // this point are still decoded below.
      problems->push_back("inconsistent ring (write " + std::to_string(LoadU32(view_, kOffWrite)) + ", read " +
                          std::to_string(LoadU32(view_, kOffRead)) + ", wrap " +
                          std::to_string(LoadU32(view_, kOffWrapMark)) + "): unread telegrams dropped");
      RingResync(view_);
      break;
    }
    records.push_back(std::move(record));
  }
  ReleaseMutex(mutex_);
  for (const auto& record : records) {
    Telegram t;
    const DecodeStatus status = DecodeTelegram(record.data(), record.size(), &t);
    if (status != DecodeStatus::kOk) {
      // A telegram that cannot be decoded costs only itself; the loop goes on with the next
      // record.
      problems->push_back(std::string("telegram of ") + std::to_string(record.size()) +
                          " bytes refused: " + DecodeStatusText(status));
      continue;
    }
    // In a process telegram, first is the thread id; noting it here is what makes the process
    // known to SendCommand and KnownProcesses.
    if (t.kind == kKindProcess) NoteProcess(t.pid, t.first);
    telegrams->push_back(std::move(t));
  }
}

void CDiagnosisViewer::NoteProcess(DWORD pid, DWORD thread_id) {
  EnterCriticalSection(&table_lock_);
  // Overwrites an earlier entry, so when a pid is used again the thread last announced counts.
  threads_[pid] = thread_id;
  LeaveCriticalSection(&table_lock_);
}

// Returns a copy, so the caller can go through it and send commands without holding table_lock_.
std::vector<DWORD> CDiagnosisViewer::KnownProcesses() {
  std::vector<DWORD> pids;
  EnterCriticalSection(&table_lock_);
  for (const auto& entry : threads_) pids.push_back(entry.first);
  LeaveCriticalSection(&table_lock_);
  return pids;
}

// Tries a thread message first and falls back to the mailbox, whose four fields are filled under
// the mutex before the event is set. S_FALSE means that no acknowledgement came within ack_ms; as
// it is a success code, callers have to compare with S_OK and not use SUCCEEDED.
HRESULT CDiagnosisViewer::SendCommand(DWORD pid, DWORD command, DWORD module, DWORD value, DWORD ack_ms) {
  if (view_ == nullptr) return E_UNEXPECTED;
  DWORD thread_id = 0;
  EnterCriticalSection(&table_lock_);
  auto it = threads_.find(pid);
  if (it != threads_.end()) thread_id = it->second;
  LeaveCriticalSection(&table_lock_);
  // Thread messages reach only threads of this process; for any other the
  // post fails and the mailbox carries the command.
  if (thread_id != 0 && PostThreadMessageW(thread_id, command, module, value)) return S_OK;

  if (!LockMemory()) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  StoreU32(view_, kOffMailTarget, pid);
  StoreU32(view_, kOffMailModule, module);
  StoreU32(view_, kOffMailCommand, command);
  StoreU32(view_, kOffMailValue, value);
  ReleaseMutex(mutex_);
  WCHAR name[64];
  _snwprintf_s(name, 64, _TRUNCATE, kMailboxEventFormat, static_cast<int>(pid));
  // CreateEventW opens the event if the name exists and creates it otherwise, so it does not
  // matter which side comes first.
  HANDLE mailbox = CreateEventW(nullptr, FALSE, FALSE, name);
  _snwprintf_s(name, 64, _TRUNCATE, kMailboxReadyEventFormat, static_cast<int>(pid));
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, name);
  bool acknowledged = false;
  if (mailbox != nullptr && ready != nullptr) {
    // Clears an acknowledgement that arrived too late for an earlier command; left set, it would
    // end the wait below at once. The reset must therefore come before the mailbox is signalled.
    ResetEvent(ready);
    SetEvent(mailbox);
    acknowledged = WaitForSingleObject(ready, ack_ms) == WAIT_OBJECT_0;
  }
  CloseIf(&mailbox);
  CloseIf(&ready);
  if (!acknowledged && LockMemory()) {
    // Nobody took it: empty the mailbox so that no stale command waits there.
    if (LoadU32(view_, kOffMailTarget) == pid) ClearMailbox(view_);
    ReleaseMutex(mutex_);
  }
  return acknowledged ? S_OK : S_FALSE;
}

// Can run after a Start that failed halfway and more than once, because each member is tested and
// set to null when it is given up.
void CDiagnosisViewer::Stop() {
  if (view_ != nullptr && mutex_ != nullptr && LockMemory()) {
    // Has to happen while the view is still mapped, and only if the place is ours: clearing the
    // pid of another viewer would let a second one start beside it.
    if (LoadU32(view_, kOffViewerPid) == own_pid_) StoreU32(view_, kOffViewerPid, 0);
    ReleaseMutex(mutex_);
  }
  // The event is manual-reset, so it stays set for every waiter for as long as some process holds
  // it, until the next Start resets it.
  if (disconnect_event_ != nullptr) SetEvent(disconnect_event_);
  if (view_ != nullptr) {
    UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  CloseIf(&mapping_);
  CloseIf(&mutex_);
  CloseIf(&write_event_);
  CloseIf(&callback_event_);
  CloseIf(&ready_event_);
  CloseIf(&disconnect_event_);
}

}  // namespace zyl::osprel
