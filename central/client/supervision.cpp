/*
 * Keeps a table of application processes and their connections, and disconnects on behalf of a
 * process that ends without doing so. AddConnection opens and watches a process at its first
 * connection, and RemoveConnection ends the watch with its last one. A watcher's report arrives
 * through OnProcessExit in HandleExit, which checks the process handle before it runs the entry
 * down. One lock guards the table; entries are moved out under it and run down after it is
 * released.
 */
#include "central/client/supervision.h"

#include "central/client/connect_decision.h"
#include "central/common/process_exit_watcher.h"
#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace {

constexpr DWORD kTraceLevel = 28;

// A zero time-out only polls, so this can be called under the lock. Any result other than a
// signalled handle counts as still running.
bool HasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

CorvaleLifeBeatManagement::CorvaleLifeBeatManagement(ILifeBeatOwner* owner) : owner_(owner) {}

CorvaleLifeBeatManagement::~CorvaleLifeBeatManagement() { Stop(); }

void CorvaleLifeBeatManagement::Stop() {
  // The records leave with the watchers they name, so that a removal that
  // comes meanwhile finds neither.
  std::vector<CProcessExitWatcher*> watchers;
  decltype(processes_) processes;
  {
    // The lock covers just the swap. A callback in progress may be waiting for this lock in
    // HandleExit, so joining its thread while holding it would deadlock. A second Stop finds both
    // containers empty.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    watchers.swap(watchers_);
    processes.swap(processes_);
  }
  // The slots hold the only references: each Release joins its thread after
  // a callback in progress has returned; no exit callback runs after this.
  for (CProcessExitWatcher* watcher : watchers) watcher->Release();
  for (auto& [pid, entry] : processes) FreeEntry(&entry);
}

// Entry has no destructor that closes its handle, and moving one copies the raw handle. Whoever
// takes an entry out of the map must therefore pass it here once, and the moved-from entry is just
// erased. The watcher is not released, since its slot owns the reference.
void CorvaleLifeBeatManagement::FreeEntry(Entry* entry) {
  if (entry->process) CloseHandle(entry->process);
  entry->process = nullptr;
  entry->watcher = nullptr;
}

CProcessExitWatcher* CorvaleLifeBeatManagement::AcquireWatcherLocked() {
  if (stopping_) return nullptr;
  // First fit: places given back in older watchers are used again before a new one is made. Slots
  // are not removed before Stop, so the watcher pointers in the entries stay valid while the lock
  // is held.
  for (CProcessExitWatcher* watcher : watchers_) {
    if (watcher->CanWatchMore()) return watcher;
  }
  auto* watcher = new CProcessExitWatcher(&CorvaleLifeBeatManagement::OnProcessExit);
  // A new watcher without room is of no use; it is released here and never gets a slot.
  if (!watcher->CanWatchMore()) {
    watcher->Release();
    return nullptr;
  }
  watchers_.push_back(watcher);  // the slot's reference
  corvale::Trace(corvale::kTraceInfo, kTraceLevel,
                 u"<QVE> CorvaleLifeBeatManagement::AcquireWatcher - new watcher #%u",
                 static_cast<unsigned>(watchers_.size()));
  return watcher;
}

// Moves the entries out without running them down, because the lock is held. The caller must run
// down and free each one after letting go of it.
void CorvaleLifeBeatManagement::TakeEndedLocked(std::vector<Entry>* ended) {
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (HasEnded(it->second.process)) {
      ended->push_back(std::move(it->second));
      it = processes_.erase(it);
    } else {
      ++it;
    }
  }
}

void CorvaleLifeBeatManagement::RunDown(const Entry& entry) {
  corvale::Trace(corvale::kTraceWarning, kTraceLevel,
                 u"<QVE> CorvaleLifeBeatManagement::OnProcessExit - PID:%u ended, %u connection(s) "
                 u"run down",
                 entry.process_id, static_cast<unsigned>(entry.records.size()));
  for (const Record& record : entry.records) {
    // The flags send the disconnect to the server, not as an immediate shutdown and not as an
    // orderly one.
    owner_->DisconnectItrn(record.server_id, record.client_id, record.connect_id, TRUE, FALSE,
                           FALSE);
  }
}

HRESULT CorvaleLifeBeatManagement::AddConnection(uint32_t process_id, uint16_t connect_id,
                                                 uint16_t server_id, uint16_t client_id) {
  std::vector<Entry> ended;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Entries of processes that ended unreported (their ids may be reused by
    // now, this caller's included) go first.
    TakeEndedLocked(&ended);
    auto it = processes_.find(process_id);
    if (it != processes_.end()) {
      // Equal records are not merged; RemoveConnection takes out one per call.
      it->second.records.push_back({connect_id, server_id, client_id});
    } else {
      Entry entry;
      entry.process_id = process_id;
      entry.records.push_back({connect_id, server_id, client_id});
      // Opened before the watch is requested, so that the handle can later tell this process from
      // another with the same id.
      entry.process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
      if (!entry.process) {
        // Ended before it could be watched: that is its end.
        ended.push_back(std::move(entry));
        hr = S_FALSE;
      } else if (!(entry.watcher = AcquireWatcherLocked())) {
        FreeEntry(&entry);
        hr = E_FAIL;
      } else if (FAILED(entry.watcher->WatchProcess(process_id, this))) {
        FreeEntry(&entry);
        hr = E_FAIL;
      } else {
        processes_.emplace(process_id, std::move(entry));
      }
    }
  }
  if (hr == E_FAIL) {
    corvale::Trace(corvale::kTraceError, kTraceLevel,
                   u"<QVE> CorvaleLifeBeatManagement::AddConnection - PID:%u ConnectID:%d "
                   u"(CorvaleID=0x%04X:%04X) cannot be watched",
                   process_id, connect_id, server_id, client_id);
  }
  // Runs without the lock, because DisconnectItrn leaves this class and the mutex is not
  // recursive. It also runs when this registration failed, since the ended entries have already
  // left the map.
  for (Entry& entry : ended) {
    RunDown(entry);
    FreeEntry(&entry);
  }
  return hr;
}

HRESULT CorvaleLifeBeatManagement::RemoveConnection(uint32_t process_id, uint16_t connect_id,
                                                    uint16_t server_id, uint16_t client_id) {
  Entry gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = processes_.find(process_id);
    if (it == processes_.end()) return E_FAIL;
    auto& records = it->second.records;
    size_t k = 0;
    // All three ids must match. With records (7, 5, 1) and (8, 5, 2), removing the first returns
    // S_FALSE and keeps the watch; removing the second then returns S_OK and ends it.
    while (k < records.size() && !(records[k].connect_id == connect_id &&
                                   records[k].server_id == server_id &&
                                   records[k].client_id == client_id)) {
      ++k;
    }
    if (k == records.size()) return E_FAIL;
    records.erase(records.begin() + static_cast<ptrdiff_t>(k));
    if (!records.empty()) return S_FALSE;
    gone = std::move(it->second);
    processes_.erase(it);
    // Done under the lock, because Stop could otherwise take the watcher out of its slot and
    // release it before this call.
    gone.watcher->UnwatchProcess(process_id);
  }
  FreeEntry(&gone);
  return S_OK;
}

HRESULT CorvaleLifeBeatManagement::OnProcessExit(uint32_t process_id, void* manager) {
  if (!manager) return E_FAIL;
  return static_cast<CorvaleLifeBeatManagement*>(manager)->HandleExit(process_id);
}

HRESULT CorvaleLifeBeatManagement::HandleExit(uint32_t process_id) {
  Entry entry;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A report that gets the lock after Stop has begun is dropped; Stop has taken the entries by
    // then.
    if (stopping_) return E_FAIL;
    auto it = processes_.find(process_id);
    if (it == processes_.end()) return E_FAIL;
    if (!HasEnded(it->second.process)) {
      // The report is about an earlier process of this id; the watcher has
      // let the id go, so it is watched again for the process that runs.
      if (FAILED(it->second.watcher->WatchProcess(process_id, this))) {
        // The entry's own watcher may have no room left, so another one can take over the id. The
        // entry's pointer changes only when that worked, as RemoveConnection unwatches through it.
        CProcessExitWatcher* other = AcquireWatcherLocked();
        if (other && SUCCEEDED(other->WatchProcess(process_id, this))) {
          it->second.watcher = other;
        }
      }
      return S_FALSE;
    }
    // Taking the entry out under the lock lets just one of HandleExit, RemoveConnection,
    // AddConnection and Stop have it, so its connections are not run down twice.
    entry = std::move(it->second);
    processes_.erase(it);
  }
  // The watcher gave the process's places back when it reported it.
  RunDown(entry);
  FreeEntry(&entry);
  return S_OK;
}

size_t CorvaleLifeBeatManagement::ProcessCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return processes_.size();
}

size_t CorvaleLifeBeatManagement::ConnectionCount(uint32_t process_id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = processes_.find(process_id);
  return it == processes_.end() ? 0 : it->second.records.size();
}

size_t CorvaleLifeBeatManagement::WatcherCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return watchers_.size();
}
