/*
 * Sends echoes through the function given at construction and keeps each host's last result in a
 * table under one mutex. CachedPing marks a host as pinging, releases the lock, sends the echoes,
 * and lets Store record the result, clear the mark and wake the waiters.
 */
#include "monitor/plonder/ping_cache.h"

#include <algorithm>
#include <chrono>

#include "platform/base/errors.h"
#include "platform/base/win_time.h"

namespace plonder {
namespace {

constexpr DWORD kMaxPauseMs = 60000;

}  // namespace

CPingCache::CPingCache(const EchoSettings& settings, EchoFunction echo)
    : settings_(settings), echo_(std::move(echo)) {}

HRESULT CPingCache::Echoes(DWORD address, DWORD pause_ms, DWORD timeout_ms, DWORD attempts) {
  attempts = std::max<DWORD>(attempts, 1);
  for (DWORD attempt = 0; attempt < attempts; ++attempt) {
    // The pause comes only between echoes: three attempts with a pause of 20 sleep at most twice.
    // The cap also keeps an INFINITE pause from blocking the thread forever.
    if (attempt != 0 && pause_ms != 0) Sleep(std::min(pause_ms, kMaxPauseMs));
    if (echo_(address, timeout_ms)) return S_OK;
  }
  return E_FAIL;
}

bool CPingCache::Fresh(const Host& host, ULONGLONG now) const {
  // Both ticks are read under the lock, so now is not before host.tick and the unsigned difference
  // cannot wrap.
  return host.known && now - host.tick < settings_.cache_lifetime_ms;
}

void CPingCache::MakeRoom(ULONGLONG now) {
  if (hosts_.size() < kMaxHosts) return;
  for (auto it = hosts_.begin(); it != hosts_.end();)
    it = !it->second.pinging && !Fresh(it->second, now) ? hosts_.erase(it) : std::next(it);
  // If dropping expired hosts was not enough, results still fresh go too, in table order rather
  // than by age, until one place is free. Hosts being pinged stay.
  for (auto it = hosts_.begin(); hosts_.size() >= kMaxHosts && it != hosts_.end();)
    it = !it->second.pinging ? hosts_.erase(it) : std::next(it);
}

void CPingCache::Store(DWORD address, HRESULT result) {
  std::lock_guard<std::mutex> hold(lock_);
  const ULONGLONG now = GetTickCount64();
  // A host already in the table needs no room, so nobody is evicted for it.
  if (hosts_.find(address) == hosts_.end()) MakeRoom(now);
  Host& host = hosts_[address];
  host.result = result;
  host.tick = now;
  host.known = true;
  host.pinging = false;
  pinged_.notify_all();
}

size_t CPingCache::Size() {
  std::lock_guard<std::mutex> hold(lock_);
  return hosts_.size();
}

HRESULT CPingCache::Ping(DWORD address, DWORD pause_ms) {
  if (address == 0) return E_INVALIDARG;
  const HRESULT result = Echoes(address, pause_ms);
  Store(address, result);
  return result;
}

HRESULT CPingCache::CachedPing(DWORD address) {
  if (address == 0) return E_INVALIDARG;
  {
    std::unique_lock<std::mutex> hold(lock_);
    auto it = hosts_.find(address);
    if (it != hosts_.end() && it->second.pinging) {
      // Another thread pings this host: its result is the answer. The bound
      // is the longest that ping can take, plus slack.
      const auto bound = std::chrono::milliseconds(
          static_cast<ULONGLONG>(std::max<DWORD>(settings_.attempts, 1)) * settings_.timeout_ms +
          2000);
      pinged_.wait_for(hold, bound, [&] {
        auto found = hosts_.find(address);
        return found == hosts_.end() || !found->second.pinging;
      });
      // The lock was released during the wait and the table may have changed, so the old iterator
      // must not be used.
      it = hosts_.find(address);
      if (it != hosts_.end() && it->second.known && !it->second.pinging) return it->second.result;
    }
    const ULONGLONG now = GetTickCount64();
    if (it != hosts_.end() && !it->second.pinging && Fresh(it->second, now))
      return it->second.result;
    if (it == hosts_.end()) {
      MakeRoom(now);
      it = hosts_.emplace(address, Host{}).first;
    }
    // Set under the same lock hold as the checks above, so that two callers cannot both decide to
    // ping.
    it->second.pinging = true;
  }
  const HRESULT result = Echoes(address, 0);
  Store(address, result);
  return result;
}

}  // namespace plonder
