// The transports' work queue under contention: P producer threads push items
// that one consumer takes out, waiting on the queue's event and draining with
// PopMany as the transports' threads do; next to the same work on a
// std::mutex, std::deque and std::condition_variable. Every item is counted
// and summed by the consumer, so that nothing may be lost on either side.
// Then the owned, typed queue (CWorkQueue) next to the same heap items passed
// through the void* queue and freed by hand: the cost of the typed layer.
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
#include "common/base/work_queue.h"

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

struct Payload {
  uint64_t value;
};

// The consumer loop shared by both sides of the owned-item comparison:
// `drain(sum)` takes what is queued, adds the values, frees the items and
// answers how many it took.
template <typename Push, typename Drain>
void RunOwnedItems(benchmark::State& state, HANDLE event, Push push, Drain drain) {
  const int producers = static_cast<int>(state.range(0));
  const uint64_t total = static_cast<uint64_t>(producers) * kItemsPerProducer;
  const uint64_t expected_sum =
      static_cast<uint64_t>(producers) * kItemsPerProducer * (kItemsPerProducer + 1) / 2;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (uint64_t i = 1; i <= kItemsPerProducer; ++i) push(i);
    });
  }
  uint64_t taken = 0, sum = 0;
  while (taken < total) {
    if (WaitForSingleObject(event, kBound) != WAIT_OBJECT_0) break;
    for (uint64_t got; (got = drain(&sum)) != 0;) taken += got;
  }
  for (std::thread& t : threads) t.join();
  if (taken != total || sum != expected_sum) state.SkipWithError("items lost");
}

void BM_VoidQueueOwnedItems(benchmark::State& state) {
  for (auto _ : state) {
    CThreadSafeQueue queue;
    RunOwnedItems(
        state, queue.GetEvent(), [&](uint64_t i) { queue.Push(new Payload{i}); },
        [&](uint64_t* sum) -> uint64_t {
          void* items[64];
          uint16_t got = 0;
          if (queue.PopMany(64, &got, items) != 0) return 0;
          for (uint16_t k = 0; k < got; ++k) {
            auto* item = static_cast<Payload*>(items[k]);
            *sum += item->value;
            delete item;
          }
          return got;
        });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kItemsPerProducer);
}
BENCHMARK(BM_VoidQueueOwnedItems)->Arg(1)->Arg(4)->UseRealTime();

void BM_WorkQueue(benchmark::State& state) {
  for (auto _ : state) {
    CWorkQueue<Payload> queue;
    RunOwnedItems(
        state, queue.GetEvent(), [&](uint64_t i) { queue.Push(std::make_unique<Payload>(Payload{i})); },
        [&](uint64_t* sum) -> uint64_t {
          std::unique_ptr<Payload> items[64];
          const uint16_t got = queue.PopMany(64, items);
          for (uint16_t k = 0; k < got; ++k) *sum += items[k]->value;
          return got;
        });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kItemsPerProducer);
}
BENCHMARK(BM_WorkQueue)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
