// CPingCache: the ping library's own pings and its table of host states.
//
// A ping is up to `attempts` ICMP echoes of `timeout_ms` each, with the
// caller's pause between them; the first answer gives S_OK, none E_FAIL.
// Every ping's result is kept per address; a cached ping answers from a
// result younger than the cache lifetime without sending anything, so that
// callers who ask often (the transports' connects and watchdogs) pay for one
// ping per host and lifetime. A host that stops answering is seen down with
// the first ping after its result expired.
//
// Only one ping per address is under way: a cached ping that finds another
// thread pinging the same host waits for that ping's result (at most as long
// as that ping can take). Full pings always ping.
//
// Owner: the library's process-wide state (or a test). Threads: any; one
// mutex guards the table and is never held while pinging.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "monitor/plonder/echo_settings.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

namespace plonder {

class CPingCache {
 public:
  // One echo to `address` (network byte order): true when it answered within
  // `timeout_ms`. Called without any lock held, from the pinging thread.
  using EchoFunction = std::function<bool(DWORD address, DWORD timeout_ms)>;

  // The table keeps at most this many hosts; expired ones go first.
  static constexpr size_t kMaxHosts = 1024;

  CPingCache(const EchoSettings& settings, EchoFunction echo);
  CPingCache(const CPingCache&) = delete;
  CPingCache& operator=(const CPingCache&) = delete;

  // Pings now and keeps the result. E_INVALIDARG for address 0.
  HRESULT Ping(DWORD address, DWORD pause_ms);
  // The kept result while it is younger than the lifetime, else Ping(0 pause).
  HRESULT CachedPing(DWORD address);

  // Up to the configured attempts of one echo each, with `pause_ms` between
  // them; nothing is kept. S_OK at the first answer, else E_FAIL.
  HRESULT Echoes(DWORD address, DWORD pause_ms) {
    return Echoes(address, pause_ms, settings_.timeout_ms, settings_.attempts);
  }
  // The same with `attempts` (at least one) echoes of `timeout_ms`.
  HRESULT Echoes(DWORD address, DWORD pause_ms, DWORD timeout_ms, DWORD attempts);

  const EchoSettings& settings() const { return settings_; }
  // Hosts in the table.
  size_t Size();

 private:
  struct Host {
    HRESULT result = E_FAIL;
    ULONGLONG tick = 0;    // when the result was found
    bool known = false;    // a result was found
    bool pinging = false;  // a ping is under way
  };

  void Store(DWORD address, HRESULT result);
  bool Fresh(const Host& host, ULONGLONG now) const;
  void MakeRoom(ULONGLONG now);

  const EchoSettings settings_;
  const EchoFunction echo_;
  std::mutex lock_;
  std::condition_variable pinged_;
  std::unordered_map<DWORD, Host> hosts_;
};

}  // namespace plonder
