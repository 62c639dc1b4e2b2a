// HarbekLifeBeatManagement: no installation outlives its application's
// process. The singleton registers every installation's server-stub ID
// under the application's process id (from the installing call's peer
// credentials) and unregisters it on removal; the manager keeps, per
// process, the IDs still installed, has the process watched by one of four
// process-exit watchers (at most 58 processes each), and when the process
// ends removes each of its installations through the singleton
// (RemoveServiceItrn with reason 0 and tell-life-beat 0).
//
// Stop ends the supervision before the singleton's other parts go: no
// removal starts after it, a removal in progress is awaited (bounded), and
// the watcher threads are joined. Registrations after Stop are refused.
//
// Ownership: owned by the singleton (owner, no reference). Threads:
// RegisterServer/UnregisterServer on COM threads, OnProcessExit on a
// watcher thread, Stop on the thread that ends the singleton's work; one
// lock guards the slots, the map and the stop state and is never held while
// the singleton is called.
#pragma once

#include <condition_variable>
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

  static constexpr DWORD kRemovalWaitMs = 10000;

  explicit HarbekLifeBeatManagement(CQvEPhysRPCServer* owner);
  virtual ~HarbekLifeBeatManagement();
  HarbekLifeBeatManagement(const HarbekLifeBeatManagement&) = delete;
  HarbekLifeBeatManagement& operator=(const HarbekLifeBeatManagement&) = delete;

  // Ends the supervision: later process exits remove nothing, removals in
  // progress are awaited for at most `wait_ms`, then the watchers are
  // released and their threads joined. S_OK, or E_FAIL when a removal did
  // not finish in time (its watcher is then left to the process's end, as
  // its thread cannot be joined). Later calls do nothing.
  HRESULT Stop(DWORD wait_ms = kRemovalWaitMs);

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
  std::condition_variable removals_done_;  // with lock_: removals_ fell to 0
  int removals_ = 0;                       // removals in progress
  bool stopped_ = false;
  CProcessExitWatcher* watchers_[kWatcherSlots] = {};
  std::unordered_map<uint32_t, ProcessRecord*> processes_;
};
