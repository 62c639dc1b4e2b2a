// Cache_PingByIP of the last of 256 hosts (real time; every answer checked):
//   - SharedMap: the export of the loaded library with the monitor program
//     running: the monitor's ping map in shared memory, under its named
//     mutex, 256 used entries, the host in the last one.
//   - PrivateMap: the same work in private memory: the dotted text, a
//     process-local mutex, the same entries scanned the same way, the same
//     counters updated.
//   - OwnCache: the library's own host table (the export without the
//     monitor), with a result that is still fresh.
// Run with --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// and compare the medians.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipc/shm_str_hash.h"
#include "monitor/plonder/name_resolver.h"
#include "monitor/plonder/ping_cache.h"
#include "monitor/vigrem/monitor_telegram.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/module/module.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

constexpr int kHosts = 256;
constexpr HRESULT kStored = 1;  // the last host's result, checked on every answer
using PingMap = zyl::CShmStrHash<WCHAR, 64, vigrem::CPingHost>;
using Entry = PingMap::Entry;

std::string Dotted(int i) { return "127.4." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200); }

DWORD Address(const std::string& dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted.c_str(), &address);
  return address.s_addr;
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

vigrem::CPingHost Record(int i) {
  vigrem::CPingHost record{};
  record.m_dwFamily = vigrem::kFamilyHost;
  record.m_dwLength = sizeof(record);
  record.m_dwAddress = Address(Dotted(i));
  record.m_hrResult = i == kHosts - 1 ? kStored : 0;
  record.m_nResultCount = 1;  // the result of a ping
  const std::u16string ip = Wide(Dotted(i));
  std::memcpy(record.m_wszIP, ip.c_str(), ip.size() * sizeof(WCHAR));
  return record;
}

struct World {
  zyl::test::TempInstance instance;
  zyl::test::ChildProcess monitor = vigrem::test::StartMonitor();
  PingMap map;
  HMODULE library = nullptr;
  HRESULT (*cached_ping)(DWORD) = nullptr;
  World() {
    vigrem::test::RawPipeClient probe;
    if (!monitor.valid() || !probe.Connect()) return;
    map.createHashTable(u"Global\\Ping Map (Central Ping Server)", kHosts);
    map.Lock();
    for (int i = 0; i < kHosts; ++i) {
      const vigrem::CPingHost record = Record(i);
      map.insertByPtr(record.m_wszIP, &record);
    }
    map.Unlock();
    library = LoadLibraryW(u"Plonder_x64.dll");
    if (library != nullptr)
      cached_ping = reinterpret_cast<HRESULT (*)(DWORD)>(GetProcAddress(library, "Cache_PingByIP"));
  }
  ~World() {
    if (monitor.valid()) vigrem::test::StopMonitor(monitor);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

void SharedMap(benchmark::State& state) {
  World& world = TheWorld();
  if (world.cached_ping == nullptr) {
    state.SkipWithError("monitor or library not available");
    return;
  }
  const DWORD last = Address(Dotted(kHosts - 1));
  for (auto _ : state) {
    if (world.cached_ping(last) != kStored) {
      state.SkipWithError("wrong answer");
      return;
    }
  }
}

void PrivateMap(benchmark::State& state) {
  std::vector<Entry> entries(kHosts + 1);
  for (int i = 0; i < kHosts; ++i) {
    const vigrem::CPingHost record = Record(i);
    std::memcpy(entries[i].key, record.m_wszIP, sizeof(entries[i].key));
    entries[i].value = record;
    entries[i].used = 1;
  }
  std::mutex lock;
  const DWORD last = Address(Dotted(kHosts - 1));
  for (auto _ : state) {
    // The export's work: the text of the address, then one locked lookup.
    WCHAR key[64];
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&last);
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    size_t n = 0;
    for (; text[n] != 0; ++n) key[n] = static_cast<WCHAR>(text[n]);
    key[n] = 0;
    HRESULT result = E_INVALIDARG;
    {
      std::lock_guard<std::mutex> held(lock);
      for (int i = 0; i < kHosts; ++i) {
        Entry& e = entries[i];
        if (!e.used || std::char_traits<char16_t>::compare(e.key, key, n + 1) != 0) continue;
        e.value.m_dwSinglePing = e.value.m_dwSinglePing + 1;
        e.value.m_dwSinglePingTick = GetTickCount();
        result = e.value.m_hrResult;
        break;
      }
    }
    if (result != kStored) {
      state.SkipWithError("wrong answer");
      return;
    }
    benchmark::DoNotOptimize(entries.data());
  }
}

void OwnCache(benchmark::State& state) {
  // The library's own table (its path without the monitor): 256 hosts, the
  // asked one answered within the lifetime.
  plonder::EchoSettings settings;
  settings.cache_lifetime_ms = 3600 * 1000;
  plonder::CPingCache cache(settings, [](DWORD, DWORD) { return true; });
  for (int i = 0; i < kHosts; ++i) cache.CachedPing(Address(Dotted(i)));
  const DWORD last = Address(Dotted(kHosts - 1));
  for (auto _ : state) {
    const std::u16string dotted = plonder::DottedText(last);
    benchmark::DoNotOptimize(dotted.data());
    if (cache.CachedPing(last) != S_OK) {
      state.SkipWithError("wrong answer");
      return;
    }
  }
}

BENCHMARK(OwnCache)->UseRealTime();
BENCHMARK(SharedMap)->UseRealTime();
BENCHMARK(PrivateMap)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
