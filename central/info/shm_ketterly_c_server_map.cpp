/*
 * Records which servers this computer's processes use, with references per object and process in a
 * shared table, and mirrors active-host counts into discovery objects. Calls that change the table
 * take its lock, find the entry by host, let KetterlyCServer adjust references or states, then use
 * UpdateKetterlyODIObject for discovery and ChangeSignal for the client event. Removals end in
 * FinishRelease, which drops an entry once no object is left in it. A delayed timer scan finds
 * references of exited processes and releases them through ServerRemove. The timer lock and the
 * table lock are not held together here.
 */
#include "central/info/shm_ketterly_c_server_map.h"

#include <atomic>
#include <cstring>

#include "central/info/ketterly_library.h"
#include "central/info/ketterly_odi_sink.h"
#include "discovery/scarrow.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/memory.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace zyl::ketterly {

namespace {

// A SetTimer callback carries no user pointer, so OrphanTimerProc reaches the map through this
// global. A tick that finds null does nothing.
std::atomic<CShmKetterlyCServerMap*> g_timerMap{nullptr};

constexpr WCHAR kUpdateIdentity[] = u"CShmKetterlyCServerMap::UpdateKetterlyODIObject";
constexpr WCHAR kCleanupIdentity[] = u"KetterlyCleanupODIObjectsODIRequest.KetterlyODIRequest";

void OrphanTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  if (auto* map = g_timerMap.load()) map->OrphanScan();
}

bool ProcessAlive(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  // A process handle becomes signaled when the process ends, so a zero-length wait that times out
  // means it still runs.
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

}  // namespace

CShmKetterlyCServerMap::CShmKetterlyCServerMap()
    : m_counter(u"CShmKetterlyCServerMapInstanceCount") {
  m_counter.Add(1);
  createHashTable(kMappingName, kCapacity, TableMappingCreator());
  m_computer = LocalComputerName();
  // Stored last, when the table and the computer name are set, because a timer tick can use the
  // map from here on.
  g_timerMap.store(this);
}

CShmKetterlyCServerMap::~CShmKetterlyCServerMap() {
  {
    m_timerLock.Enter();
    if (m_timerId) KillTimer(nullptr, m_timerId);
    m_timerId = 0;
    m_timerLock.Leave();
  }
  CShmTableLock lock(*this);
  g_timerMap.store(nullptr);
  m_counter.Add(-1);
}

bool CShmKetterlyCServerMap::IsOwnComputer(const WCHAR* host) const {
  return EqualsNoCase(host, u"LOCALHOST") || EqualsNoCase(host, m_computer.c_str());
}

// A structural change sets the event whatever the flag says; a mere reference change sets it only
// while m_lRefChange is nonzero.
void CShmKetterlyCServerMap::ChangeSignal(bool structural) {
  HANDLE event = Lib().clientChangedEvent;
  if (event && (structural || m_lRefChange)) SetEvent(event);
}

// An entry marked removed loses its discovery object; any other has it updated or created. The
// fields are read out before the lambda runs in its own apartment, and the id comes back through
// the captured local. The caller must hold the table lock, since the entry lies in the shared
// table.
HRESULT CShmKetterlyCServerMap::UpdateKetterlyODIObject(KetterlyCServer& entry) {
  const bool removed = entry.IsMarkRemoved();
  const uint16_t count = entry.GetActiveHostCount();
  const WCHAR* host = entry.GetHostName();
  LONG id = entry.GetODIObjID();
  const HRESULT hr = InOwnApartment([&] {
    CODIType type(kOdiType, kUpdateIdentity);
    if (removed) {
      if (id == 0) return S_FALSE;
      type.removeObject(id);
      id = 0;
      return S_OK;
    }
    WCHAR data[64];
    _snwprintf(data, 63, u"<Data><State>%d</State></Data>", count);
    // _snwprintf writes no terminator when the text fills the limit, so the last element is set by
    // hand.
    data[63] = 0;
    HRESULT result = S_OK;
    if (id != 0) {
      result = type.updateObject(id, data);
      // An id whose object has vanished becomes 0, which makes the next step create a new object
      // in the same call. Other update errors keep the id and are returned.
      if (result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) id = 0;
    }
    if (id == 0) {
      WCHAR name[128];
      _snwprintf(name, 127, u"<ExtendedName><Name>%s</Name><Visible>0</Visible></ExtendedName>", host);
      name[127] = 0;
      result = type.createObject(name, data, &id);
    }
    return result;
  });
  // On failure the entry keeps its old id. If an object had vanished and creating it again failed,
  // the next update meets not-found once more and retries the creation.
  if (hr >= 0) entry.SetODIObjID(id);
  return hr;
}

// Adds one reference of pid to an object of the host, creating the entry if needed. S_FALSE from
// the early checks means nothing was recorded: the redundancy GUID is skipped, and so is this
// computer itself unless the protocol is HTTP.
HRESULT CShmKetterlyCServerMap::ServerAdd(const WCHAR* host, const GUID* guid,
                                          const WCHAR* protocol, DWORD pid) {
  auto invalid = [&] {
    return !host || !guid || !protocol || BoundedLength(host, kMaxName) > kMaxName ||
           BoundedLength(protocol, kMaxProtocol) > kMaxProtocol;
  };
  if (invalid()) return E_INVALIDARG;
  GUID redundancy;
  GuidFromText(kRedundancyControlGuid, &redundancy);
  if (std::memcmp(guid, &redundancy, sizeof(GUID)) == 0) return S_FALSE;
  if (!EqualsNoCase(protocol, u"HTTP") && IsOwnComputer(host)) return S_FALSE;
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  // The strings belong to the caller and the wait for the lock can be long, so they are checked
  // again before use.
  if (invalid()) return E_INVALIDARG;
  if (KetterlyCServer* entry = FindValue(host)) {
    // A protocol of "?" leaves the one already stored in an existing entry unchanged.
    if (!EqualsNoCase(protocol, u"?")) entry->SetServerProtocol(host, protocol);
    HRESULT hr = entry->AddGUIDObjectRef(guid, pid);
    if (SUCCEEDED(hr)) ChangeSignal(false);
    return hr;
  }
  // No discovery object is made for a new entry here; UpdateKetterlyODIObject creates it when a
  // later call, such as SetServerRState with a changed active count, finds no id.
  KetterlyCServer record;
  record.SetServerProtocol(host, protocol);
  record.AddGUIDObjectRef(guid, pid);
  if (!insertByPtr(host, &record)) return E_OUTOFMEMORY;
  ChangeSignal(true);
  return S_OK;
}

// activeBefore must be read before the release, since the comparison with the present count
// decides whether discovery needs an update. If objects remain and the count is unchanged, the
// release result passes through and the change is not structural.
HRESULT CShmKetterlyCServerMap::FinishRelease(KetterlyCServer& entry, HRESULT released,
                                              uint16_t activeBefore, bool* structural) {
  *structural = false;
  if (FAILED(released)) return released;
  HRESULT result = released;
  if (entry.GetActiveHostCount() != activeBefore && entry.GetGUIDObjectsCount() > 0) {
    result = UpdateKetterlyODIObject(entry);
    *structural = true;
  } else if (entry.GetGUIDObjectsCount() == 0) {
    // The mark comes first because it selects the delete branch of the update, and the update
    // comes before Remove because it reads the entry. The result is then the update's, so S_FALSE
    // can mean that the entry had no discovery object.
    entry.SetMarkRemoved(true);
    result = UpdateKetterlyODIObject(entry);
    WCHAR key[16];
    // The key is copied out because the host name is part of the record that Remove takes away.
    std::memcpy(key, entry.GetHostName(), sizeof key);
    key[15] = 0;
    Remove(key);
    *structural = true;
  }
  return result;
}

HRESULT CShmKetterlyCServerMap::ServerRemove(const WCHAR* host, const GUID* guid, DWORD pid) {
  if (!host || !guid) return E_INVALIDARG;
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  KetterlyCServer* entry = FindValue(host);
  if (!entry) return TYPE_E_ELEMENTNOTFOUND;
  const uint16_t before = entry->GetActiveHostCount();
  HRESULT hr = entry->ReleaseGUIDObjectRef(guid, pid);
  if (FAILED(hr)) return hr;
  bool structural = false;
  hr = FinishRelease(*entry, hr, before, &structural);
  // The signal is sent even if the discovery update failed, because the table has already changed.
  ChangeSignal(structural);
  return hr;
}

// The null GUID makes the release cover all objects of the process in each entry. An empty table
// gives S_FALSE; otherwise the result is that of the last entry visited.
HRESULT CShmKetterlyCServerMap::RemoveProcess(DWORD pid) {
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  HRESULT result = S_FALSE;
  for (auto* e = GetFirstEntry(); e; e = GetNextEntry(e)) {
    // This is a nested acquisition by the same thread, so the table lock has to be recursive.
    // OrphanScan relies on the same property when it calls ServerRemove.
    CShmTableLock again(*this);
    if (!again.held()) return again.result();
    KetterlyCServer& entry = e->value;
    const uint16_t before = entry.GetActiveHostCount();
    HRESULT hr = entry.ReleaseGUIDObjectRef(nullptr, pid);
    bool entryStructural = false;
    result = FinishRelease(entry, hr, before, &entryStructural);
    if (SUCCEEDED(hr)) ChangeSignal(entryStructural);
  }
  ChangeSignal(false);
  return result;
}

HRESULT CShmKetterlyCServerMap::SetServerConnectState(const WCHAR* host, const GUID* guid,
                                                      uint16_t state, DWORD pid) {
  if (!host || !guid || state > kKetterlyStateConnected) return E_INVALIDARG;
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  KetterlyCServer* entry = FindValue(host);
  if (!entry) return TYPE_E_ELEMENTNOTFOUND;
  int changed = 0;
  HRESULT hr = entry->SetConnectState(guid, state, pid, changed);
  if (SUCCEEDED(hr)) ChangeSignal(changed != 0);
  return hr;
}

HRESULT CShmKetterlyCServerMap::SetServerRState(const WCHAR* host, const GUID* guid, LONG rstate,
                                                BOOL active, DWORD pid) {
  if (!host) return E_INVALIDARG;
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  KetterlyCServer* entry = FindValue(host);
  if (!entry) return TYPE_E_ELEMENTNOTFOUND;
  // Values 1 to 3 map to connected, 4 and 5 to disconnected, and others stay not reported.
  uint16_t state = kKetterlyStateNotReported;
  if (rstate >= 1 && rstate <= 3) state = kKetterlyStateConnected;
  if (rstate == 4 || rstate == 5) state = kKetterlyStateDisconnected;
  int changed = 0;
  entry->SetConnectState(guid, state, pid, changed);
  const uint16_t before = entry->GetActiveHostCount();
  HRESULT hr = entry->UseAsActiveHost(guid, active, pid);
  bool structural = changed != 0;
  if (SUCCEEDED(hr)) {
    const uint16_t after = entry->GetActiveHostCount();
    // Reaching the first active host or losing the last one is structural. Going from 1 to 2 still
    // updates the discovery object below but is signaled as a reference change, unless the connect
    // state changed too.
    structural = structural || (active ? after == 1 : after == 0);
    if (after != before) UpdateKetterlyODIObject(*entry);
  }
  ChangeSignal(structural);
  return hr;
}

// Returns copies in a CoTaskMemAlloc block that the caller must release with CoTaskMemFree. With a
// null host the whole table is copied; an empty table gives a count of 0 and a non-null block with
// one zeroed record.
HRESULT CShmKetterlyCServerMap::GetServerInfoArray(const WCHAR* host, KetterlyCServer** out,
                                                   uint16_t* count) {
  if (!out || !count) return E_INVALIDARG;
  *out = nullptr;
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  *count = 0;
  if (host) {
    KetterlyCServer* entry = FindValue(host);
    if (!entry) return TYPE_E_ELEMENTNOTFOUND;
    auto* copy = static_cast<KetterlyCServer*>(CoTaskMemAlloc(sizeof(KetterlyCServer)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(static_cast<void*>(copy), entry, sizeof(KetterlyCServer));
    *out = copy;
    *count = 1;
    return S_OK;
  }
  int used = GetCount();
  auto* array =
      static_cast<KetterlyCServer*>(CoTaskMemAlloc(sizeof(KetterlyCServer) * (used ? used : 1)));
  if (!array) return E_OUTOFMEMORY;
  std::memset(static_cast<void*>(array), 0, sizeof(KetterlyCServer) * (used ? used : 1));
  int n = 0;
  // Bounded by the count allocated for, whatever the slots say.
  for (auto* e = GetFirstEntry(); e && n < used; e = GetNextEntry(e))
    std::memcpy(static_cast<void*>(&array[n++]), &e->value, sizeof(KetterlyCServer));
  *out = array;
  *count = static_cast<uint16_t>(n);
  return S_OK;
}

HRESULT CShmKetterlyCServerMap::RefreshODIObject(const WCHAR* host) {
  CShmTableLock lock(*this);
  if (!lock.held()) return lock.result();
  KetterlyCServer* entry = host ? FindValue(host) : nullptr;
  if (!entry) return TYPE_E_ELEMENTNOTFOUND;
  return UpdateKetterlyODIObject(*entry);
}

// Arms the scan, or postpones a pending one so that a burst of calls leads to one scan. If armed
// at tick 1000 it is due at 8000, and a call at 3000 moves it to 10000.
HRESULT CShmKetterlyCServerMap::CheckOrphanedPIDEntry() {
  m_timerLock.Enter();
  const DWORD now = GetTickCount();
  if (m_timerId) {
    const bool notDue = static_cast<LONG>(now - m_dwDueTick) < 0;
    // Once the last scan is 15000 ms old, a pending timer is no longer moved, so steady calls
    // cannot hold the scan off indefinitely. The signed differences keep the tick comparisons
    // right when GetTickCount wraps.
    const bool recentScan = !m_bScanRan || now - m_dwLastScanTick < kOrphanMaxPostponeMs;
    if (notDue && recentScan && static_cast<LONG>(now + kOrphanDelayMs - m_dwDueTick) > 0) {
      KillTimer(nullptr, m_timerId);
      m_timerId = 0;
    }
  }
  if (!m_timerId) {
    m_timerId = SetTimer(nullptr, 0, kOrphanDelayMs, OrphanTimerProc);
    m_dwDueTick = now + kOrphanDelayMs;
  }
  HRESULT hr = m_timerId ? S_OK : E_FAIL;
  m_timerLock.Leave();
  return hr;
}

void CShmKetterlyCServerMap::OrphanScan() {
  {
    // A table whose lock cannot be taken is not scanned; the next scan tries
    // again.
    CShmTableLock lock(*this);
    m_dwLastScanTick = GetTickCount();
    m_bScanRan = true;
    for (auto* e = lock.held() ? GetFirstEntry() : nullptr; e; e = GetNextEntry(e)) {
      KetterlyCServer& entry = e->value;
      if (entry.GetGUIDObjectsCount() == 0) continue;
      for (int object = 0; object < kGuidObjects; ++object) {
        const tagQvEGUIDObject& o = entry.GetGUIDObjectArrayPtr()[object];
        if (IsNullGuid(&o.guid)) continue;
        // The GUID and the host name are copied because ServerRemove may delete the very entry
        // they are read from.
        const GUID guid = o.guid;
        for (int slot = 0; slot < kProcessSlots; ++slot) {
          const DWORD pid = o.processes[slot].dwPID;
          if (!o.processes[slot].wRefs || pid == 0 || ProcessAlive(pid)) continue;
          // A dead process holds nothing: all its references on the object go.
          WCHAR host[16];
          std::memcpy(host, entry.GetHostName(), sizeof host);
          host[15] = 0;
          // The count is read once at the start, as each ServerRemove lowers it: wRefs of 3 gives
          // three calls. Releasing the last reference removes the entry, and the two lookups below
          // then end the walk through its objects.
          for (uint16_t n = o.processes[slot].wRefs; n > 0; --n) ServerRemove(host, &guid, pid);
          if (!FindValue(host)) break;
        }
        if (!FindValue(e->key)) break;
      }
    }
  }
  // Windows timers repeat until killed, so this makes the scan one-shot and lets the next
  // CheckOrphanedPIDEntry arm a new one.
  m_timerLock.Enter();
  if (m_timerId) KillTimer(nullptr, m_timerId);
  m_timerId = 0;
  m_timerLock.Leave();
}

namespace {

// The ids of this computer's "KetterlyODIType" objects.
class CleanupRequest : public CODIRequest {
 public:
  CleanupRequest() : CODIRequest(kCleanupIdentity) {}
  // Ids are only collected here; CleanupODIObjects deletes the objects after the enumeration call
  // has returned.
  void onEnumObject(void* record, const WCHAR*, const WCHAR*) override {
    if (IsKetterlyODIObject(record)) ids.push_back(odi_getObjectID(record));
  }
  std::vector<LONG> ids;
};

}  // namespace

HRESULT CShmKetterlyCServerMap::CleanupODIObjects() {
  WCHAR filter[256];
  _snwprintf(filter, 255, u"<Filter><Type>%ls</Type><Computer>%ls</Computer></Filter>", kOdiType,
             m_computer.c_str());
  filter[255] = 0;
  return InOwnApartment([&] {
    CleanupRequest request;
    request.enumObjectList(filter);
    CODIType type(kOdiType, kUpdateIdentity);
    // This stays E_FAIL when no object was found; otherwise the result is that of the last
    // removal.
    HRESULT hr = E_FAIL;
    for (LONG id : request.ids) hr = type.removeObject(id);
    return hr;
  });
}

}  // namespace zyl::ketterly
