// CorvaleLifeBeatManagement: runs down the connections of an application
// process that ends without disconnecting them (crash, kill).
//
// The connect step registers every connection (process id, ConnectID,
// Srv-ID, ClientID); an orderly Disconnect removes it again. A process enters
// the map with its first connection: the manager opens the process then
// (inside the application's own connect call, so the process runs) and keeps
// that handle, which names this very process even when its id is given to
// another process later, and asks a process-exit watcher to watch the id.
// When the watcher reports the id, the entry is run down only when its own
// handle shows that its process has ended: each registered connection is
// disconnected on the application's behalf, in registration order, as a
// rundown (not orderly) through the owner's DisconnectItrn.
//
// Robustness beyond a plain watch by id:
//   - A process that has already ended when its first connection is
//     registered is run down at once.
//   - A report about an earlier process with the same id (the entry's own
//     process still runs) is ignored and the id is watched again.
//   - A registration whose id belongs to an entry whose process has ended
//     (the id was reused before the end was reported) first runs that entry
//     down, then starts a new entry; each registration also runs down every
//     other entry whose process has ended unreported.
//   - Watchers are added as needed (one per 58 processes), without a fixed
//     limit, so no application goes unsupervised.
//
// Ownership: owned by the COM singleton; the owner pointer is not counted and
// must outlive the manager. The manager holds the one reference on each
// watcher (in its slots); watchers live until the manager is destroyed, whose
// destructor joins their threads, so no exit callback runs afterwards.
// Threads: AddConnection and RemoveConnection on COM threads, OnProcessExit
// on watcher threads. One lock guards the map and the entries; calls into
// watchers only queue commands and may be made under it; DisconnectItrn is
// called only outside it. The destructor stops the watchers (no callback
// runs afterwards); it must not run on a watcher thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/base/types.h"

class CProcessExitWatcher;

// What the manager needs of its owner (the COM singleton).
class ILifeBeatOwner {
 public:
  virtual HRESULT DisconnectItrn(uint16_t server_id, uint16_t client_id, uint16_t connect_id,
                                 BOOL send_to_server, BOOL immediate, BOOL orderly) = 0;

 protected:
  ~ILifeBeatOwner() = default;
};

class CorvaleLifeBeatManagement {
 public:
  explicit CorvaleLifeBeatManagement(ILifeBeatOwner* owner);
  virtual ~CorvaleLifeBeatManagement();
  CorvaleLifeBeatManagement(const CorvaleLifeBeatManagement&) = delete;
  CorvaleLifeBeatManagement& operator=(const CorvaleLifeBeatManagement&) = delete;

  // S_OK when supervised; S_FALSE when the process had ended and the
  // connection was run down at once; E_FAIL when no watcher could be had.
  HRESULT AddConnection(uint32_t process_id, uint16_t connect_id, uint16_t server_id,
                        uint16_t client_id);
  // S_OK when the process's last record went and its watch was ended;
  // S_FALSE when a record was removed and others remain; E_FAIL when the
  // process or the record is unknown (nothing changes then).
  HRESULT RemoveConnection(uint32_t process_id, uint16_t connect_id, uint16_t server_id,
                           uint16_t client_id);

  // Ends the watchers and drops the records: no exit callback runs once it
  // returns, no connection is supervised any more, and a later
  // RemoveConnection finds nothing (E_FAIL). Idempotent.
  void Stop();

  // The watchers' exit callback (context: the manager).
  static HRESULT OnProcessExit(uint32_t process_id, void* manager);

  // For diagnosis and tests.
  size_t ProcessCount();
  size_t ConnectionCount(uint32_t process_id);
  size_t WatcherCount();

 private:
  struct Record {
    uint16_t connect_id;
    uint16_t server_id;
    uint16_t client_id;
  };
  struct Entry {
    uint32_t process_id = 0;
    HANDLE process = nullptr;               // opened at the first registration
    CProcessExitWatcher* watcher = nullptr;  // lives in a slot until the end
    std::vector<Record> records;             // in registration order
  };

  HRESULT HandleExit(uint32_t process_id);
  // A watcher with room (the slot keeps the only reference); null when none
  // can be made or the manager is being destroyed.
  CProcessExitWatcher* AcquireWatcherLocked();
  // Takes out every entry whose process has ended (lock held).
  void TakeEndedLocked(std::vector<Entry>* ended);
  void RunDown(const Entry& entry);
  static void FreeEntry(Entry* entry);

  ILifeBeatOwner* owner_;
  std::mutex lock_;
  bool stopping_ = false;  // set by the destructor
  std::vector<CProcessExitWatcher*> watchers_;
  std::unordered_map<uint32_t, Entry> processes_;
};
