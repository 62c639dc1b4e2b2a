/*
 * Keeps a bounded window of scaled values and their ticks, and computes path length over elapsed
 * time from it. Add fills two parallel queues under the lock, and Frequency works on a copy of the
 * times, so unwrapping leaves the stored ticks untouched.
 */
#include "redundancy/control/sample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace zyl::redundancy {

CSample::CSample(int size, double scale)
    : size_(size < 3 ? 2 : static_cast<size_t>(size)), scale_(scale > 0.01 ? scale : 0.01) {}

CSample::~CSample() = default;

void CSample::Add(double value, DWORD tick) {
  std::lock_guard<std::mutex> hold(lock_);
  values_.push_back(value / scale_);
  times_.push_back(static_cast<double>(tick));
  while (values_.size() > size_) values_.pop_front();
  while (times_.size() > size_) times_.pop_front();
}

size_t CSample::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return std::min(values_.size(), times_.size());
}

double CSample::Frequency() const {
  std::lock_guard<std::mutex> hold(lock_);
  const size_t n = std::min(values_.size(), times_.size());
  if (n < 1) return 0;
  std::vector<double> times(times_.begin(), times_.begin() + static_cast<ptrdiff_t>(n));
  // The tick is 32-bit and wraps: every time after a step back lies one wrap
  // later. Each pass fixes the first step back, so n passes suffice.
  for (size_t pass = 0; pass < n; ++pass) {
    size_t j = 0;
    while (j + 1 < n && times[j] <= times[j + 1]) ++j;
    if (j + 1 >= n) break;
    // Ticks 4294967000 and 200 become 4294967000 and 4294967496, which are 496 ms apart.
    for (size_t k = j + 1; k < n; ++k) times[k] += 4294967296.0;
  }
  for (double& t : times) t /= 1000.0;
  double sum = 0;
  for (size_t j = 0; j + 1 < n; ++j) {
    const double dt = times[j + 1] - times[j];
    // Samples with the same tick add no length, so a jump between them is ignored.
    const double dv = dt <= 1e-6 ? 0 : values_[j + 1] - values_[j];
    sum += std::hypot(dt, dv);
  }
  const double span = times[n - 1] - times[0];
  // Scaled values 0 and 1 taken one second apart give hypot(1, 1) / 1, about 1.41.
  return span > 1e-6 ? sum / span : 0;
}

}  // namespace zyl::redundancy
