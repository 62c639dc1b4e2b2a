// The transports' work queue under contention: P producer threads push items
// that one consumer takes out, waiting on the queue's event and draining with
// PopMany as the transports' threads do; next to the same work on a
// std::mutex, std::deque and std::condition_variable. Every item is counted
// and summed by the consumer, so that nothing may be lost on either side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/wait.h"
#include "common/base/thread_safe_queue.h"

namespace {

constexpr int kItemsPerProducer = 20000;
constexpr DWORD kBound = 10000;  // ms; a lost wake-up ends the run instead of hanging it

// Items are the numbers 1..n as pointers; the consumer checks count and sum.
void* Item(uintptr_t n) { return reinterpret_cast<void*>(n); }

void BM_ThreadSafeQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const uint64_t total = static_cast<uint64_t>(producers) * kItemsPerProducer;
  const uint64_t expected_sum =
      static_cast<uint64_t>(producers) * kItemsPerProducer * (kItemsPerProducer + 1) / 2;
  for (auto _ : state) {
    CThreadSafeQueue queue;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (uintptr_t i = 1; i <= kItemsPerProducer; ++i) queue.Push(Item(i));
      });
    }
    uint64_t taken = 0, sum = 0;
    void* items[64];
    HANDLE event = queue.GetEvent();
    while (taken < total) {
      if (WaitForSingleObject(event, kBound) != WAIT_OBJECT_0) break;
      uint16_t got = 0;
      while (queue.PopMany(64, &got, items) == 0) {
        for (uint16_t k = 0; k < got; ++k) sum += reinterpret_cast<uintptr_t>(items[k]);
        taken += got;
      }
    }
    for (std::thread& t : threads) t.join();
    if (taken != total || sum != expected_sum) {
      state.SkipWithError("items lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_ThreadSafeQueue)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

void BM_MutexDequeCondvar(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const uint64_t total = static_cast<uint64_t>(producers) * kItemsPerProducer;
  const uint64_t expected_sum =
      static_cast<uint64_t>(producers) * kItemsPerProducer * (kItemsPerProducer + 1) / 2;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::deque<void*> queue;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (uintptr_t i = 1; i <= kItemsPerProducer; ++i) {
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(Item(i));
          not_empty.notify_one();
        }
      });
    }
    uint64_t taken = 0, sum = 0;
    void* items[64];
    while (taken < total) {
      size_t got = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (!not_empty.wait_for(lock, std::chrono::milliseconds(kBound),
                                [&] { return !queue.empty(); })) {
          break;
        }
        while (got < 64 && !queue.empty()) {
          items[got++] = queue.front();
          queue.pop_front();
        }
      }
      for (size_t k = 0; k < got; ++k) sum += reinterpret_cast<uintptr_t>(items[k]);
      taken += got;
    }
    for (std::thread& t : threads) t.join();
    if (taken != total || sum != expected_sum) {
      state.SkipWithError("items lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_MutexDequeCondvar)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
