// ResolveNameSecure of the loaded ping library for a name in the last of the
// 256 slots of the agent's computer-name cache (a full scan under the
// block's mutex, with the name upper-cased), next to getaddrinfo of
// "localhost", which the system resolver answers from /etc/hosts (files
// only, no name server). Both check the address they got. Run with
// --benchmark_repetitions=21 --benchmark_enable_random_interleaving=true and
// compare the medians of real time.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "monitor/plonder/tests/shm_table_writer.h"
#include "platform/base/format.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

constexpr DWORD kPeerAddress = 0x0708090A;  // 10.9.8.7
constexpr DWORD kLoopback = 0x0100007F;

using ResolveFn = HRESULT (*)(const WCHAR*, DWORD*);

// A fresh instance whose agent cache is full: PEER0 … PEER255, the asked
// name in the last slot.
struct Setting {
  Setting() {
    const std::u16string own = u"STATION7";
    RegSetKeyValueW(
        HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
        u"ComputerName", REG_SZ, own.c_str(), static_cast<DWORD>((own.size() + 1) * sizeof(WCHAR)));
    for (DWORD slot = 0; slot < 256; ++slot)
      agent.PutAddress(slot, zyl::platform::FormatW(u"PEER%u", static_cast<unsigned>(slot)),
                       slot == 255 ? kPeerAddress : 0x0100000A + (slot << 24));
    HMODULE library = LoadLibraryW(u"Plonder_x64.dll");
    if (library != nullptr)
      resolve = reinterpret_cast<ResolveFn>(GetProcAddress(library, "ResolveNameSecure"));
  }
  zyl::test::TempInstance instance;
  plonder::test::NameResolverWriter agent;
  ResolveFn resolve = nullptr;
};

Setting& TheSetting() {
  static Setting setting;
  return setting;
}

void BM_ResolveNameSecureFromTheCache(benchmark::State& state) {
  Setting& setting = TheSetting();
  if (setting.resolve == nullptr || !setting.agent.ok()) {
    state.SkipWithError("libPlonder.so or the cache block is missing");
    return;
  }
  DWORD address = 0;
  for (auto _ : state) {
    const HRESULT hr = setting.resolve(u"peer255", &address);
    benchmark::DoNotOptimize(hr);
    if (hr != S_OK || address != kPeerAddress) state.SkipWithError("wrong address");
  }
}
BENCHMARK(BM_ResolveNameSecureFromTheCache)->UseRealTime();

void BM_GetAddrInfoFromEtcHosts(benchmark::State& state) {
  TheSetting();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  for (auto _ : state) {
    addrinfo* list = nullptr;
    const int error = getaddrinfo("localhost", nullptr, &hints, &list);
    const bool right =
        error == 0 && list != nullptr &&
        reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr == kLoopback;
    if (list != nullptr) freeaddrinfo(list);
    if (!right) state.SkipWithError("wrong address");
  }
}
BENCHMARK(BM_GetAddrInfoFromEtcHosts)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
