#include "central/server/life_beat_management.h"

#include "central/common/process_exit_watcher.h"
#include "central/server/phys_rpc_server.h"
#include "platform/base/errors.h"

HarbekLifeBeatManagement::HarbekLifeBeatManagement(CQvEPhysRPCServer* owner) : owner_(owner) {}

HarbekLifeBeatManagement::~HarbekLifeBeatManagement() {
  std::unordered_map<uint32_t, ProcessRecord*> records;
  CProcessExitWatcher* watchers[kWatcherSlots] = {};
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (int i = 0; i < kWatcherSlots; ++i) {
      watchers[i] = watchers_[i];
      watchers_[i] = nullptr;
    }
    records.swap(processes_);
  }
  for (CProcessExitWatcher* watcher : watchers) {
    if (watcher != nullptr) watcher->Release();
  }
  for (auto& entry : records) DeleteRecord(entry.second);
}

void HarbekLifeBeatManagement::DeleteRecord(ProcessRecord* record) {
  if (record == nullptr) return;
  if (record->watcher != nullptr) record->watcher->Release();
  delete record;
}

HRESULT HarbekLifeBeatManagement::RegisterServer(uint32_t process_id, uint16_t stub_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = processes_.find(process_id);
  if (found != processes_.end()) {
    found->second->ids.push_back(stub_id);
    return E_FAIL;
  }
  CProcessExitWatcher* watcher = nullptr;
  for (int i = 0; i < kWatcherSlots && watcher == nullptr; ++i) {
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
  for (auto it = record->ids.begin(); it != record->ids.end(); ++it) {
    if (*it == stub_id) {
      record->ids.erase(it);
      break;
    }
  }
  if (!record->ids.empty()) return E_FAIL;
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
    auto found = processes_.find(process_id);
    if (found == processes_.end()) return;
    record = found->second;
    processes_.erase(found);
  }
  for (uint16_t id : record->ids) owner_->RemoveServiceItrn(id, 0, 0);
  DeleteRecord(record);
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
