#include "central/access/channel/shortcut_table.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "central/access/channel/ipc_object_names.h"
#include "common/base/global_file_mapping.h"
#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "platform/base/access_rights.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/file_mapping.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/service/service_status_store.h"
#include "platform/thread/process_account.h"
#include "platform/thread/thread.h"
#include "platform/thread/thread_id.h"

namespace {

constexpr DWORD kTraceLevel = 0x00000400u;
// A partner that holds the table mutex only ever does a short scan; a wait
// this long means it hangs, and the operation fails instead of hanging too.
constexpr DWORD kTableMutexWaitMs = 30000;
// The worker ends at once when asked; this bounds the wait for it.
constexpr DWORD kWorkerStopWaitMs = 50000;
// After a failed wait the worker pauses this long before waiting again.
constexpr DWORD kFailedWaitPauseMs = 1000;
constexpr uint32_t kNameChars = 64;
// Partners that no connection uses any more, kept in the worker's wait set
// for the next connection with them.
constexpr size_t kMostIdlePartners = 8;

void ResetRecord(LocalNotifyRecord& record) {
  record.Sender = kLocalNoProcess;
  record.Receiver = kLocalNoProcess;
  std::memset(&record.ServiceId, 0, sizeof record.ServiceId);
  record.ConnectId = kLocalNoConnectId;
  record.Event = kLocalUsedEvent;
  record.Direction = kLocalNoProcess;
}

void ResetEntry(LocalServiceEntry& entry) {
  entry.ProcessId = kLocalNoProcess;
  std::memset(&entry.ServiceId, 0, sizeof entry.ServiceId);
  entry.Reserved = 0;
}

}  // namespace

struct CCALLocalConnection::LocalCommand {
  uint32_t code;
  uint32_t process_id;
  // Watch only: whether the process ran when the watch was asked for, and
  // its start time then (tells a later process with the same id apart).
  bool known;
  uint64_t start_time;
};


bool IsNullServiceId(const GUID& id) {
  static const GUID kNull{};
  return std::memcmp(&id, &kNull, sizeof id) == 0;
}

bool IsTrustedPeer(uint32_t process_id) {
  const uid_t own = geteuid();
  uid_t peer = 0;
  if (!zyl::platform::GetProcessUserId(process_id, &peer)) return false;
  return peer == own || peer == 0;
}

HRESULT OpenLocalNotifyEvent(uint32_t process_id, uint8_t role, HANDLE* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  WCHAR name[kNameChars];
  HRESULT hr = BuildLocalNotifyEventName(process_id, role, name, kNameChars);
  if (FAILED(hr)) return hr;
  *out = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  if (*out) return S_OK;
  const DWORD error = GetLastError();
  return HRESULT_FROM_WIN32(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
}

HRESULT BuildLocalNotifyEventName(uint32_t process_id, uint8_t role, WCHAR* buffer,
                                  uint32_t buffer_chars) {
  if (!buffer || buffer_chars < 45) return E_FAIL;
  const int written = swprintf_s(buffer, buffer_chars, u"Global\\ZYL_LOCALSERVER_NOTIFY_%ls%08X",
                                 role == kLocalRoleServer ? u"S" : u"C", process_id);
  return written > 0 ? S_OK : E_FAIL;
}

// Holds the table mutex for one scope; an abandoned mutex counts as taken.
class CCALLocalConnection::TableLock {
 public:
  explicit TableLock(HANDLE mutex) : mutex_(mutex) {
    if (!mutex_) return;
    const DWORD result = WaitForSingleObject(mutex_, kTableMutexWaitMs);
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    if (!held_) {
      zyl::QvDTraceHelper::logError(
          kTraceLevel, u"CCALLocalConnection - table mutex not taken, wait:%u", result);
    }
  }
  ~TableLock() {
    if (held_) ReleaseMutex(mutex_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

CCALLocalConnection::CCALLocalConnection(uint8_t role)
    : role_(role), own_pid_(GetCurrentProcessId()) {
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WCHAR name[kNameChars];
  if (SUCCEEDED(BuildLocalNotifyEventName(own_pid_, role_, name, kNameChars))) {
    zyl::CBrevantSecAttributes security;
    own_notify_ = CreateEventW(security, FALSE, FALSE, name);
  }
}

HRESULT CCALLocalConnection::OpenPeerEvent(uint32_t process_id, HANDLE* out) {
  return OpenLocalNotifyEvent(process_id,
                              role_ == kLocalRoleServer ? kLocalRoleClient : kLocalRoleServer, out);
}

CCALLocalConnection::~CCALLocalConnection() {
  CCALLocalConnection::Close();
  if (own_notify_) CloseHandle(own_notify_);
  own_notify_ = nullptr;
  DrainCommands();
  if (stop_event_) CloseHandle(stop_event_);
  stop_event_ = nullptr;
}

ULONG CCALLocalConnection::AddRef() { return ++references_; }

ULONG CCALLocalConnection::Release() {
  const ULONG count = --references_;
  if (count == 0) delete this;
  return count;
}

HRESULT CCALLocalConnection::Open() {
  UbxLock open(open_lock_);
  if (view_) return S_OK;
  if (!stop_event_ || WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0) return E_FAIL;

  zyl::CBrevantSecAttributes security;
  SECURITY_ATTRIBUTES* sa = security;
  HRESULT hr = S_OK;
  table_mutex_ = CreateMutexW(sa, FALSE, kLocalServerTableMutexName);
  if (!table_mutex_) return HRESULT_FROM_WIN32(GetLastError());
  {
    TableLock lock(table_mutex_);
    if (!lock.held()) {
      hr = E_FAIL;
    } else {
      table_mapping_ = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                               sizeof(LocalServerTable), kLocalServerTableName);
      const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
      if (!table_mapping_) {
        hr = HRESULT_FROM_WIN32(GetLastError());
      } else {
        view_ = static_cast<LocalServerTable*>(
            MapViewOfFile(table_mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LocalServerTable)));
        if (!view_) {
          hr = HRESULT_FROM_WIN32(GetLastError());
        } else {
          table_size_ = sizeof(LocalServerTable);
          if (!existed) InitializeTable();
        }
      }
    }
  }
  if (SUCCEEDED(hr)) hr = StartWorkerThread();
  if (FAILED(hr)) {
    zyl::QvDTraceHelper::logError(kTraceLevel, u"CCALLocalConnection::Open - failed, hr:0x%08X",
                                  hr);
    CCALLocalConnection::Close();
    // Close marks the object closed; a failed open may be tried again.
    ResetEvent(stop_event_);
  }
  return hr;
}

void CCALLocalConnection::InitializeTable() {
  view_->ServiceCount = kLocalServiceEntries;
  view_->SlotCount = kLocalNotifySlots;
  view_->InUse = 0;
  view_->Unused1 = 0;
  view_->Unused2 = 0;
  for (LocalServiceEntry& entry : view_->Services) ResetEntry(entry);
  for (LocalNotifyRecord& record : view_->Records) {
    ResetRecord(record);
    record.Event = 0;
  }
  std::memset(view_->Unused3, 0, sizeof view_->Unused3);
}

HRESULT CCALLocalConnection::StartWorkerThread() {
  if (!own_notify_ || !stop_event_) return E_FAIL;
  DrainCommands();
  worker_started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!worker_started_) return E_FAIL;
  worker_thread_ = CreateThread(nullptr, 0, WorkerThreadProc, this, 0, &worker_thread_id_);
  HRESULT hr = E_FAIL;
  if (worker_thread_) {
    // The thread sets the event as soon as it runs its loop or has failed;
    // it does nothing that could block before.
    HANDLE waits[2] = {worker_started_, worker_thread_};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    hr = worker_running_.load() ? S_OK : E_FAIL;
  }
  CloseHandle(worker_started_);
  worker_started_ = nullptr;
  return hr;
}

bool CCALLocalConnection::IsWorkerThread() const {
  return worker_thread_id_ != 0 && worker_thread_id_ == GetCurrentThreadId();
}

HRESULT CCALLocalConnection::Close() {
  if (worker_thread_) {
    SetEvent(stop_event_);
    // The worker may be the one closing (its last reference went away in a
    // handler): it ends by itself right after, so nobody waits for it.
    if (worker_thread_id_ != GetCurrentThreadId()) {
      const DWORD result = WaitForSingleObject(worker_thread_, kWorkerStopWaitMs);
      if (result != WAIT_OBJECT_0) {
        zyl::QvDTraceHelper::logError(
            kTraceLevel, u"CCALLocalConnection::Close - worker did not end, wait:%u", result);
      }
    }
    CloseHandle(worker_thread_);
    worker_thread_ = nullptr;
    worker_thread_id_ = 0;
  }
  {
    UbxLock map(map_lock_);
    records_.clear();
  }
  {
    UbxLock open(open_lock_);
    if (view_) UnmapViewOfFile(view_);
    view_ = nullptr;
    table_size_ = 0;
    if (table_mapping_) CloseHandle(table_mapping_);
    table_mapping_ = nullptr;
    if (table_mutex_) CloseHandle(table_mutex_);
    table_mutex_ = nullptr;
  }
  if (worker_started_) CloseHandle(worker_started_);
  worker_started_ = nullptr;
  DrainCommands();
  return S_OK;
}

namespace {

// Whether the exit mutex of that process's layer (kind 1 = server, 0 =
// client) is owned by a live thread: it exists and cannot be taken. A
// partner's worker may keep a mutex open after its owner ended; the mutex
// is then free or abandoned, and taking it (and giving it back at once)
// tells so.
bool ExitMutexOwnedByLiveLayer(uint32_t process_id, uint32_t kind) {
  WCHAR name[kNameChars];
  if (FAILED(BuildProcessExitMutexName(process_id, kind, kNameChars, name))) return false;
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
  if (!mutex) return false;
  const DWORD result = WaitForSingleObject(mutex, 0);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
  CloseHandle(mutex);
  return result == WAIT_TIMEOUT;
}

}  // namespace

bool CCALLocalConnection::IsServerLayerAlive(uint32_t process_id) {
  return ExitMutexOwnedByLiveLayer(process_id, 1);
}

HRESULT CCALLocalConnection::PublishService(const GUID& service_id) {
  if (IsNullServiceId(service_id)) return E_FAIL;
  if (!view_) return S_OK;
  TableLock lock(table_mutex_);
  if (!lock.held()) return E_FAIL;
  for (LocalServiceEntry& entry : view_->Services) {
    if (entry.ServiceId != service_id) continue;
    if (entry.ProcessId != own_pid_ && IsServerLayerAlive(entry.ProcessId)) {
      zyl::QvDTraceHelper::logError(
          kTraceLevel, u"CCALLocalConnection::PublishService - service held by live process %u",
          entry.ProcessId);
      return E_FAIL;
    }
    entry.ProcessId = own_pid_;
    return S_OK;
  }
  for (LocalServiceEntry& entry : view_->Services) {
    if (!IsNullServiceId(entry.ServiceId)) continue;
    entry.ServiceId = service_id;
    entry.ProcessId = own_pid_;
    entry.Reserved = 0;
    return S_OK;
  }
  zyl::QvDTraceHelper::logWarning(kTraceLevel, u"CCALLocalConnection::PublishService - table full");
  return S_OK;
}

HRESULT CCALLocalConnection::WithdrawService(const GUID& service_id) {
  if (IsNullServiceId(service_id)) return E_FAIL;
  if (!view_) return S_OK;
  TableLock lock(table_mutex_);
  if (!lock.held()) return E_FAIL;
  for (LocalServiceEntry& entry : view_->Services) {
    if (entry.ServiceId == service_id && entry.ProcessId == own_pid_) ResetEntry(entry);
  }
  return S_OK;
}

HRESULT CCALLocalConnection::FindServiceProcess(const GUID& service_id, uint32_t* process_id) {
  if (!process_id) return E_FAIL;
  if (!view_) return S_OK;
  TableLock lock(table_mutex_);
  if (!lock.held()) return E_FAIL;
  for (const LocalServiceEntry& entry : view_->Services) {
    if (!IsNullServiceId(service_id) && entry.ServiceId == service_id) {
      *process_id = entry.ProcessId;
      return S_OK;
    }
  }
  return S_FALSE;
}

bool CCALLocalConnection::RemoveRecordAt(uint16_t index) {
  uint16_t in_use = view_->InUse;
  if (in_use > kLocalNotifySlots) in_use = kLocalNotifySlots;
  if (index >= in_use) return false;
  for (uint16_t i = index; i + 1 < in_use; ++i) view_->Records[i] = view_->Records[i + 1];
  ResetRecord(view_->Records[in_use - 1]);
  view_->InUse = static_cast<uint16_t>(in_use - 1);
  return true;
}

bool CCALLocalConnection::PurgeRecords() {
  uint16_t kept = 0;
  const uint16_t in_use = view_->InUse > kLocalNotifySlots ? kLocalNotifySlots : view_->InUse;
  for (uint16_t i = 0; i < in_use; ++i) {
    const LocalNotifyRecord record = view_->Records[i];
    // The receiver's event of the role the record travels to.
    const uint8_t role = record.Direction == kLocalToServer ? kLocalRoleServer : kLocalRoleClient;
    // A partner whose exit mutex the worker holds is alive until the worker
    // sees it end; its event, which this process keeps open too, would be
    // found by name in any case.
    bool alive = false;
    if (role != role_) {
      std::lock_guard<std::mutex> guard(partners_lock_);
      alive = held_partners_.count(record.Receiver) != 0;
    }
    HANDLE event = nullptr;
    if (!alive && SUCCEEDED(OpenLocalNotifyEvent(record.Receiver, role, &event))) {
      CloseHandle(event);
      alive = true;
    }
    if (alive) view_->Records[kept++] = record;
  }
  for (uint16_t i = kept; i < kLocalNotifySlots; ++i) ResetRecord(view_->Records[i]);
  view_->InUse = kept;
  return kept < in_use;
}

HRESULT CCALLocalConnection::PostNotification(const GUID& service_id, uint32_t sender,
                                              uint32_t receiver, uint16_t connect_id,
                                              uint16_t event, uint32_t direction) {
  if (!view_) return E_FAIL;
  {
    TableLock lock(table_mutex_);
    if (!lock.held()) return E_FAIL;
    if (view_->InUse > kLocalNotifySlots) view_->InUse = kLocalNotifySlots;
    if (view_->InUse >= kLocalNotifySlots && !PurgeRecords()) {
      zyl::QvDTraceHelper::logError(kTraceLevel,
                                    u"CCALLocalConnection::PostNotification - queue full");
      return E_FAIL;
    }
    LocalNotifyRecord& record = view_->Records[view_->InUse];
    record.Sender = sender;
    record.Receiver = receiver;
    record.ServiceId = service_id;
    record.ConnectId = connect_id;
    record.Event = event;
    record.Direction = direction;
    ++view_->InUse;
  }
  const HRESULT hr = SignalPeer(receiver);
  if (SUCCEEDED(hr)) return S_OK;
  RemoveNotification(service_id, sender, receiver, connect_id, event);
  return hr;
}

HRESULT CCALLocalConnection::SignalPeer(uint32_t process_id) {
  {
    std::lock_guard<std::mutex> guard(partners_lock_);
    const auto it = held_partners_.find(process_id);
    if (it != held_partners_.end() && it->second.notify) {
      SetEvent(it->second.notify);
      return S_OK;
    }
  }
  HANDLE event = nullptr;
  const HRESULT hr = OpenPeerEvent(process_id, &event);
  if (FAILED(hr) || !event) return FAILED(hr) ? hr : E_FAIL;
  SetEvent(event);
  {
    std::lock_guard<std::mutex> guard(partners_lock_);
    const auto it = held_partners_.find(process_id);
    if (it != held_partners_.end() && !it->second.notify) {
      it->second.notify = event;
      event = nullptr;
    }
  }
  if (event) CloseHandle(event);
  return S_OK;
}

void CCALLocalConnection::PartnerHeld(uint32_t process_id, uint64_t start_time) {
  std::lock_guard<std::mutex> guard(partners_lock_);
  held_partners_[process_id] = HeldPartner{start_time, nullptr, true};
  CountWatched();
}

void CCALLocalConnection::PartnerDropped(uint32_t process_id) {
  std::lock_guard<std::mutex> guard(partners_lock_);
  ForgetPartner(process_id);
}

void CCALLocalConnection::ForgetPartner(uint32_t process_id) {
  // The event is closed before the partner leaves the list, so that nobody
  // who sees it gone finds the event still held by this process.
  const auto it = held_partners_.find(process_id);
  if (it == held_partners_.end()) return;
  if (it->second.notify) CloseHandle(it->second.notify);
  held_partners_.erase(it);
  CountWatched();
}

void CCALLocalConnection::CountWatched() {
  uint32_t watched = 0;
  for (const auto& [process_id, partner] : held_partners_) watched += partner.in_use ? 1 : 0;
  watched_count_ = watched;
}

bool CCALLocalConnection::MarkPartnerUse(uint32_t process_id, bool in_use) {
  std::lock_guard<std::mutex> guard(partners_lock_);
  const auto it = held_partners_.find(process_id);
  if (it == held_partners_.end()) return false;
  it->second.in_use = in_use;
  CountWatched();
  return true;
}

bool CCALLocalConnection::TakeIdlePartner(const std::vector<uint32_t>& oldest_first,
                                          size_t most_idle, uint32_t* gone) {
  std::lock_guard<std::mutex> guard(partners_lock_);
  size_t idle = 0;
  const uint32_t* oldest = nullptr;
  for (const uint32_t& process_id : oldest_first) {
    const auto it = held_partners_.find(process_id);
    if (it == held_partners_.end() || it->second.in_use) continue;
    if (!oldest) oldest = &process_id;
    ++idle;
  }
  if (!oldest || idle <= most_idle) return false;
  *gone = *oldest;
  ForgetPartner(*gone);
  return true;
}

void CCALLocalConnection::CommandDone() {
  std::lock_guard<std::mutex> guard(partners_lock_);
  if (commands_pending_ > 0) --commands_pending_;
}

bool CCALLocalConnection::MarkHeldPartnerAtOnce(uint32_t process_id, bool in_use,
                                                bool* trim) {
  *trim = false;
  // Queued commands go first: a partner changes here only when none waits,
  // so that uses and ends of use take effect in the order they were asked
  // for.
  if (commands_pending_ != 0) return false;
  const auto it = held_partners_.find(process_id);
  if (it == held_partners_.end()) return false;
  it->second.in_use = in_use;
  CountWatched();
  if (!in_use) {
    size_t idle = 0;
    for (const auto& [id, partner] : held_partners_) idle += partner.in_use ? 0 : 1;
    *trim = idle > kMostIdlePartners;
  }
  return true;
}

uint32_t CCALLocalConnection::HeldPartnerCount() {
  std::lock_guard<std::mutex> guard(partners_lock_);
  return static_cast<uint32_t>(held_partners_.size());
}

bool CCALLocalConnection::IsPartnerAlive(uint32_t process_id) {
  bool held = false;
  uint64_t start_time = 0;
  {
    std::lock_guard<std::mutex> guard(partners_lock_);
    const auto it = held_partners_.find(process_id);
    if (it != held_partners_.end()) {
      held = true;
      start_time = it->second.start_time;
    }
  }
  if (held) return zyl::platform::IsSameProcessAlive(static_cast<pid_t>(process_id), start_time);
  return ExitMutexOwnedByLiveLayer(process_id, role_ == kLocalRoleServer ? 0 : 1);
}

HRESULT CCALLocalConnection::RemoveNotification(const GUID& service_id, uint32_t sender,
                                                uint32_t receiver, uint16_t connect_id,
                                                uint16_t event) {
  if (!view_) return E_FAIL;
  TableLock lock(table_mutex_);
  if (!lock.held()) return E_FAIL;
  const uint16_t in_use = view_->InUse > kLocalNotifySlots ? kLocalNotifySlots : view_->InUse;
  if (in_use == 0) return E_FAIL;
  for (uint16_t i = 0; i < in_use; ++i) {
    const LocalNotifyRecord& record = view_->Records[i];
    if (record.ServiceId == service_id && record.Sender == sender && record.Receiver == receiver &&
        record.ConnectId == connect_id && record.Event == event) {
      RemoveRecordAt(i);
      break;
    }
  }
  return S_OK;
}

HRESULT CCALLocalConnection::TakeNotification(uint32_t receiver, uint32_t* sender,
                                              uint16_t* connect_id, GUID* service_id,
                                              uint16_t* event, uint32_t direction) {
  if (!sender || !connect_id || !event || !view_) return E_FAIL;
  UbxLock map(map_lock_);
  TableLock lock(table_mutex_);
  if (!lock.held()) return E_FAIL;
  const uint16_t in_use = view_->InUse > kLocalNotifySlots ? kLocalNotifySlots : view_->InUse;
  for (uint16_t i = 0; i < in_use; ++i) {
    const LocalNotifyRecord record = view_->Records[i];
    if (record.Receiver != receiver || record.Direction != direction) continue;
    if (!IsServiceInMap(record.ServiceId)) continue;
    *sender = record.Sender;
    *connect_id = record.ConnectId;
    if (service_id) *service_id = record.ServiceId;
    *event = record.Event;
    RemoveRecordAt(i);
    return S_OK;
  }
  return S_FALSE;
}

uint16_t CCALLocalConnection::NotifyRecordsInUse() {
  if (!view_) return 0;
  TableLock lock(table_mutex_);
  if (!lock.held()) return 0;
  return view_->InUse > kLocalNotifySlots ? kLocalNotifySlots : view_->InUse;
}

HRESULT CCALLocalConnection::WatchProcess(uint32_t process_id) {
  if (!worker_running_.load()) return E_FAIL;
  uint64_t start_time = 0;
  bool known = false;
  {
    // A partner in the wait set is the process it was when it was taken in
    // (the worker would have seen it end): its start time is known, and it
    // serves again without the worker's turn.
    std::lock_guard<std::mutex> guard(partners_lock_);
    bool trim = false;
    if (MarkHeldPartnerAtOnce(process_id, true, &trim)) return S_OK;
    const auto it = held_partners_.find(process_id);
    if (it != held_partners_.end()) {
      known = true;
      start_time = it->second.start_time;
    }
  }
  if (!known)
    known = zyl::platform::ProcessStartTime(static_cast<pid_t>(process_id), &start_time);
  PushCommand(LocalCommand{kLocalCommandWatch, process_id, known, start_time});
  return S_OK;
}

HRESULT CCALLocalConnection::UnwatchProcess(uint32_t process_id) {
  if (!worker_running_.load()) return E_FAIL;
  {
    // A held partner goes idle at once; the worker is asked only when one
    // idle partner too many is kept.
    // Queued in the same hold, so that no use of it comes in between.
    std::lock_guard<std::mutex> guard(partners_lock_);
    bool trim = false;
    if (MarkHeldPartnerAtOnce(process_id, false, &trim) && !trim) return S_OK;
    PushCommandLocked(LocalCommand{kLocalCommandUnwatch, process_id, false, 0});
  }
  return S_OK;
}

void CCALLocalConnection::PushCommand(const LocalCommand& command) {
  std::lock_guard<std::mutex> guard(partners_lock_);
  PushCommandLocked(command);
}

void CCALLocalConnection::PushCommandLocked(const LocalCommand& command) {
  ++commands_pending_;
  commands_.Push(std::make_unique<LocalCommand>(command));
}

HANDLE CCALLocalConnection::OpenPartnerExitMutex(uint32_t process_id, bool known,
                                                 uint64_t start_time, bool* ended) {
  *ended = false;
  WCHAR name[kNameChars];
  HANDLE partner = nullptr;
  if (SUCCEEDED(BuildProcessExitMutexName(process_id, role_ == kLocalRoleServer ? 0 : 1, kNameChars,
                                          name))) {
    partner = OpenMutexW(SYNCHRONIZE, FALSE, name);
  }
  // Tested after the opening: a partner that ends in between has then
  // either been opened in time (its end is seen by the wait) or is gone.
  if (!known || !zyl::platform::IsSameProcessAlive(static_cast<pid_t>(process_id), start_time)) {
    if (partner) CloseHandle(partner);
    *ended = true;
    return nullptr;
  }
  return partner;
}

void CCALLocalConnection::DrainCommands() {
  std::lock_guard<std::mutex> guard(partners_lock_);
  commands_.Clear();
  commands_pending_ = 0;
}

HRESULT CCALLocalConnection::OnPeerProcessEnded(uint32_t process_id) {
  UbxLock map(map_lock_);
  // Handlers may change the map: collect the keys first, then look each
  // one up again.
  std::vector<uint32_t> keys;
  for (const auto& [key, record] : records_) {
    if (record && record->IsPeerPid(process_id)) keys.push_back(key);
  }
  for (uint32_t key : keys) {
    auto it = records_.find(key);
    if (it == records_.end() || !it->second || !it->second->IsPeerPid(process_id)) continue;
    CCALUserInfo* record = it->second.get();
    if (LocalEventHandler handler = record->GetHandler()) {
      handler(record->GetCallerValue(), process_id, own_pid_, kLocalNoConnectId,
              CAL_LOCALEVENT_RUNDOWN);
    }
    it = records_.find(key);
    if (it != records_.end() && it->second) it->second->OnPeerEnded(process_id);
  }
  return S_OK;
}

bool CCALLocalConnection::IsPeerInUse(uint32_t process_id) {
  UbxLock map(map_lock_);
  for (const auto& [key, record] : records_) {
    if (record && record->IsPeerPid(process_id)) return true;
  }
  return false;
}

bool CCALLocalConnection::IsServiceInMap(const GUID& service_id) {
  UbxLock map(map_lock_);
  for (const auto& [key, record] : records_) {
    if (record && record->GetServiceId() == service_id) return true;
  }
  return false;
}

bool CCALLocalConnection::HasRecord(uint32_t key) {
  UbxLock map(map_lock_);
  return records_.count(key) != 0;
}

CCALUserInfo* CCALLocalConnection::FindRecordByConnectId(uint16_t connect_id) {
  UbxLock map(map_lock_);
  for (const auto& [key, record] : records_) {
    if (record && record->IsConnectId(connect_id)) return record.get();
  }
  return nullptr;
}

void CCALLocalConnection::PutRecord(uint32_t key, std::unique_ptr<CCALUserInfo> record) {
  UbxLock map(map_lock_);
  records_[key] = std::move(record);
}

bool CCALLocalConnection::DeleteRecord(uint32_t key) {
  UbxLock map(map_lock_);
  return records_.erase(key) != 0;
}

DWORD CCALLocalConnection::WorkerThreadProc(void* self) {
  return static_cast<CCALLocalConnection*>(self)->WorkerThread();
}

DWORD CCALLocalConnection::WorkerThread() {
  AddRef();
  WCHAR name[kNameChars];
  HANDLE own_exit = nullptr;
  if (SUCCEEDED(BuildProcessExitMutexName(own_pid_, role_ == kLocalRoleServer ? 1 : 0, kNameChars,
                                          name))) {
    zyl::CBrevantSecAttributes security;
    own_exit = CreateMutexW(security, FALSE, name);
  }
  if (!own_exit) {
    zyl::QvDTraceHelper::logError(kTraceLevel,
                                  u"CCALLocalConnection::WorkerThread - no exit mutex, error:%u",
                                  GetLastError());
    SetEvent(worker_started_);
    Release();
    return static_cast<DWORD>(E_FAIL);
  }
  // Only this thread ever takes the own exit mutex; it is free at once.
  WaitForSingleObject(own_exit, INFINITE);

  std::vector<HANDLE> handles = {stop_event_, own_notify_, commands_.GetEvent()};
  std::vector<uint32_t> partners;  // parallel to handles[3..], oldest first
  worker_running_ = true;
  SetEvent(worker_started_);

  // Releases and closes the exit mutex handles[index] of a partner that has
  // left the list of held partners.
  auto close_partner = [&](size_t index) {
    ReleaseMutex(handles[index]);
    CloseHandle(handles[index]);
    handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(index));
    partners.erase(partners.begin() + static_cast<std::ptrdiff_t>(index - 3));
  };
  auto drop_partner = [&](size_t index) {
    const uint32_t process_id = partners[index - 3];
    close_partner(index);
    PartnerDropped(process_id);
  };
  // The oldest idle partner goes when more than `most_idle` are idle.
  auto drop_idle_beyond = [&](size_t most_idle) {
    uint32_t gone = 0;
    if (!TakeIdlePartner(partners, most_idle, &gone)) return;
    const auto at = std::find(partners.begin(), partners.end(), gone);
    close_partner(3 + static_cast<size_t>(at - partners.begin()));
  };

  bool running = true;
  while (running) {
    // No time-out: the stop event ends the wait.
    const DWORD result =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    const DWORD count = static_cast<DWORD>(handles.size());
    if (result == WAIT_OBJECT_0) break;
    if (result == WAIT_OBJECT_0 + 1) {
      DispatchNotifications();
      continue;
    }
    if (result == WAIT_OBJECT_0 + 2) {
      while (std::unique_ptr<LocalCommand> taken = commands_.Pop()) {
        const LocalCommand command = *taken;
        taken.reset();
        if (WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0) {
          running = false;
          break;
        }
        const bool watch = command.code == kLocalCommandWatch;
        if (MarkPartnerUse(command.process_id, watch)) {
          // A held partner: an idle one serves again, or one more is idle
          // (each wait of the worker looks at every partner in the set, so
          // only a few idle ones are kept: the oldest of them goes).
          if (!watch) drop_idle_beyond(kMostIdlePartners);
        } else if (watch) {
          if (WatchHook hook = watch_hook_.load())
            hook(watch_hook_context_.load(), command.process_id);
          bool ended = false;
          HANDLE partner =
              OpenPartnerExitMutex(command.process_id, command.known, command.start_time, &ended);
          if (ended) {
            // It ended before it could be watched: its records run down as
            // if the wait had seen the end.
            CommandDone();
            OnPeerProcessEnded(command.process_id);
            continue;
          }
          if (partner) {
            // An idle partner makes room.
            if (partners.size() >= kLocalMaxWatched) drop_idle_beyond(0);
            if (partners.size() >= kLocalMaxWatched) {
              CloseHandle(partner);
            } else {
              handles.push_back(partner);
              partners.push_back(command.process_id);
              PartnerHeld(command.process_id, command.start_time);
            }
          }
        }
        CommandDone();
      }
      continue;
    }
    DWORD index = count;
    if (result >= WAIT_OBJECT_0 + 3 && result < WAIT_OBJECT_0 + count)
      index = result - WAIT_OBJECT_0;
    if (result >= WAIT_ABANDONED_0 + 3 && result < WAIT_ABANDONED_0 + count) {
      index = result - WAIT_ABANDONED_0;
    }
    if (index < count) {
      const uint32_t process_id = partners[index - 3];
      // The partner's exit mutex is this thread's now: a new layer of the
      // same process (a restart) starts only once it is let go. The map is
      // held from before that until the records ran down, so that a
      // connection made to the new layer is never taken for one of the
      // layer that ended.
      UbxLock map(map_lock_);
      drop_partner(index);
      if (WatchHook hook = end_hook_.load()) hook(end_hook_context_.load(), process_id);
      OnPeerProcessEnded(process_id);
      continue;
    }
    if (result == WAIT_FAILED) {
      // A failed wait would fail again at once: pause instead of spinning.
      zyl::QvDTraceHelper::logError(kTraceLevel,
                                    u"CCALLocalConnection::WorkerThread - wait failed, error:%u",
                                    GetLastError());
      if (WaitForSingleObject(stop_event_, kFailedWaitPauseMs) == WAIT_OBJECT_0) break;
    }
  }

  worker_running_ = false;
  DrainCommands();
  while (handles.size() > 3) drop_partner(handles.size() - 1);
  ReleaseMutex(own_exit);
  CloseHandle(own_exit);
  Release();
  return 0;
}
