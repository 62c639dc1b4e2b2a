// Echo counting and checking for the HTTP benchmarks: the client
// provider's callback compares every data event with the expected message
// and counts it; the benchmark thread waits for a count with a bound. One
// process-wide instance; the callback runs on the provider's threads, the
// rest on the benchmark thread, all under the instance's lock.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/pal_provider.h"

namespace http_bench {

struct Echoes {
  std::mutex lock;
  std::condition_variable arrived;
  size_t count = 0;
  size_t wrong = 0;
  std::vector<char> expected;
};

inline Echoes& TheEchoes() {
  static Echoes echoes;
  return echoes;
}

inline HRESULT ClientCallback(ULONG64, DWORD event, void* data, DWORD length, ULONG64) {
  if ((event & 0xFFFF) != PAL_DATA) return S_OK;
  Echoes& e = TheEchoes();
  {
    std::lock_guard<std::mutex> hold(e.lock);
    if (length != e.expected.size() || std::memcmp(data, e.expected.data(), length) != 0) ++e.wrong;
    ++e.count;
  }
  // The waiting benchmark thread, woken, finds the lock free.
  e.arrived.notify_all();
  return S_OK;
}

inline size_t EchoCount() {
  Echoes& e = TheEchoes();
  std::lock_guard<std::mutex> hold(e.lock);
  return e.count;
}

// Whether `count` echoes arrived within 30 s, all of them right.
inline bool WaitEchoes(size_t count) {
  Echoes& e = TheEchoes();
  std::unique_lock<std::mutex> hold(e.lock);
  return e.arrived.wait_for(hold, std::chrono::seconds(30), [&] { return e.count >= count; }) && e.wrong == 0;
}

inline void Expect(const std::vector<char>& message) {
  Echoes& e = TheEchoes();
  std::lock_guard<std::mutex> hold(e.lock);
  e.expected = message;
}

inline void* Alloc(DWORD size) { return ::malloc(size); }
inline void Free(void* p) { ::free(p); }

}  // namespace http_bench
