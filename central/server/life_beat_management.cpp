/*
 * Ties installations to the life of the process that made them. A registration adds the stub ID to
 * the record of its process and, for a new process, puts it under watch in the first watcher with
 * room. When a process ends, its record is taken out of the map under the lock and its
 * installations are removed with the lock released. Stop and a running removal meet through the
 * removals_ counter, so watchers are released after the last removal has finished.
 */
#include "central/server/life_beat_management.h"

#include <chrono>

#include "central/common/process_exit_watcher.h"
#include "central/server/harbek_trace.h"
#include "central/server/phys_rpc_server.h"
#include "platform/base/errors.h"

HarbekLifeBeatManagement::HarbekLifeBeatManagement(CQvEPhysRPCServer* owner) : owner_(owner) {}

HarbekLifeBeatManagement::~HarbekLifeBeatManagement() { Stop(); }

HRESULT HarbekLifeBeatManagement::Stop(DWORD wait_ms) {
  std::unordered_map<uint32_t, ProcessRecord*> records;
  CProcessExitWatcher* watchers[kWatcherSlots] = {};
  bool finished;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // The first call does the work; the destructor's call after an explicit Stop returns here.
    if (stopped_) return S_OK;
    stopped_ = true;
    // A removal in progress holds its record's watcher reference and runs
    // on that watcher's thread: it ends before the watchers are released,
    // so that the last release (which joins the thread) is made here.
    finished = removals_done_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                       [&] { return removals_ == 0; });
    for (int i = 0; i < kWatcherSlots; ++i) {
      watchers[i] = watchers_[i];
      watchers_[i] = nullptr;
    }
    records.swap(processes_);
  }
  if (!finished) {
    // A watcher thread is still inside a removal: releasing could leave its
    // last reference to that thread, which cannot join itself. The watchers
    // stay with the process's end.
    HarbekTrace(kTraceError, 1,
                u"<QVE> HarbekLifeBeatManagement: removal still running after %u ms at stop",
                static_cast<unsigned>(wait_ms));
    // The records are freed without releasing their watcher references, which keeps the watchers
    // alive.
    for (auto& entry : records) delete entry.second;
    return E_FAIL;
  }
  for (CProcessExitWatcher* watcher : watchers) {
    if (watcher != nullptr) watcher->Release();
  }
  for (auto& entry : records) DeleteRecord(entry.second);
  return S_OK;
}

void HarbekLifeBeatManagement::DeleteRecord(ProcessRecord* record) {
  if (record == nullptr) return;
  if (record->watcher != nullptr) record->watcher->Release();
  delete record;
}

HRESULT HarbekLifeBeatManagement::RegisterServer(uint32_t process_id, uint16_t stub_id) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopped_) return E_FAIL;
  auto found = processes_.find(process_id);
  if (found != processes_.end()) {
    // The ID is not checked for duplicates. E_FAIL here means that the process was under watch
    // already, not that the ID was lost.
    found->second->ids.push_back(stub_id);
    return E_FAIL;
  }
  CProcessExitWatcher* watcher = nullptr;
  for (int i = 0; i < kWatcherSlots && watcher == nullptr; ++i) {
    // Watchers are made on demand: the second slot is filled when the first watcher can take no
    // more processes, and so on up to the last slot.
    if (watchers_[i] == nullptr) watchers_[i] = new CProcessExitWatcher(&OnProcessExit);
    if (watchers_[i]->CanWatchMore()) watcher = watchers_[i];
  }
  if (watcher == nullptr) return E_FAIL;
  auto* record = new ProcessRecord;
  record->process_id = process_id;
  record->watcher = watcher;
  watcher->AddRef();
  record->ids.reserve(8);
  record->ids.push_back(stub_id);
  // Called with the lock held: if the process ends at once, Exited waits on its watcher thread
  // until the record is in the map and then finds it.
  HRESULT hr = watcher->WatchProcess(process_id, this);
  if (FAILED(hr)) {
    // Not supervised: no record, as with all watchers full.
    DeleteRecord(record);
    return E_FAIL;
  }
  processes_[process_id] = record;
  return S_OK;
}

HRESULT HarbekLifeBeatManagement::UnregisterServer(uint32_t process_id, uint16_t stub_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = processes_.find(process_id);
  if (found == processes_.end() || found->second->ids.empty()) return E_FAIL;
  ProcessRecord* record = found->second;
  // Removes one entry per call, so an ID registered twice needs two calls. While IDs remain,
  // E_FAIL tells the caller that the process stays under watch.
  for (auto it = record->ids.begin(); it != record->ids.end(); ++it) {
    if (*it == stub_id) {
      record->ids.erase(it);
      break;
    }
  }
  if (!record->ids.empty()) return E_FAIL;
  // Unwatched before the record goes, since the record holds the reference through which the
  // watcher is reached.
  HRESULT hr = record->watcher->UnwatchProcess(process_id);
  processes_.erase(found);
  DeleteRecord(record);
  return hr;
}

HRESULT HarbekLifeBeatManagement::OnProcessExit(uint32_t process_id, void* context) {
  auto* self = static_cast<HarbekLifeBeatManagement*>(context);
  if (self != nullptr && self->owner_ != nullptr) self->Exited(process_id);
  return E_FAIL;
}

void HarbekLifeBeatManagement::Exited(uint32_t process_id) {
  ProcessRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_) return;
    auto found = processes_.find(process_id);
    if (found == processes_.end()) return;
    record = found->second;
    // Out of the map before the lock is left: a removal can no longer find this record through
    // UnregisterServer, and a new registration under the same process id starts a fresh one.
    processes_.erase(found);
    ++removals_;
  }
  for (uint16_t id : record->ids) owner_->RemoveServiceItrn(id, 0, 0);
  // Drops the record's watcher reference before the counter falls. The slot still holds its own,
  // so the watcher is not destroyed on its own thread.
  DeleteRecord(record);
  {
    std::lock_guard<std::mutex> lock(lock_);
    --removals_;
    // Under the lock: Stop may delete the manager as soon as it sees 0.
    removals_done_.notify_all();
  }
}

std::vector<uint16_t> HarbekLifeBeatManagement::ServersOf(uint32_t process_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = processes_.find(process_id);
  return found == processes_.end() ? std::vector<uint16_t>() : found->second->ids;
}

size_t HarbekLifeBeatManagement::WatchedProcessCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return processes_.size();
}
