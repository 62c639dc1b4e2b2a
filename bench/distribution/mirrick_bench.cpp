// A prefix lookup through DistribConfig and this computer's distribution
// service (one forwarded call between two processes, plus the object's
// locks and clean-up), beside an empty call between two processes of the
// platform's remoting. Goal: the lookup within 1.5 times the empty call.
//
// Both servers are local servers started on demand in a temporary machine
// instance made for the run; the service serves a small project folder.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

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

zyl::com::Module* zyl::mirrick::MirrickModule() {
  static zyl::com::Module module;
  return &module;
}

namespace {

using Config = zyl::com::Object<zyl::mirrick::CDistribConfig>;

std::string g_root;
IRemoteProbe* g_probe = nullptr;
Config* g_config = nullptr;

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
  return g_config->Load(zyl::platform::Utf8ToUtf16Lossy(g_root + "/projects/PRJ").c_str(), 0) == S_OK;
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
BENCHMARK(BM_EmptyCrossProcessCall)->UseRealTime();

void BM_LookupPrefixThroughDistribConfig(benchmark::State& state) {
  if (g_config == nullptr) return state.SkipWithError("no configuration");
  BSTR prefix = SysAllocString(u"TAG");
  BSTR type = SysAllocString(u"ALARM");
  HRESULT hr = S_OK;
  for (auto _ : state) {
    BSTR server = nullptr, host1 = nullptr, host2 = nullptr;
    hr = g_config->LookupPrefix(prefix, type, &server, &host1, &host2);
    SysFreeString(server);
    SysFreeString(host1);
    SysFreeString(host2);
    if (hr != S_OK) break;
  }
  SysFreeString(prefix);
  SysFreeString(type);
  if (hr != S_OK) state.SkipWithError("lookup failed");
}
BENCHMARK(BM_LookupPrefixThroughDistribConfig)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zyl::test::TempInstance instance;
  g_root = instance.root();
  benchmark::Initialize(&argc, argv);
  if (!Prepare()) std::fprintf(stderr, "set-up failed\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_config) g_config->Release();  // the service ends with its last client
  if (g_probe) g_probe->Release();
  return 0;
}
