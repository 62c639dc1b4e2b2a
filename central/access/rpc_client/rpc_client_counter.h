// Counters of the access layer that must never go below zero (reference
// counts, the object and thread counts of the traces): a surplus decrement
// changes nothing. Any thread; the counter is atomic.
#pragma once

#include <atomic>

// Decrements unless the value is 0; returns the value before.
template <typename T>
T DecrementNotBelowZero(std::atomic<T>& count) {
  T value = count.load();
  while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
  }
  return value;
}
