// CCALLocalConnection: the part of the local shortcut that the client and
// the server access layers share. Two application processes of one
// computer meet through it without the central communication processes.
//
// The computer-wide table "Global\ZYL_LOCALSERVER_GIT" (LocalServerTable
// below) lists the services that server layers listen for, with the
// process that entered each, and queues the notify records (connect,
// disconnect, rundown) that the two layers post to each other; after
// posting, the sender sets the receiver's notify event. The table is
// guarded by the mutex "Global\ZYL_LOCALSERVER_GIT_MUTEX". The object's
// worker thread owns this process's exit mutex for its role, dispatches the
// records addressed to this process when the own notify event is set, and
// watches the exit mutexes of partner processes: when a partner ends, every
// connection record that names it receives CAL_LOCALEVENT_RUNDOWN. A
// partner that is already gone when the worker comes to watch it (or whose
// process id now names a later process: the start time taken when the
// watch was asked for differs) is reported as ended at once.
//
// Partners are kept: a partner that no connection uses any more (unwatch)
// stays in the worker's wait set, idle, so that the next connection with it
// neither opens its exit mutex nor its notify event again (a few of them:
// every wait of the worker looks at each partner in the set, so beyond 8
// idle partners the oldest leaves, and an idle partner makes room when the
// set is full). A partner in the set is marked used or idle by the thread
// that watches or unwatches it, without a turn of the worker, unless
// commands for the worker wait (they go first). The notify event
// of a partner in the wait set is opened once, at the first post to it, and
// closed when the partner leaves the set: when it ends (its exit mutex is
// signalled or abandoned), when its slot is needed for another partner, and
// at Close. While the worker holds a partner's exit mutex and event, opening
// them by name proves nothing about the partner, so the tests of its
// liveness in this process use what is held: the process's identity (pid and
// start time) for a connect, the wait set's knowledge for the purge of the
// table. A partner that ends is dropped as soon as the worker sees it, so
// the objects it made do not outlive it by more than that moment.
//
// Trust: every object of the shortcut carries the product's security
// attributes, so only accounts of the product group can open them. An entry
// whose process is still alive is never taken over by another process, and
// a client connects only to a server process that runs under its own
// account or the system account (IsTrustedPeer).
//
// Ownership: one object per process and side, created by the owning library
// with a reference count of 1 (AddRef/Release, deleted at 0); the connection
// map owns its CCALUserInfo records. Threads: application threads call the
// table and map operations; the worker thread calls DispatchNotifications
// and the rundown of ended partners; handlers run with the map lock held
// and may post records. Locks: map lock (re-entrant) before table mutex,
// never the reverse; the open lock serialises Open only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "central/access/channel/shortcut_user_info.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "common/base/work_queue.h"
#include "common/base/ubx_critical_section.h"

inline constexpr uint16_t kLocalServiceEntries = 61;
inline constexpr uint16_t kLocalNotifySlots = 61;
inline constexpr uint32_t kLocalNoProcess = 0xFFFFFFFFu;
inline constexpr uint16_t kLocalNoConnectId = 65535;
inline constexpr uint16_t kLocalUsedEvent = 65535;
// Directions of a notify record.
inline constexpr uint32_t kLocalToServer = 0;
inline constexpr uint32_t kLocalToClient = 1;
// Roles of a local connection object.
inline constexpr uint8_t kLocalRoleClient = 0;
inline constexpr uint8_t kLocalRoleServer = 1;
// Worker commands.
inline constexpr uint32_t kLocalCommandWatch = 512;
inline constexpr uint32_t kLocalCommandUnwatch = 513;
// At most this many partner processes are watched (3 fixed wait handles).
inline constexpr uint32_t kLocalMaxWatched = 60;

inline constexpr const WCHAR* kLocalServerTableName = u"Global\\ZYL_LOCALSERVER_GIT";
inline constexpr const WCHAR* kLocalServerTableMutexName = u"Global\\ZYL_LOCALSERVER_GIT_MUTEX";

#pragma pack(push, 1)
struct LocalServiceEntry {
  uint32_t ProcessId;  // kLocalNoProcess when free
  GUID ServiceId;      // all zero when free
  uint32_t Reserved;
};
struct LocalNotifyRecord {
  uint32_t Sender;
  uint32_t Receiver;
  GUID ServiceId;
  uint16_t ConnectId;
  uint16_t Event;
  uint32_t Direction;
};
struct LocalServerTable {
  uint16_t ServiceCount;  // 61
  uint16_t SlotCount;     // 61
  uint16_t InUse;         // records in use: slots 0 .. InUse-1, oldest first
  uint16_t Unused1;
  uint32_t Unused2;
  LocalServiceEntry Services[kLocalServiceEntries];
  LocalNotifyRecord Records[kLocalNotifySlots];
  uint8_t Unused3[16];
};
#pragma pack(pop)
static_assert(sizeof(LocalServiceEntry) == 24);
static_assert(sizeof(LocalNotifyRecord) == 32);
static_assert(offsetof(LocalNotifyRecord, ConnectId) == 24);
static_assert(offsetof(LocalNotifyRecord, Direction) == 28);
static_assert(offsetof(LocalServerTable, Services) == 12);
static_assert(offsetof(LocalServerTable, Records) == 1476);
static_assert(offsetof(LocalServerTable, Unused3) == 3428);
static_assert(sizeof(LocalServerTable) == 3444);

// True for an all-zero GUID.
bool IsNullServiceId(const GUID& id);

// Whether a process of this computer may be trusted as a partner of the
// shortcut: it runs under this process's own account or the system account.
bool IsTrustedPeer(uint32_t process_id);

// Names of the notify events ("Global\ZYL_LOCALSERVER_NOTIFY_S%08X" for a
// server layer, "..._C%08X" for a client layer) and of a role's exit mutex.
HRESULT BuildLocalNotifyEventName(uint32_t process_id, uint8_t role, WCHAR* buffer,
                                  uint32_t buffer_chars);

// Opens the notify event of `role` in that process with the rights to set
// and to wait on it; the HRESULT of the system error and null when it does
// not exist.
HRESULT OpenLocalNotifyEvent(uint32_t process_id, uint8_t role, HANDLE* out);

class CCALLocalConnection {
 public:
  explicit CCALLocalConnection(uint8_t role);
  virtual ~CCALLocalConnection();
  CCALLocalConnection(const CCALLocalConnection&) = delete;
  CCALLocalConnection& operator=(const CCALLocalConnection&) = delete;

  virtual ULONG AddRef();
  virtual ULONG Release();
  // Maps the table (creating it when it is new) and starts the worker
  // thread; S_OK at once when mapped. A closed object is not opened again.
  virtual HRESULT Open();
  // Deletes the connection records, unmaps the table and stops the worker.
  virtual HRESULT Close();
  // Takes and handles the records addressed to this side (worker thread).
  virtual HRESULT DispatchNotifications() = 0;
  // Opens the partner role's notify event of that process.
  HRESULT OpenPeerEvent(uint32_t process_id, HANDLE* out);

  // Table operations; each holds the table mutex.
  // Enters the service for this process: E_FAIL for a null id, or when the
  // entry belongs to another process that is still alive; S_OK also when
  // the table is not mapped or full.
  HRESULT PublishService(const GUID& service_id);
  // Clears this process's entries of the service (E_FAIL for a null id).
  HRESULT WithdrawService(const GUID& service_id);
  // S_OK with the process of the first entry; S_FALSE when none; S_OK
  // without writing when the table is not mapped; E_FAIL for a null output.
  HRESULT FindServiceProcess(const GUID& service_id, uint32_t* process_id);
  HRESULT PostNotification(const GUID& service_id, uint32_t sender, uint32_t receiver,
                           uint16_t connect_id, uint16_t event, uint32_t direction);
  HRESULT RemoveNotification(const GUID& service_id, uint32_t sender, uint32_t receiver,
                             uint16_t connect_id, uint16_t event);
  // Caller holds the map lock (lock order).
  HRESULT TakeNotification(uint32_t receiver, uint32_t* sender, uint16_t* connect_id,
                           GUID* service_id, uint16_t* event, uint32_t direction);

  // Worker commands; E_FAIL when the worker thread does not run.
  HRESULT WatchProcess(uint32_t process_id);
  HRESULT UnwatchProcess(uint32_t process_id);
  // Reports the end of a partner to its records (worker thread).
  HRESULT OnPeerProcessEnded(uint32_t process_id);

  // Map queries, each under the map lock.
  bool IsPeerInUse(uint32_t process_id);
  bool IsServiceInMap(const GUID& service_id);
  bool HasRecord(uint32_t key);
  CCALUserInfo* FindRecordByConnectId(uint16_t connect_id);

  uint8_t GetRole() const { return role_; }
  // Whether the caller runs on the worker thread (which must not wait for
  // anything only the worker can bring).
  bool IsWorkerThread() const;
  bool IsOpen() const { return view_ != nullptr; }
  // Notify records waiting in the table, 0 when unmapped (diagnosis and
  // tests).
  uint16_t NotifyRecordsInUse();
  // Partner processes the worker watches now for connections (diagnosis
  // and tests); idle partners kept in the wait set are not counted.
  uint32_t WatchedCount() const { return watched_count_.load(); }
  // Partners in the worker's wait set, watched or idle (diagnosis and
  // tests).
  uint32_t HeldPartnerCount();
  // Whether the partner role's layer of that process runs: for a partner in
  // the wait set, whether the process it was is still alive; else whether
  // its exit mutex exists.
  bool IsPartnerAlive(uint32_t process_id);
  // Test hook: the worker calls `hook` just before it starts to watch a
  // partner process (so a test can let the partner end first). Set it
  // before the watch is asked for; null removes it.
  using WatchHook = void (*)(void* context, uint32_t process_id);
  void SetWatchHookForTest(WatchHook hook, void* context) {
    watch_hook_context_ = context;
    watch_hook_ = hook;
  }
  // Test hook: the worker calls `hook` when it has let go of a partner that
  // ended, before that partner's records run down. Null removes it.
  void SetEndHookForTest(WatchHook hook, void* context) {
    end_hook_context_ = context;
    end_hook_ = hook;
  }

 protected:
  // The connection map and its lock, for the derived sides. Records are
  // changed only under the lock.
  CUbxCriticalSection& MapLock() { return map_lock_; }
  std::unordered_map<uint32_t, std::unique_ptr<CCALUserInfo>>& Records() { return records_; }
  // Enters (replacing) a record under the map lock.
  void PutRecord(uint32_t key, std::unique_ptr<CCALUserInfo> record);
  // Removes and deletes a record under the map lock; false when missing.
  bool DeleteRecord(uint32_t key);
  uint32_t OwnProcessId() const { return own_pid_; }

  // A notify record taken from the table.
  struct LocalNotification {
    uint32_t sender = 0;
    uint16_t connect_id = kLocalNoConnectId;
    GUID service{};
    uint16_t event = 0;
  };
  // Takes the records addressed to this process in `direction` one at a
  // time and hands each to `handle` under the map lock: S_OK once none is
  // left, or the failure of a take.
  template <typename Handle>
  HRESULT DispatchEach(uint32_t direction, Handle&& handle) {
    for (;;) {
      UbxLock map(MapLock());
      LocalNotification taken;
      const HRESULT hr = TakeNotification(OwnProcessId(), &taken.sender, &taken.connect_id, &taken.service,
                                          &taken.event, direction);
      if (hr == S_FALSE) return S_OK;
      if (FAILED(hr)) return hr;
      handle(taken);
    }
  }

 private:
  class TableLock;
  static DWORD WorkerThreadProc(void* self);
  DWORD WorkerThread();
  HRESULT StartWorkerThread();
  void InitializeTable();
  // Removes the first matching record; caller holds the table mutex.
  bool RemoveRecordAt(uint16_t index);
  // Whether the entry's process still runs its server layer.
  bool IsServerLayerAlive(uint32_t process_id);
  // Drops records whose receiver has no notify event; caller holds the
  // table mutex. True when at least one was dropped.
  bool PurgeRecords();
  void DrainCommands();
  // Opens the exit mutex of a partner process for the worker to wait on;
  // null when the partner is gone, is no longer the process that was named
  // (its start time differs) or runs no shortcut of the partner role.
  // *ended tells the first two cases from the last.
  HANDLE OpenPartnerExitMutex(uint32_t process_id, bool known, uint64_t start_time, bool* ended);
  // Sets the partner role's notify event of that process: the one kept for
  // a partner in the wait set, else one opened by name (and kept when the
  // partner is in the set). The open failure when it does not exist.
  HRESULT SignalPeer(uint32_t process_id);
  // The worker's wait set as the other threads see it (worker thread).
  void PartnerHeld(uint32_t process_id, uint64_t start_time);
  void PartnerDropped(uint32_t process_id);
  // Marks a held partner used or idle (worker thread); false when it is not
  // held.
  bool MarkPartnerUse(uint32_t process_id, bool in_use);
  // Takes the oldest (in `oldest_first`, the wait set's order) idle partner
  // out of the held ones when more than `most_idle` are idle, closing its
  // kept event; its id in *gone (worker thread).
  bool TakeIdlePartner(const std::vector<uint32_t>& oldest_first, size_t most_idle,
                       uint32_t* gone);
  // Any thread, under partners_lock_: marks a held partner used or idle
  // when no command waits for the worker (*trim: one idle partner too many
  // is held now); false when the worker's turn is needed.
  bool MarkHeldPartnerAtOnce(uint32_t process_id, bool in_use, bool* trim);
  // Under partners_lock_.
  void ForgetPartner(uint32_t process_id);
  void CountWatched();
  struct LocalCommand;  // a watch or unwatch for the worker
  void PushCommand(const LocalCommand& command);
  void PushCommandLocked(const LocalCommand& command);
  // The worker has applied a command.
  void CommandDone();

  std::unordered_map<uint32_t, std::unique_ptr<CCALUserInfo>> records_;
  CUbxCriticalSection map_lock_;
  HANDLE own_notify_ = nullptr;
  uint8_t role_;
  HANDLE table_mapping_ = nullptr;
  uint16_t table_size_ = 0;
  CUbxCriticalSection open_lock_;
  LocalServerTable* view_ = nullptr;
  HANDLE table_mutex_ = nullptr;
  HANDLE worker_started_ = nullptr;
  HANDLE worker_thread_ = nullptr;
  DWORD worker_thread_id_ = 0;
  std::atomic<bool> worker_running_{false};
  HANDLE stop_event_ = nullptr;
  CWorkQueue<LocalCommand> commands_;
  std::atomic<ULONG> references_{1};
  std::atomic<uint32_t> watched_count_{0};
  std::atomic<WatchHook> watch_hook_{nullptr};
  std::atomic<void*> watch_hook_context_{nullptr};
  std::atomic<WatchHook> end_hook_{nullptr};
  std::atomic<void*> end_hook_context_{nullptr};
  // The partners in the worker's wait set: their start time, the notify
  // event kept for posts to them (null until the first post) and whether a
  // connection uses them (an idle one is kept for the next).
  struct HeldPartner {
    uint64_t start_time = 0;
    HANDLE notify = nullptr;
    bool in_use = true;
  };
  // After the table mutex, never before; a kept event is closed under it.
  // Before the command queue's own lock.
  std::mutex partners_lock_;
  std::unordered_map<uint32_t, HeldPartner> held_partners_;
  // Commands queued or being applied by the worker; while there are any, a
  // use or end of use of a held partner is queued behind them.
  uint32_t commands_pending_ = 0;
  uint32_t own_pid_;
};
