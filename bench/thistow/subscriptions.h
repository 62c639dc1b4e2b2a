// The subscriptions a benchmark holds through the mux client, and what
// this process holds while they are open.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "thistow.h"

namespace zyl::bench {

inline double Threads() {
  std::error_code error;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++n;
  return n;
}

inline double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Opens `count` subscriptions for the pair (multithreaded mode, runtime
// context), then records the threads and resident memory; the first
// failure or S_OK.
inline HRESULT OpenSubscriptions(IQvRedundancyMuxClientMTA* client, IUnknown* mux, BSTR host1, BSTR host2,
                                 int64_t count, benchmark::State& state) {
  BSTR none = SysAllocString(u"");
  HRESULT hr = S_OK;
  for (int64_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    QvMossgraveEnum initial;
    LONG id = 0;
    hr = client->InitMTA(mux, InitMTA_RT, none, host1, host2, none, &initial, &id);
  }
  SysFreeString(none);
  state.counters["threads"] = Threads();
  state.counters["rss_kib"] = ResidentKiB();
  return hr;
}

}  // namespace zyl::bench
