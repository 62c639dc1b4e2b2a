// A prefix lookup through DistribConfig and this computer's distribution
// service (one forwarded call between two processes, plus the object's
// locks and clean-up), beside an empty call between two processes of the
// platform's remoting. Goal: the lookup within 1.5 times the empty call.
//
// Both servers are local servers started on demand in a temporary machine
// instance made for the run; the service serves a small project folder.
// Every lookup's answer is checked. After the Google Benchmark runs, the
// program alternates rounds of each (the order swapped every round, one
// cross-process call per operation on every side) and prints the medians
// per call and their ratio, with the same lookup made on the service's
// data object without DistribConfig beside them (what DistribConfig adds):
// --paired_rounds=N (default 201; 0: none) of --paired_calls=M calls each
// (default 200: short rounds, so that a burst of the machine's load falls
// on few of them).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/median.h"
#include "bench/common/fixed_iterations.h"
#include "distribution/config/distrib_config.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "remote_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"
#include "tests/support/instance_fixture.h"
#include "zyldistservice.h"

zyl::com::Module* zyl::mirrick::MirrickModule() {
  static zyl::com::Module module;
  return &module;
}

namespace {

using Config = zyl::com::Object<zyl::mirrick::CDistribConfig>;

std::string g_root;
IRemoteProbe* g_probe = nullptr;
Config* g_config = nullptr;
IZylDistData* g_data = nullptr;  // the same folder's data object, without DistribConfig

bool RunProgram(const std::vector<std::string>& args) {
  zyl::test::ChildProcess child =
      zyl::test::ChildProcess::StartProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  return child.Finish(nullptr, std::chrono::seconds(60)).code == 0;
}

bool Prepare() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  if (!RunProgram({REMOTE_PROBE_SERVER, "-RegServer"}) || !RunProgram({VESSANY_PROGRAM, "-RegServer"})) return false;
  if (zyl::test::RegisterFerroxLibrary() != S_OK) return false;
  mkdir((g_root + "/projects").c_str(), 0755);
  mkdir((g_root + "/projects/PRJ").c_str(), 0755);
  std::ofstream(g_root + "/projects/PRJ/PRJ.dcf", std::ios::binary)
      << "[ServerHosts]\r\nServer1=SRV1 PCA\r\nServer2=SRVX PCB\r\n[RedundantHosts]\r\nHost1=PCB PCA\r\n"
         "[First-Level-Provider]\r\nALARM= \r\n[ALARM-First]\r\nServer=SRV1\r\n"
         "[ALARM-Prefix]\r\nPrefix1=TAG SRVX\r\nPrefix2=TAGX SRV1\r\n";
  std::u16string roots = zyl::platform::Utf8ToUtf16Lossy(g_root + "/projects") + u'\0' + u'\0';
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Services\\DistService", u"ProjectRoots",
                  REG_MULTI_SZ, roots.data(), static_cast<DWORD>(roots.size() * sizeof(char16_t)));
  if (FAILED(CoCreateInstance(CLSID_RemoteProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteProbe,
                              reinterpret_cast<void**>(&g_probe))))
    return false;
  HRESULT hr = S_OK;
  g_config = Config::New(zyl::mirrick::MirrickModule(), &hr);
  if (g_config == nullptr) return false;
  if (g_config->Load(zyl::platform::Utf8ToUtf16Lossy(g_root + "/projects/PRJ").c_str(), 0) != S_OK) return false;
  IZylDistService* service = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ZylDistService, nullptr, CLSCTX_LOCAL_SERVER, IID_IZylDistService,
                              reinterpret_cast<void**>(&service))))
    return false;
  BSTR folder = SysAllocString(zyl::platform::Utf8ToUtf16Lossy(g_root + "/projects/PRJ").c_str());
  hr = service->GetDistData(folder, &g_data);
  SysFreeString(folder);
  service->Release();
  return SUCCEEDED(hr);
}

// One lookup through the configuration (or, `direct`, on the service's
// data object); false unless it answers the folder's entry (server SRVX on
// the pair PCB, PCA).
bool LookupOnce(BSTR prefix, BSTR type, bool direct = false) {
  BSTR server = nullptr, host1 = nullptr, host2 = nullptr;
  const HRESULT hr = direct ? g_data->LookupPrefix(prefix, type, &server, &host1, &host2)
                            : g_config->LookupPrefix(prefix, type, &server, &host1, &host2);
  const bool right = hr == S_OK && server != nullptr && host1 != nullptr && host2 != nullptr &&
                     std::u16string_view(server) == u"SRVX" && std::u16string_view(host1) == u"PCB" &&
                     std::u16string_view(host2) == u"PCA";
  SysFreeString(server);
  SysFreeString(host1);
  SysFreeString(host2);
  return right;
}

void BM_EmptyCrossProcessCall(benchmark::State& state) {
  if (g_probe == nullptr) return state.SkipWithError("no server");
  HRESULT hr = S_OK;
  for (auto _ : state) {
    hr = g_probe->Nop();
    if (hr != S_OK) break;
  }
  if (hr != S_OK) state.SkipWithError("call failed");
}
BENCHMARK(BM_EmptyCrossProcessCall)->UseRealTime()->Apply(zyl::bench::FixedIterationsWhenAsked);

void BM_LookupPrefixThroughDistribConfig(benchmark::State& state) {
  if (g_config == nullptr) return state.SkipWithError("no configuration");
  BSTR prefix = SysAllocString(u"TAG");
  BSTR type = SysAllocString(u"ALARM");
  bool right = true;
  for (auto _ : state) {
    right = LookupOnce(prefix, type);
    if (!right) break;
  }
  SysFreeString(prefix);
  SysFreeString(type);
  if (!right) state.SkipWithError("lookup failed or answered wrongly");
}
BENCHMARK(BM_LookupPrefixThroughDistribConfig)->UseRealTime()->Apply(zyl::bench::FixedIterationsWhenAsked);

// Alternated rounds of `calls` empty calls and `calls` lookups; prints the
// median nanoseconds per call of each, the ratio of the medians and the
// median of the rounds' ratios. False when a call failed.
bool Paired(int rounds, int calls) {
  BSTR prefix = SysAllocString(u"TAG");
  BSTR type = SysAllocString(u"ALARM");
  using Clock = std::chrono::steady_clock;
  auto empty_round = [&] {
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (g_probe->Nop() != S_OK) return -1.0;
    return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / calls;
  };
  auto lookup_round = [&](bool direct) {
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i)
      if (!LookupOnce(prefix, type, direct)) return -1.0;
    return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / calls;
  };
  std::vector<double> empty, lookup, direct, ratios;
  bool ok = empty_round() > 0 && lookup_round(false) > 0 && lookup_round(true) > 0;  // warm-up
  for (int r = 0; ok && r < rounds; ++r) {
    double e = 0, l = 0, d = 0;
    if (r % 2 == 0) {
      e = empty_round();
      l = lookup_round(false);
      d = lookup_round(true);
    } else {
      d = lookup_round(true);
      l = lookup_round(false);
      e = empty_round();
    }
    ok = e > 0 && l > 0 && d > 0;
    empty.push_back(e);
    lookup.push_back(l);
    direct.push_back(d);
    ratios.push_back(l / e);
  }
  SysFreeString(prefix);
  SysFreeString(type);
  if (!ok) return false;
  std::printf("paired: %d rounds of %d calls each, alternated\n", rounds, calls);
  std::printf("  empty cross-process call        median %8.0f ns\n", zyl_bench::Median(empty));
  std::printf("  LookupPrefix on the data object median %8.0f ns (the same call without DistribConfig)\n",
              zyl_bench::Median(direct));
  std::printf("  LookupPrefix via DistribConfig  median %8.0f ns\n", zyl_bench::Median(lookup));
  std::printf("  ratio of the medians %.2f, median of the round ratios %.2f (goal <= 1.50)\n",
              zyl_bench::Median(lookup) / zyl_bench::Median(empty), zyl_bench::Median(ratios));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zyl::test::TempInstance instance;
  g_root = instance.root();
  int rounds = 201, calls = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--paired_rounds=", 16) == 0) rounds = std::atoi(argv[i] + 16);
    if (std::strncmp(argv[i], "--paired_calls=", 15) == 0) calls = std::max(1, std::atoi(argv[i] + 15));
  }
  benchmark::Initialize(&argc, argv);
  if (!Prepare()) std::fprintf(stderr, "set-up failed\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rounds > 0 && g_config != nullptr && g_probe != nullptr && !Paired(rounds, calls))
    std::fprintf(stderr, "paired run: a call failed or answered wrongly\n");
  if (g_data) g_data->Release();
  if (g_config) g_config->Release();  // the service ends with its last client
  if (g_probe) g_probe->Release();
  return 0;
}
