// CSample: the last few samples of one input of the redundancy driver with
// their millisecond ticks, and a measure of how much the input moved: the
// length of the path through the samples (time in seconds on one axis, the
// scaled value on the other) divided by the time covered. A steady input
// gives exactly 1, one sample 0; every change adds to it.
//
// Thread-safe: Add and Frequency take the sample's own lock.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/base/types.h"

namespace zyl::redundancy {

class CSample {
 public:
  // Keeps `size` samples (2 when below 3); values are divided by `scale`
  // (0.01 when it is not above 0.01).
  CSample(int size, double scale);
  virtual ~CSample();

  void Add(double value, DWORD tick);
  double Frequency() const;
  size_t Count() const;

 private:
  const size_t size_;
  const double scale_;
  mutable std::mutex lock_;
  std::deque<double> values_;
  std::deque<double> times_;
};

}  // namespace zyl::redundancy
