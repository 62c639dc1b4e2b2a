// CHostPinger: pinging of hosts on request of other processes. One record per
// pinged IPv4 address in the ping map "Global\Ping Map (Central Ping
// Server)" (256 hosts, keyed by the dotted address), one thread per host that
// pings it every cycle with up to 3 ICMP echo tries, and an announcement
// (onStateChanged) whenever a host's reachability changes after its first
// result.
//
// A host is pinged while life-beats started for it outnumber those stopped,
// or, after a plain ping request, for its keep time. Life-beats of a process
// that has ended are stopped for it. A stop comes from a process that started
// a life-beat for the host (or from the superuser).
//
// The record's key is made from its address, never taken from the request;
// cycle, ICMP time-out and keep time are bounded (kMin*/kMax*). No ping runs
// and no announcement is made under the map's mutex. The owner stops the
// ping threads (stopPinging, also run by the destructor): they end within one
// try's wait.
//
// Threads: requests from pipe threads, one thread per host.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/ipc/shm_str_hash.h"
#include "monitor/vigrem/monitor_dispatch.h"

namespace vigrem {

inline constexpr const WCHAR* kPingMapName = u"Global\\Ping Map (Central Ping Server)";

class CShmPingMap : public zyl::CShmStrHash<WCHAR, 64, CPingHost> {
 public:
  static constexpr int kCapacity = 256;
  CShmPingMap();
};

class CHostPinger {
 public:
  static constexpr DWORD kDefaultCycleMs = 1000;
  static constexpr DWORD kDefaultKeepTimeMs = 60000;
  static constexpr DWORD kDefaultIcmpTimeoutMs = 2000;
  static constexpr DWORD kMinCycleMs = 100;
  static constexpr DWORD kMaxCycleMs = 600000;
  static constexpr DWORD kMinIcmpTimeoutMs = vigrem::kMinIcmpTimeoutMs;
  static constexpr DWORD kMaxIcmpTimeoutMs = vigrem::kMaxIcmpTimeoutMs;
  static constexpr DWORD kMaxKeepTimeMs = 24 * 3600 * 1000;
  static constexpr DWORD kTries = kPingTries;
  static constexpr DWORD kTryPauseMs = kPingTryPauseMs;
  using TickSource = std::function<DWORD()>;

  explicit CHostPinger(TickSource tick = {});
  virtual ~CHostPinger();
  CHostPinger(const CHostPinger&) = delete;
  CHostPinger& operator=(const CHostPinger&) = delete;

  // The owner's announcement of a host whose reachability changed.
  virtual void onStateChanged(const CPingHost& record) { (void)record; }

  // 0 / 0x80004005 (first ping), the stored result of a known host (that
  // of its first ping, waited for while it runs),
  // 0x8007000E (not stored), 0x8000FFFF (no thread).
  HRESULT startLifeBeat(const CPingHost& request, bool life_beat, const PipePeer& peer);
  // 0, 0x80070057 (unknown host), E_ACCESSDENIED (no life-beat of the peer).
  HRESULT stopLifeBeat(const CPingHost& request, const PipePeer& peer);
  // Ends every ping thread.
  void stopPinging();

 private:
  struct Snapshot;
  void pingThread(std::u16string ip);
  // The ICMP status of the last try (0 = reachable).
  DWORD pingOnce(const Snapshot& host);
  // Stores a result; true (and *changed filled) when it is a change to
  // announce.
  bool setPingResult(const std::u16string& ip, HRESULT result, CPingHost* changed);
  void forgetEndedStarters(const std::u16string& ip);
  bool stopping() const;

  TickSource m_tick;
  CShmPingMap m_map;
  std::mutex m_lock;  // threads and starters; never held while pinging
  std::map<std::u16string, std::thread> m_threads;
  std::map<std::u16string, std::multiset<DWORD>> m_starters;
  HANDLE m_hStop = nullptr;
};

// The dotted text of an address (first octet in the lowest byte).
std::u16string DottedAddress(uint32_t address);

}  // namespace vigrem
