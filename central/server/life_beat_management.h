// HarbekLifeBeatManagement: no installation outlives its application's
// process. The singleton registers every installation's server-stub ID
// under the application's process id (from the installing call's peer
// credentials) and unregisters it on removal; the manager keeps, per
// process, the IDs still installed, has the process watched by one of four
// process-exit watchers (at most 58 processes each), and when the process
// ends removes each of its installations through the singleton
// (RemoveServiceItrn with reason 0 and tell-life-beat 0).
//
// Ownership: owned by the singleton (owner, no reference). Threads:
// RegisterServer/UnregisterServer on COM threads, OnProcessExit on a
// watcher thread; one lock guards the slots and the map and is never held
// while the singleton is called.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/types.h"

class CProcessExitWatcher;
class CQvEPhysRPCServer;

class HarbekLifeBeatManagement {
 public:
  static constexpr int kWatcherSlots = 4;

  explicit HarbekLifeBeatManagement(CQvEPhysRPCServer* owner);
  virtual ~HarbekLifeBeatManagement();
  HarbekLifeBeatManagement(const HarbekLifeBeatManagement&) = delete;
  HarbekLifeBeatManagement& operator=(const HarbekLifeBeatManagement&) = delete;

  // S_OK when the process was newly put under watch; E_FAIL when it was
  // known already (the ID is added all the same) or cannot be watched.
  HRESULT RegisterServer(uint32_t process_id, uint16_t stub_id);
  // The watcher's result when this was the process's last ID, else E_FAIL.
  HRESULT UnregisterServer(uint32_t process_id, uint16_t stub_id);
  // The watcher callback (context = the manager).
  static HRESULT OnProcessExit(uint32_t process_id, void* context);

  // Installations recorded for a process (tests and status).
  std::vector<uint16_t> ServersOf(uint32_t process_id);
  size_t WatchedProcessCount();

 private:
  struct ProcessRecord {
    uint32_t process_id = 0;
    CProcessExitWatcher* watcher = nullptr;  // one reference
    std::vector<uint16_t> ids;               // in the order of installation
  };
  void Exited(uint32_t process_id);
  static void DeleteRecord(ProcessRecord* record);

  CQvEPhysRPCServer* owner_;
  std::mutex lock_;
  CProcessExitWatcher* watchers_[kWatcherSlots] = {};
  std::unordered_map<uint32_t, ProcessRecord*> processes_;
};
