// Benchmarks whose system calls per operation bench/common/count_syscalls.sh
// counts: registered with ->Apply(FixedIterationsWhenAsked), such a
// benchmark runs exactly ZYL_BENCH_ITERATIONS times when that is set, and as
// long as Google Benchmark decides otherwise.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace zyl::bench {

inline void FixedIterationsWhenAsked(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("ZYL_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

}  // namespace zyl::bench
