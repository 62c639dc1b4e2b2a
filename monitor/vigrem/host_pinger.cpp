/*
 * Pings hosts at intervals and publishes their state in a shared map keyed by dotted address, with
 * one thread per address. startLifeBeat joins an existing entry or inserts one, makes the first
 * ping itself and then starts pingThread, which repeats ping, store, announce and the decision
 * whether the host is still wanted. stopLifeBeat only lowers a count; the thread removes the entry
 * later. m_threads and m_starters are guarded by m_lock, the entries by the map's mutex, and pings
 * run without the map's mutex. The m_hStop event ends waits and threads together.
 */
#include "monitor/vigrem/host_pinger.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "monitor/vigrem/monitor_trace.h"
#include "monitor/vigrem/monitor_util.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/icmp_echo.h"
#include "platform/registry/registry_api.h"

namespace vigrem {
namespace {

constexpr HRESULT kNotReachable = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kNotStored = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kNoThread = static_cast<HRESULT>(0x8000FFFFu);
constexpr DWORD kNoIcmp = 0xFFFFFFFFu;
constexpr DWORD kTimedOut = 11010;  // IP_REQ_TIMED_OUT
constexpr DWORD kLevelPing = 1;
constexpr DWORD kLevelPingThread = 33;
constexpr DWORD kLevelPingSuccess = 256;
constexpr DWORD kLevelPingFailure = 512;

// A missing value, a wrong type or any other registry error gives the fallback, so callers need no
// error path.
DWORD Setting(const WCHAR* name, DWORD fallback) {
  DWORD value = 0, size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG", name, RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS)
    return fallback;
  return value;
}

// "LocalIP" of the discovery settings as a source address, if it is one.
bool LocalSource(in_addr_t* source) {
  WCHAR text[51] = {};
  // 100 bytes are 50 characters of the 51 in the zeroed buffer, so the last one stays 0 and the
  // text is terminated whatever the registry returns.
  DWORD size = 100;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery", u"LocalIP", RRF_RT_REG_SZ,
                   nullptr, text, &size) != ERROR_SUCCESS)
    return false;
  std::string narrow = zyl::platform::Utf16ToUtf8Lossy(text);
  if (narrow.size() <= 6) return false;
  in_addr address{};
  if (inet_pton(AF_INET, narrow.c_str(), &address) != 1) return false;
  *source = address.s_addr;
  return true;
}

DWORD Elapsed(DWORD now, DWORD since) { return now >= since ? now - since : (0xFFFFFFFFu - since) + now; }

}  // namespace

// The values a ping needs, copied out under the map's mutex. A pointer into the map couldn't be
// used during the ping, as the entry may be changed or removed meanwhile.
struct CHostPinger::Snapshot {
  std::u16string ip;
  std::u16string host;
  uint32_t address;
  DWORD icmp_timeout;
  int32_t life_beats;
};

std::u16string DottedAddress(uint32_t address) {
  return zyl::platform::FormatW(u"%d.%d.%d.%d", static_cast<int>(address & 0xFF),
                                static_cast<int>((address >> 8) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
                                static_cast<int>(address >> 24));
}

CShmPingMap::CShmPingMap() { createHashTable(kPingMapName, kCapacity); }

CHostPinger::CHostPinger(TickSource tick) : m_tick(std::move(tick)) {
  if (!m_tick) m_tick = [] { return GetTickCount(); };
  m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TableLock lock(m_map);
  // Entries left in the shared map by an earlier process have no ping thread here and would never
  // be refreshed or removed, so the map starts empty.
  m_map.Clear();
}

CHostPinger::~CHostPinger() {
  stopPinging();
  {
    TableLock lock(m_map);
    m_map.Clear();
  }
  if (m_hStop != nullptr) CloseHandle(m_hStop);
}

// Polls without waiting. The event is manual-reset and nothing here resets it, so after
// stopPinging the object stays stopped and startLifeBeat answers kNoThread.
bool CHostPinger::stopping() const {
  return m_hStop != nullptr && WaitForSingleObject(m_hStop, 0) == WAIT_OBJECT_0;
}

void CHostPinger::stopPinging() {
  if (m_hStop != nullptr) SetEvent(m_hStop);
  std::map<std::u16string, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The threads are moved out and joined without m_lock, because a running pingThread takes that
    // lock in forgetEndedStarters and the join would otherwise never end.
    threads.swap(m_threads);
  }
  for (auto& [ip, thread] : threads)
    if (thread.joinable()) thread.join();
}

HRESULT CHostPinger::startLifeBeat(const CPingHost& request, bool life_beat, const PipePeer& peer) {
  CPingHost record = request;
  record.m_wszHost[255] = 0;
  Trace(kTypeInfo, kLevelPing, u"CHostPinger::startLifeBeat() pwszHost(%ls)-->", record.m_wszHost);
  if (stopping()) return kNoThread;
  const std::u16string ip = record.m_dwAddress != 0 ? DottedAddress(record.m_dwAddress) : std::u16string();
  // The caller's address text is discarded and rebuilt from the number, so text and number can't
  // disagree.
  std::memset(record.m_wszIP, 0, sizeof(record.m_wszIP));
  std::memcpy(record.m_wszIP, ip.c_str(), ip.size() * sizeof(WCHAR));
  record.m_dwFamily = kFamilyHost;
  record.m_dwLength = sizeof(CPingHost);
  // An entry whose first ping is still running (outside the map's mutex)
  // has no result yet: its result is waited for, within that ping's time,
  // rather than the placeholder answered.
  const DWORD asked = GetTickCount();
  // Measured with GetTickCount instead of m_tick, since an injected clock might not advance while
  // this loop waits. The map's mutex is released between the polls so that setPingResult can store
  // the awaited result.
  for (;;) {
    {
      TableLock lock(m_map);
      const CPingHost* known = m_map.FindValue(record.m_wszIP);
      if (known == nullptr || known->m_nResultCount != 0 ||
          Elapsed(GetTickCount(), asked) > FirstPingMs(*known))
        break;
    }
    if (WaitForSingleObject(m_hStop, 10) == WAIT_OBJECT_0) return kNoThread;
  }
  {
    TableLock lock(m_map);
    // A known address costs no ping: the caller gets the stored result, and a life-beat adds to
    // the count that keeps the entry alive.
    if (CPingHost* known = m_map.FindValue(record.m_wszIP)) {
      if (life_beat) ++known->m_nLifeBeatCount;
      HRESULT stored = known->m_hrResult;
      Trace(kTypeWarning, kLevelPing, u"IP(%ls) already exists in the map.", known->m_wszIP);
      Trace(kTypeWarning, kLevelPing, u"LBCount(%d) hrPing(0x%x)<--", known->m_nLifeBeatCount,
            static_cast<unsigned>(stored));
      if (life_beat) {
        std::lock_guard<std::mutex> starters(m_lock);
        m_starters[ip].insert(peer.pid);
      }
      return stored;
    }
    const DWORD now = m_tick();
    // There are two ways to keep an entry: a life-beat holds it by count, a single ping by its
    // start tick and the keep time. pingThread tests both.
    record.m_nLifeBeatCount = life_beat ? 1 : 0;
    record.m_dwSinglePing = life_beat ? 0 : 1;
    record.m_dwSinglePingTick = life_beat ? 0 : now;
    record.m_hrResult = kNotReachable;  // until the first result
    record.m_hrPrevResult = kNotReachable;
    record.m_nResultCount = 0;
    record.m_dwResultTick = 0;
    if (record.m_dwCycle == 0) record.m_dwCycle = Setting(u"PING_UPDATE_CYCLE", kDefaultCycleMs);
    if (record.m_dwKeepTime == 0) record.m_dwKeepTime = Setting(u"PING_UPDATE_DELAY", kDefaultKeepTimeMs);
    if (record.m_dwIcmpTimeout == 0) record.m_dwIcmpTimeout = Setting(u"CS_ICMP_TIMEOUT", kDefaultIcmpTimeoutMs);
    // Zero fields have been filled from the registry by now, so the limits apply to requested and
    // configured values alike. The keep time has only an upper limit.
    record.m_dwCycle = std::clamp<DWORD>(record.m_dwCycle, kMinCycleMs, kMaxCycleMs);
    record.m_dwIcmpTimeout = std::clamp<DWORD>(record.m_dwIcmpTimeout, kMinIcmpTimeoutMs, kMaxIcmpTimeoutMs);
    record.m_dwKeepTime = std::min<DWORD>(record.m_dwKeepTime, kMaxKeepTimeMs);
    // An address of 0 gave an empty text above and is refused here, as it can't serve as a key.
    if (ip.empty() || m_map.insertByPtr(record.m_wszIP, &record) == nullptr) {
      Trace(kTypeInfo, kLevelPing, u"CHostPinger::startLifeBeat() g_ShmPingMap.insertByPtr(%ls) failed!",
            record.m_wszIP);
      return kNotStored;
    }
  }
  if (life_beat) {
    std::lock_guard<std::mutex> starters(m_lock);
    m_starters[ip].insert(peer.pid);
  }
  // The first ping, outside the map's mutex; its result is the entry's first
  // and is not announced.
  Snapshot host{ip, record.m_wszHost, record.m_dwAddress, record.m_dwIcmpTimeout, record.m_nLifeBeatCount};
  const DWORD status = pingOnce(host);
  const HRESULT hr = status == 0 ? S_OK : kNotReachable;
  CPingHost unannounced;
  // As the first result it makes setPingResult return false, so the copy stays unused and the
  // caller learns the outcome from the return value.
  setPingResult(ip, hr, &unannounced);
  if (status == 0)
    Trace(kTypeInfo, kLevelPing, u"CHostPinger::startLifeBeat(%ls) Succeeded!", ip.c_str());
  else
    Trace(kTypeInfo, kLevelPing, u"CHostPinger::startLifeBeat(%ls) first ping failed! nStatus(%d)", ip.c_str(),
          static_cast<int>(status));
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_threads.find(ip);
  if (it != m_threads.end()) {
    // The previous thread of this address has removed its entry and ends.
    if (it->second.joinable()) it->second.join();
    m_threads.erase(it);
  }
  // Tested under m_lock. stopPinging sets the event before it takes that lock to collect the
  // threads, so either the stop is seen here or the new thread is in m_threads in time to be
  // joined.
  if (stopping()) return kNoThread;
  try {
    m_threads.emplace(ip, std::thread(&CHostPinger::pingThread, this, ip));
  } catch (const std::system_error&) {
    // Without its thread the entry would keep its first result for good, so it is taken out again.
    TableLock map_lock(m_map);
    m_map.Remove(ip.c_str());
    return kNoThread;
  }
  return hr;
}

HRESULT CHostPinger::stopLifeBeat(const CPingHost& request, const PipePeer& peer) {
  const std::u16string ip = DottedAddress(request.m_dwAddress);
  WCHAR host[256];
  std::memcpy(host, request.m_wszHost, sizeof(host));
  host[255] = 0;
  Trace(kTypeInfo, kLevelPing, u"CHostPinger::stopLifeBeat() pwszHost(%ls) IP(%ls) -->", host, ip.c_str());
  std::lock_guard<std::mutex> lock(m_lock);
  TableLock map_lock(m_map);
  CPingHost* known = m_map.FindValue(ip.c_str());
  if (known == nullptr) {
    Trace(kTypeWarning, kLevelPing, u"CHostPinger::stopLifeBeat() not found in map <--");
    return E_INVALIDARG;
  }
  auto& starters = m_starters[ip];
  auto mine = starters.find(peer.pid);
  if (mine != starters.end()) {
    starters.erase(mine);
  } else if (!peer.privileged() || starters.empty()) {
    // Neither a life-beat of this process nor one the superuser may end.
    if (!peer.privileged()) return E_ACCESSDENIED;
  } else {
    // The superuser ends a life-beat that another process started; the first recorded starter is
    // the one dropped.
    starters.erase(starters.begin());
  }
  // The entry stays even at 0. pingThread drops it when its next decision finds neither a
  // life-beat nor keep time left, and a life-beat that arrives before then carries on with the
  // same entry and thread.
  --known->m_nLifeBeatCount;
  Trace(kTypeWarning, kLevelPing, u"CHostPinger::stopLifeBeat() Ref(%d) <--", known->m_nLifeBeatCount);
  return S_OK;
}

// Returns true, with a copy taken under the mutex, only for a real change. S_OK followed by
// kNotReachable is one; the same result twice isn't.
bool CHostPinger::setPingResult(const std::u16string& ip, HRESULT result, CPingHost* changed) {
  TableLock lock(m_map);
  CPingHost* record = m_map.FindValue(ip.c_str());
  if (record == nullptr) return false;
  record->m_hrPrevResult = record->m_hrResult;
  record->m_hrResult = result;
  record->m_dwResultTick = m_tick();
  ++record->m_nResultCount;
  // The value before the first result is a placeholder, so the step from it to the first real
  // result doesn't count as a change.
  if (record->m_nResultCount == 1 || record->m_hrPrevResult == result) return false;
  *changed = *record;
  return true;
}

// The host's time-out is shared out over the tries, so the echoes together stay within it; the
// pauses between them come on top. The result is 0, kTimedOut, or kNoIcmp if no probe could be
// sent, which includes a stop before the first try.
DWORD CHostPinger::pingOnce(const Snapshot& host) {
  const DWORD try_timeout = host.icmp_timeout / kTries;
  DWORD status = kNoIcmp;
  in_addr_t source = 0;
  const bool has_source = LocalSource(&source);
  for (DWORD attempt = 0; attempt < kTries && !stopping(); ++attempt) {
    zyl::platform::IcmpEcho probe;
    if (!probe.Available() || (has_source && !probe.BindSource(source))) {
      status = kNoIcmp;
      continue;
    }
    const DWORD started = GetTickCount();
    status = probe.Echo(static_cast<in_addr_t>(host.address), try_timeout, [this] { return stopping(); })
                 ? 0
                 : kTimedOut;
    const DWORD rtt = GetTickCount() - started;
    DWORD type = kTypeInfo, level = kLevelPingSuccess;
    if (status != 0) {
      // Only the last failed try is an error; earlier ones are warnings, as another try follows.
      type = attempt + 1 < kTries ? kTypeWarning : kTypeError;
      level = attempt + 1 < kTries ? kLevelPingSuccess : kLevelPingFailure;
    }
    Trace(type, level, u"CHostPinger::PingThread(%ls) IP(%ls). RTT(%lu) nTry(%d) LB(%d) nStatus(%d)",
          host.host.c_str(), host.ip.c_str(), static_cast<unsigned long>(rtt), static_cast<int>(attempt),
          host.life_beats, static_cast<int>(HRESULT_FROM_WIN32(status)));
    if (status == 0) break;
    // No pause after the last try, and a stop cuts the pause short.
    if (attempt + 1 < kTries && WaitForSingleObject(m_hStop, kTryPauseMs) == WAIT_OBJECT_0) break;
  }
  return status;
}

// A process that ended without calling stopLifeBeat would otherwise keep its host pinged forever.
// Its ids are dropped here and the entry's count is lowered by as many.
void CHostPinger::forgetEndedStarters(const std::u16string& ip) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_starters.find(ip);
  if (it == m_starters.end()) return;
  int ended = 0;
  for (auto pid = it->second.begin(); pid != it->second.end();) {
    if (ProcessEnded(*pid)) {
      pid = it->second.erase(pid);
      ++ended;
    } else {
      ++pid;
    }
  }
  if (ended == 0) return;
  TableLock map_lock(m_map);
  if (CPingHost* record = m_map.FindValue(ip.c_str())) record->m_nLifeBeatCount -= ended;
}

void CHostPinger::pingThread(std::u16string ip) {
  for (;;) {
    const DWORD started = m_tick();
    Snapshot host{};
    DWORD cycle = kDefaultCycleMs;
    {
      TableLock lock(m_map);
      const CPingHost* record = m_map.FindValue(ip.c_str());
      if (record == nullptr) return;
      host = Snapshot{ip, record->m_wszHost, record->m_dwAddress, record->m_dwIcmpTimeout, record->m_nLifeBeatCount};
      cycle = record->m_dwCycle;
    }
    const DWORD status = pingOnce(host);
    // A stop interrupts the echo and looks like a time-out, so this result is thrown away instead
    // of being stored and announced as a lost host.
    if (stopping()) return;
    CPingHost changed;
    const std::u16string& name = host.host;
    if (setPingResult(ip, status == 0 ? S_OK : kNotReachable, &changed)) {
      Trace(kTypeWarning, kLevelPingThread, u"CHostPinger::onStateChanged(%ls, %ls) hrPing(0x%x)", name.c_str(),
            ip.c_str(), static_cast<unsigned>(changed.m_hrResult));
      onStateChanged(changed);
    }
    // Done before the decision below, so that a life-beat of an ended process doesn't hold the
    // host for one more cycle.
    forgetEndedStarters(ip);
    {
      // Whether the host is still wanted, decided and acted on under the
      // map's mutex, so that a new request never meets a removed entry.
      TableLock lock(m_map);
      const CPingHost* record = m_map.FindValue(ip.c_str());
      if (record == nullptr) return;
      // With no life-beat, a single ping made at tick 10000 with a keep time of 5000 is still
      // wanted at 14999 and dropped at 15000.
      const bool wanted = record->m_nLifeBeatCount > 0 ||
                          (record->m_dwSinglePing != 0 &&
                           Elapsed(m_tick(), record->m_dwSinglePingTick) < record->m_dwKeepTime);
      if (!wanted) {
        Trace(kTypeInfo, kLevelPingThread, u"CHostPinger::PingThread(%ls) IP(%ls) <---", name.c_str(), ip.c_str());
        m_map.Remove(ip.c_str());
        return;
      }
    }
    const DWORD spent = Elapsed(m_tick(), started);
    // The cycle runs from start to start: with a cycle of 5000 and 1200 spent, the wait is 3800. A
    // round that took the whole cycle or longer is followed by the next one at once.
    if (spent < cycle && WaitForSingleObject(m_hStop, cycle - spent) == WAIT_OBJECT_0) return;
  }
}

}  // namespace vigrem
