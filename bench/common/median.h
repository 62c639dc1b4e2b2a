// The median of a benchmark's per-iteration figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zyl_bench {

// 0 for no values; the mean of the two middle ones for an even count.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace zyl_bench
