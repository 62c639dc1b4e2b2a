// Two ways of doing the same work measured side by side in one run: each
// iteration times `units` units of work on side A and then on side B, which
// one goes first changing from one iteration to the next, so that both see
// the same load. The counters are the medians of both sides' microseconds
// per unit and of the per-iteration ratio A/B: of times, or of rates
// (B's time over A's) when `rate`. A unit returns false when its data did
// not come back as sent; the benchmark then ends with an error.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "bench/common/median.h"

namespace zyl::bench {

// Units per timed turn: enough that a turn takes about a millisecond or
// more, whatever a unit moves.
inline int UnitsPerTurn(size_t bytes_per_unit) {
  return static_cast<int>(
      std::clamp<size_t>((size_t{256} << 10) / std::max<size_t>(bytes_per_unit, 1), 1, 64));
}

template <class A, class B>
void Alternate(benchmark::State& state, int units, bool rate, const std::string& a_name, A a,
               const std::string& b_name, B b) {
  using Clock = std::chrono::steady_clock;
  auto time = [&](auto& unit) {
    const auto t0 = Clock::now();
    for (int i = 0; i < units; ++i)
      if (!unit()) return -1.0;
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / units;
  };
  std::vector<double> a_us, b_us, ratios;
  bool a_first = true;
  for (auto _ : state) {
    double ta, tb;
    if (a_first) {
      ta = time(a);
      tb = time(b);
    } else {
      tb = time(b);
      ta = time(a);
    }
    a_first = !a_first;
    if (ta < 0 || tb < 0) {
      state.SkipWithError("data differs");
      return;
    }
    a_us.push_back(ta);
    b_us.push_back(tb);
    ratios.push_back(rate ? tb / ta : ta / tb);
  }
  state.counters[a_name + "_us"] = zyl_bench::Median(a_us);
  state.counters[b_name + "_us"] = zyl_bench::Median(b_us);
  state.counters[a_name + "/" + b_name] = zyl_bench::Median(ratios);
}

}  // namespace zyl::bench
