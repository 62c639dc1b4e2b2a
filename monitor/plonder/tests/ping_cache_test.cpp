// The library's own pings and its table of host states, with an echo that
// the test answers: attempts and pauses, answers from the table within the
// lifetime, a host that goes down, one ping per host at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/plonder/ping_cache.h"
#include "platform/base/errors.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using plonder::CPingCache;
using plonder::EchoSettings;

constexpr DWORD kHost = 0x0200D50A;   // 10.213.0.2
constexpr DWORD kOther = 0x0300D50A;  // 10.213.0.3

// Hosts that answer or not, as the test says; counts the echoes per host.
class Network {
 public:
  void SetUp(DWORD address, bool up) {
    std::lock_guard<std::mutex> hold(lock_);
    up_[address] = up;
  }
  int Echoes(DWORD address) {
    std::lock_guard<std::mutex> hold(lock_);
    return echoes_[address];
  }
  CPingCache::EchoFunction Function() {
    return [this](DWORD address, DWORD timeout_ms) {
      std::lock_guard<std::mutex> hold(lock_);
      ++echoes_[address];
      last_timeout_ = timeout_ms;
      return up_[address];
    };
  }
  DWORD last_timeout() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_timeout_;
  }

 private:
  std::mutex lock_;
  std::map<DWORD, bool> up_;
  std::map<DWORD, int> echoes_;
  DWORD last_timeout_ = 0;
};

EchoSettings Settings(DWORD attempts, DWORD lifetime_ms, DWORD timeout_ms = 300) {
  EchoSettings s;
  s.attempts = attempts;
  s.cache_lifetime_ms = lifetime_ms;
  s.timeout_ms = timeout_ms;
  return s;
}

TEST(PingCacheTest, APingTriesEveryAttemptUntilTheFirstAnswer) {
  Network net;
  CPingCache pings(Settings(3, 1000, 250), net.Function());
  net.SetUp(kHost, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pings.Ping(kHost, 50), E_FAIL);
  EXPECT_EQ(net.Echoes(kHost), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "the pause lies between the attempts";
  EXPECT_EQ(net.last_timeout(), 250u);
  net.SetUp(kHost, true);
  EXPECT_EQ(pings.Ping(kHost, 50), S_OK);
  EXPECT_EQ(net.Echoes(kHost), 4) << "the first answer ends the ping";
  EXPECT_EQ(pings.Ping(0, 0), E_INVALIDARG);
  EXPECT_EQ(pings.CachedPing(0), E_INVALIDARG);
}

TEST(PingCacheTest, ACachedPingAnswersFromTheTableWithinTheLifetime) {
  Network net;
  CPingCache pings(Settings(1, 60000), net.Function());
  net.SetUp(kHost, true);
  EXPECT_EQ(pings.CachedPing(kHost), S_OK);
  EXPECT_EQ(net.Echoes(kHost), 1);
  net.SetUp(kHost, false);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pings.CachedPing(kHost), S_OK);
  EXPECT_EQ(net.Echoes(kHost), 1) << "no echo within the lifetime";
  // Another host has its own entry.
  EXPECT_EQ(pings.CachedPing(kOther), E_FAIL);
  EXPECT_EQ(net.Echoes(kOther), 1);
  // A full ping always pings and refreshes the entry for the cached ones.
  EXPECT_EQ(pings.Ping(kHost, 0), E_FAIL);
  EXPECT_EQ(net.Echoes(kHost), 2);
  EXPECT_EQ(pings.CachedPing(kHost), E_FAIL);
  EXPECT_EQ(net.Echoes(kHost), 2);
}

TEST(PingCacheTest, AHostThatGoesDownIsSeenDownOnceItsResultExpired) {
  Network net;
  constexpr DWORD kLifetime = 300;
  CPingCache pings(Settings(1, kLifetime), net.Function());
  net.SetUp(kHost, true);
  ASSERT_EQ(pings.CachedPing(kHost), S_OK);
  const auto pinged = std::chrono::steady_clock::now();
  net.SetUp(kHost, false);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return pings.CachedPing(kHost) == E_FAIL; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - pinged, std::chrono::milliseconds(kLifetime - 20));
  EXPECT_EQ(net.Echoes(kHost), 2);
}

TEST(PingCacheTest, ThreadsAskingForOneHostShareOnePing) {
  // The echo blocks until the test lets it go, so that every thread asks
  // while the first ping is under way.
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int echoes = 0;
  CPingCache pings(Settings(1, 60000), [&](DWORD, DWORD) {
    std::unique_lock<std::mutex> hold(lock);
    ++echoes;
    changed.notify_all();
    changed.wait_for(hold, 10s, [&] { return release; });
    return true;
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (pings.CachedPing(kHost) == S_OK) ++answered;
    });
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return echoes > 0; }));
  }
  // Nothing signals that a thread reached the entry and waits there; the
  // pause gives them time to arrive, so that an extra echo would show.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
    changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(echoes, 1);
}

TEST(PingCacheTest, TheTableStaysBounded) {
  Network net;
  CPingCache pings(Settings(1, 0), net.Function());
  for (DWORD i = 1; i <= CPingCache::kMaxHosts + 50; ++i) EXPECT_EQ(pings.CachedPing(i << 8 | 10), E_FAIL);
  EXPECT_LE(pings.Size(), CPingCache::kMaxHosts);
  // With lifetime 0 nothing is fresh, so every call pings.
  EXPECT_EQ(pings.CachedPing(1u << 8 | 10), E_FAIL);
  EXPECT_EQ(net.Echoes(1u << 8 | 10), 2);
}

}  // namespace
