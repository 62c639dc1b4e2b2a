/*
 * Keeps application records in a shared map and pairs the active ones with process handles in
 * m_handles: supervise sets up the pair, release undoes it. The operations that change a record
 * follow one path: take m_lock, take the map lock, change the record, let fireNewState queue a
 * copy if the status differs, drop the map lock and call announce. The thread from startChecking
 * runs checkApplications on that same path, so a check and a pipe request never interleave.
 */
#include "monitor/vigrem/app_checker.h"

#include <cstring>

#include "monitor/vigrem/monitor_trace.h"
#include "monitor/vigrem/monitor_util.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/thread/process.h"

namespace vigrem {

// Holds full copies instead of pointers into the map, because unregisterApp removes the record
// before announce runs.
struct CAppChecker::Announcements {
  std::vector<CApplication> records;
};

namespace {

constexpr HRESULT kAlreadyRegistered = static_cast<HRESULT>(0x80071392u);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kMapFull = static_cast<HRESULT>(0x8000FFFFu);
constexpr DWORD kLivenessWaitMs = 10;

}  // namespace

CShmAppMap::CShmAppMap() { createHashTable(kApplicationMapName, kCapacity); }

CAppChecker::CAppChecker(TickSource tick) : m_tick(std::move(tick)) {
  if (!m_tick) m_tick = [] { return GetTickCount(); };
  // Records left by an earlier monitor process: supervised again from here.
  std::lock_guard<std::mutex> lock(m_lock);
  TableLock map_lock(m_map);
  for (auto* e = m_map.GetFirstEntry(); e != nullptr; e = m_map.GetNextEntry(e)) {
    // Ends the name before supervise uses it as a string key for m_handles.
    e->value.m_wszName[127] = 0;
    // A handle value stored by another process means nothing in this one, so supervise opens a new
    // handle from the stored process id.
    if (e->value.m_dwActive != 0) supervise(e->value, e->value.m_dwAppProcessId);
  }
}

// The check thread must be gone before the handles it waits on are closed. A derived class should
// call stopChecking in its own destructor: once this one runs, onAppStateChanged resolves to the
// base version.
CAppChecker::~CAppChecker() {
  stopChecking();
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [name, handle] : m_handles)
    if (handle != nullptr) CloseHandle(handle);
  m_handles.clear();
}

bool CAppChecker::mayChange(const CApplication& record, const PipePeer& peer) const {
  return peer.privileged() || record.m_dwProcessId == peer.pid;
}

// Starts with release, so that a handle still stored under this name is closed instead of being
// overwritten and leaked. OpenProcess may fail; the null is stored all the same, and the next
// checkApplications then treats the application as ended.
void CAppChecker::supervise(CApplication& record, DWORD pid) {
  release(record);
  record.m_dwActive = 1;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  m_handles[record.m_wszName] = process;
  record.m_qwProcess = static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(process)));
}

// Can be called on a record that has no handle. The record stays in the map as inactive, which
// lets registerApp take the same name again.
void CAppChecker::release(CApplication& record) {
  auto it = m_handles.find(record.m_wszName);
  if (it != m_handles.end()) {
    if (it->second != nullptr) CloseHandle(it->second);
    m_handles.erase(it);
  }
  record.m_qwProcess = 0;
  record.m_dwActive = 0;
}

// The report tick is refreshed before the comparison, so repeating an unchanged status still
// counts as a sign of life for the time-out. A status going from 2 to 2 returns false and queues
// nothing; 2 to 3 queues a copy with m_dwPrevStatus 2.
bool CAppChecker::fireNewState(CApplication& record, uint32_t code, uint32_t status,
                               Announcements& out) {
  record.m_dwPrevStatus = record.m_dwStatus;
  record.m_dwStatus = status;
  record.m_dwNotification = code;
  record.m_dwLastReport = m_tick();
  record.m_dwOpcode = code;
  if (record.m_dwStatus == record.m_dwPrevStatus) return false;
  out.records.push_back(record);
  return true;
}

// Runs with m_lock still held by the caller. An override of onAppStateChanged must therefore not
// call a record operation of this object, since std::mutex can't be locked twice by one thread.
void CAppChecker::announce(Announcements& out) {
  for (const CApplication& record : out.records) {
    Trace(kTypeInfo, kLevelApplication, u"CAppChecker::fireNewState: %ls(%ls) OldStatus(0x%x) NewStatus(0x%x)",
          MonitorCodeName(record.m_dwOpcode), record.m_wszName,
          static_cast<unsigned>(record.m_dwPrevStatus), static_cast<unsigned>(record.m_dwStatus));
    onAppStateChanged(record);
  }
}

HRESULT CAppChecker::registerApp(const CApplication& telegram, const PipePeer& peer) {
  Trace(kTypeInfo, kLevelApplication, u"CAppChecker::registerApp(%ls)", telegram.m_wszName);
  if (!peer.privileged() && telegram.m_dwAppProcessId != peer.pid) {
    Trace(kTypeWarning, kLevelApplication,
          u"CAppChecker::registerApp(%ls). pid(%u) may not register pid(%u)", telegram.m_wszName,
          static_cast<unsigned>(peer.pid), static_cast<unsigned>(telegram.m_dwAppProcessId));
    return E_ACCESSDENIED;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  Announcements out;
  HRESULT hr = S_OK;
  {
    TableLock map_lock(m_map);
    CApplication* record = m_map.FindValue(telegram.m_wszName);
    if (record == nullptr) {
      record = m_map.insertByPtr(telegram.m_wszName, &telegram);
      if (record == nullptr) {
        Trace(kTypeInfo, kLevelApplication, u"CAppChecker::registerApp(%ls). should never occur!!",
              telegram.m_wszName);
        return kMapFull;
      }
      supervise(*record, telegram.m_dwAppProcessId);
      // The inserted copy already carries the telegram's status. Resetting it first makes
      // fireNewState see a change from undefined to the reported status.
      record->m_dwStatus = APP_STATE_UNDEFINED;
      fireNewState(*record, APP_NOTIF_REGISTER, telegram.m_dwStatus, out);
    } else if (record->m_dwActive != 0) {
      Trace(kTypeWarning, kLevelApplication, u"CAppChecker::registerApp(%ls). Already exists!!",
            telegram.m_wszName);
      hr = kAlreadyRegistered;
    } else {
      // A record that timed out or whose process ended is taken over. Its old status stays, so the
      // announcement shows, for instance, timed out as the previous status.
      record->m_dwAppProcessId = telegram.m_dwAppProcessId;
      record->m_dwProcessId = telegram.m_dwProcessId;
      record->m_dwTimeout = telegram.m_dwTimeout;
      supervise(*record, telegram.m_dwAppProcessId);
      fireNewState(*record, APP_NOTIF_REGISTER, telegram.m_dwStatus, out);
    }
  }
  announce(out);
  return hr;
}

HRESULT CAppChecker::unregisterApp(const WCHAR* name, const PipePeer& peer) {
  std::lock_guard<std::mutex> lock(m_lock);
  Announcements out;
  HRESULT hr = S_OK;
  {
    TableLock map_lock(m_map);
    CApplication* record = m_map.FindValue(name);
    if (record == nullptr) {
      Trace(kTypeWarning, kLevelApplication, u"CAppChecker::unregisterApp(%ls). Not found!!", name);
      return kNotFound;
    }
    if (!mayChange(*record, peer)) return E_ACCESSDENIED;
    // Released before fireNewState, so the announced copy shows an inactive record without a
    // handle. The copy has to be queued before Remove, which ends the record's life.
    release(*record);
    fireNewState(*record, APP_NOTIF_UNREGISTER, APP_STATE_UNDEFINED, out);
    if (!m_map.Remove(name)) hr = E_FAIL;
  }
  announce(out);
  return hr;
}

HRESULT CAppChecker::setAppStatus(const WCHAR* name, DWORD status, const PipePeer& peer) {
  std::lock_guard<std::mutex> lock(m_lock);
  Announcements out;
  HRESULT hr = S_OK;
  {
    TableLock map_lock(m_map);
    CApplication* record = m_map.FindValue(name);
    if (record == nullptr) {
      Trace(kTypeWarning, kLevelApplication, u"CAppChecker::setAppStatus(%ls). Not found!!", name);
      return kNotFound;
    }
    if (!mayChange(*record, peer)) return E_ACCESSDENIED;
    // This changes the status but not m_dwActive: a record that has timed out is supervised again
    // only through registerApp.
    hr = fireNewState(*record, APP_NOTIF_STATE_CHANGE, status, out) ? S_OK : S_FALSE;
    if (hr == S_FALSE)
      Trace(kTypeInfo, kLevelApplication, u"setAppStatus::state hasn't been changed!: %ls", name);
  }
  announce(out);
  return hr;
}

HRESULT CAppChecker::getAppStatus(const WCHAR* name) {
  std::lock_guard<std::mutex> lock(m_lock);
  TableLock map_lock(m_map);
  const CApplication* record = m_map.FindValue(name);
  if (record == nullptr) {
    Trace(kTypeInfo, kLevelApplication, u"CAppChecker::getAppStatus(%ls). Not found!!", name);
    return kNotFound;
  }
  Trace(kTypeInfo, kLevelApplication, u"CAppChecker::getAppStatus(%ls). Status(0x%x)", name,
        static_cast<unsigned>(record->m_dwStatus));
  return static_cast<HRESULT>(record->m_dwStatus);
}

void CAppChecker::checkApplications() {
  std::lock_guard<std::mutex> lock(m_lock);
  Announcements out;
  {
    TableLock map_lock(m_map);
    // Read after both locks are taken, so a report stamped by setAppStatus can't be later than
    // this tick.
    const DWORD now = m_tick();
    for (auto* e = m_map.GetFirstEntry(); e != nullptr; e = m_map.GetNextEntry(e)) {
      CApplication& record = e->value;
      if (record.m_dwActive == 0) continue;
      auto it = m_handles.find(record.m_wszName);
      HANDLE process = it != m_handles.end() ? it->second : nullptr;
      // WAIT_TIMEOUT is the good case: the process object isn't signalled, so the process still
      // runs. Each running process can cost the round up to kLivenessWaitMs.
      if (process == nullptr || WaitForSingleObject(process, kLivenessWaitMs) != WAIT_TIMEOUT) {
        // Queued before release, so unlike in unregisterApp the announced copy still shows the
        // record as active.
        fireNewState(record, APP_NOTIF_UNEXPECTED, APP_STATE_UNEXPECTED, out);
        release(record);
        continue;
      }
      const DWORD last = record.m_dwLastReport;
      const DWORD elapsed = now >= last ? now - last : (0xFFFFFFFFu - last) + now;
      if (record.m_dwTimeout != 0 && elapsed > record.m_dwTimeout) {
        fireNewState(record, APP_NOTIF_TIMEOUT, APP_STATE_TIMEOUTED, out);
        release(record);
      }
    }
  }
  announce(out);
}

HRESULT CAppChecker::startChecking() {
  if (m_thread.joinable()) return S_FALSE;
  if (m_hStop == nullptr) m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hStop == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  ResetEvent(m_hStop);
  // One wait serves as both pacing and stop signal: a time-out starts a round, a set event ends
  // the loop. The first round comes one period after the start.
  m_thread = std::thread([this] {
    while (WaitForSingleObject(m_hStop, kCheckPeriodMs) == WAIT_TIMEOUT) checkApplications();
  });
  return S_OK;
}

HRESULT CAppChecker::stopChecking() {
  if (m_thread.joinable()) {
    // The order matters: signal, join, then close, because the thread waits on this handle. It
    // must not be called from the check thread, for instance out of onAppStateChanged, as a thread
    // can't join itself.
    SetEvent(m_hStop);
    m_thread.join();
  }
  if (m_hStop != nullptr) CloseHandle(m_hStop);
  m_hStop = nullptr;
  return S_OK;
}

}  // namespace vigrem
