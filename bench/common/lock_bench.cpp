// The locks of the common classes next to their natural comparisons: the
// reader/writer lock against std::shared_mutex (uncontended and with
// concurrent readers), the critical section wrapper against std::mutex, and
// reference counting of a thread-safe object against std::shared_ptr copies.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/critical_section.h"
#include "common/reader_writer_lock.h"
#include "common/thread_safe_object.h"

namespace {

// Both locks are globals because Google Benchmark runs the function body once in each thread; only
// a shared instance makes those threads meet on the same lock state.
zyl::CReaderWriterLock g_rw_lock;
std::shared_mutex g_shared_mutex;

void BM_ReaderWriterLock_Read(benchmark::State& state) {
  for (auto _ : state) {
    g_rw_lock.LockReader();
    g_rw_lock.UnlockReader();
  }
}
// With 2 and 4 threads there are still only readers, so the figures show what readers cost one
// another and never a wait for a writer.
BENCHMARK(BM_ReaderWriterLock_Read)->Threads(1)->Threads(2)->Threads(4);

void BM_SharedMutex_Read(benchmark::State& state) {
  for (auto _ : state) {
    g_shared_mutex.lock_shared();
    g_shared_mutex.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutex_Read)->Threads(1)->Threads(2)->Threads(4);

void BM_ReaderWriterLock_Write(benchmark::State& state) {
  for (auto _ : state) {
    g_rw_lock.LockWriter();
    g_rw_lock.UnlockWriter();
  }
}
BENCHMARK(BM_ReaderWriterLock_Write);

void BM_SharedMutex_Write(benchmark::State& state) {
  for (auto _ : state) {
    g_shared_mutex.lock();
    g_shared_mutex.unlock();
  }
}
BENCHMARK(BM_SharedMutex_Write);

void BM_CriticalSection_EnterLeave(benchmark::State& state) {
  // Static, so that all threads enter the same section; a plain local would give each thread its
  // own and remove the contention.
  static zyl::CCriticalSection section;
  for (auto _ : state) {
    section.Enter();
    section.Leave();
  }
}
BENCHMARK(BM_CriticalSection_EnterLeave)->Threads(1)->Threads(4);

void BM_StdMutex_LockUnlock(benchmark::State& state) {
  static std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutex_LockUnlock)->Threads(1)->Threads(4);

void BM_ThreadSafeObject_AddRefRelease(benchmark::State& state) {
  // Kept across calls, as the function may run several times while the iteration count is settled.
  // Each pass returns the reference it took, leaving the count unchanged.
  static zyl::CThreadSafeObject* object = new zyl::CThreadSafeObject();
  for (auto _ : state) {
    object->AddRef();
    object->Release();
  }
}
BENCHMARK(BM_ThreadSafeObject_AddRefRelease);

void BM_SharedPtr_CopyDrop(benchmark::State& state) {
  static auto object = std::make_shared<int>(0);
  for (auto _ : state) {
    // The copy raises the count and the end of the body drops it; DoNotOptimize keeps the compiler
    // from removing the pair.
    std::shared_ptr<int> copy = object;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SharedPtr_CopyDrop);

}  // namespace

BENCHMARK_MAIN();
