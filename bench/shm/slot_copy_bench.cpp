// Writing a buffer that another thread reads next and read before, as a
// ring of slots in shared memory is written: zyl::CopyUncached next to
// memcpy. The shared-memory channel writes its slots with memcpy: there the
// reader follows a few slots behind the writer, and BM_ShmVsSocket* show
// memcpy the faster, whichever of the two this hand-over favours.
//
// BM_UncachedVsMemcpyHandOver: the benchmark thread copies a message into
// the buffer and hands it to a reader thread, which copies it out and
// checks every byte, then hands the buffer back. Each iteration times a
// sample of hand-overs written with CopyUncached and then one written with
// memcpy (same bytes, same reader); the counters are both sides' median
// microseconds per hand-over and the median ratio uncached / memcpy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/common/median.h"
#include "common/base/uncached_copy.h"

namespace {

using Clock = std::chrono::steady_clock;

class Reader {
 public:
  explicit Reader(size_t size) : buffer_(size), copy_(size), source_(size) {
    for (size_t i = 0; i < size; ++i) source_[i] = static_cast<uint8_t>(i * 131u + (i >> 9));
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() {
    turn_.store(kStop);
    thread_.join();
  }

  // One hand-over written by `copy`; false when the reader saw other bytes.
  template <typename Copy>
  bool HandOver(Copy copy) {
    copy(buffer_.data(), source_.data(), buffer_.size());
    turn_.store(kReader);
    while (turn_.load() == kReader) {
    }
    return good_.load();
  }

 private:
  static constexpr int kWriter = 0, kReader = 1, kStop = 2;
  void Run() {
    for (;;) {
      int turn;
      while ((turn = turn_.load()) == kWriter) {
      }
      if (turn == kStop) return;
      std::memcpy(copy_.data(), buffer_.data(), copy_.size());
      good_.store(std::memcmp(copy_.data(), source_.data(), copy_.size()) == 0);
      turn_.store(kWriter);
    }
  }

  std::vector<uint8_t> buffer_, copy_, source_;
  std::atomic<int> turn_{kWriter};
  std::atomic<bool> good_{false};
  std::thread thread_;
};

// The slot copy with its default threshold, as a plain function of memcpy's
// form.
void UncachedCopy(void* destination, const void* source, size_t size) {
  zyl::CopyUncached(destination, source, size);
}

void BM_UncachedVsMemcpyHandOver(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Reader reader(size);
  constexpr int kPerSample = 16;
  std::vector<double> uncached_us, memcpy_us, ratios;
  for (auto _ : state) {
    bool good = true;
    auto start = Clock::now();
    for (int i = 0; i < kPerSample; ++i) good = reader.HandOver(UncachedCopy) && good;
    const double uncached =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPerSample;
    start = Clock::now();
    for (int i = 0; i < kPerSample; ++i) good = reader.HandOver(std::memcpy) && good;
    const double plain =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kPerSample;
    if (!good) {
      state.SkipWithError("the reader saw other bytes");
      break;
    }
    uncached_us.push_back(uncached);
    memcpy_us.push_back(plain);
    ratios.push_back(uncached / plain);
  }
  state.counters["uncached_us"] = zyl_bench::Median(uncached_us);
  state.counters["memcpy_us"] = zyl_bench::Median(memcpy_us);
  state.counters["uncached/memcpy"] = zyl_bench::Median(ratios);
}
BENCHMARK(BM_UncachedVsMemcpyHandOver)
    ->Arg(32 * 1024)->Arg(32768 + 8192)->Arg(65496)->Arg(1 << 20)->UseRealTime();

}  // namespace
