// A call through the generic proxy and the generic stub between two
// processes of one computer (the client access layer, the local shortcut
// and the server access layer), next to the platform's own cross-process
// COM call: an empty call, and a call that carries a 1 MiB SAFEARRAY of
// bytes in a VARIANT to the server and a copy of it back. Both servers do
// the same work (VariantCopy of the value) and both sides check every byte
// of what came back; times are real (wall-clock) times.
//
// The generic stub's server is this program started again as a child that
// publishes the probe object through the registered Ferrox library; the
// platform's server is the test local server of platform/remoting. Both
// run in a temporary machine instance made for the run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/context_switches.h"
#include "bench/common/median.h"
#include "ferrox_probe.h"
#include "generic_proxy_lib.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "proxystub/stub/generic_stub.h"
#include "proxystub/tests/ferrox_test_util.h"
#include "qv_generic_stub.h"
#include "remote_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char16_t* kProgId = u"Bench.Probe";
// {5E5E00B1-0001-0002-0909-090909090909}: the published object's class.
constexpr GUID kInstance{0x5E5E00B1, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr size_t kArrayBytes = 1 << 20;

void SetString(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(key);
}

// The probe's group for proxy and stub, and the Ferrox registration.
bool Configure() {
  const std::u16string entry = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\ProxyStub\\" + std::u16string(kProgId) + u"\\Lib";
  SetString(entry, u"Path", u"ferrox_probe.tlb");
  SetString(entry + u"\\Server", u"0", zyl::platform::FormatGuid(IID_IFerroxProbe));
  HMODULE library = LoadLibraryW(u"Ferrox_x64.dll");
  if (!library) return false;
  auto regsvr = reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllRegisterServer"));
  const bool registered = regsvr && SUCCEEDED(regsvr());
  FreeLibrary(library);
  return registered;
}

zyl::test::ChildProcess g_stub_host;
IFerroxProbe* g_generic = nullptr;
IQvGenericProxy2* g_proxy = nullptr;
bool g_generic_asked = false;

IFerroxProbe* Generic() {
  if (g_generic_asked) return g_generic;
  g_generic_asked = true;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!Configure()) return nullptr;
  g_stub_host = zyl::test::ChildProcess::Start("bench_stub_host");
  if (!g_stub_host.WaitForLine("ready", 20s)) return nullptr;
  if (FAILED(CoCreateInstance(CLSID_GenericProxy, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericProxy2,
                              reinterpret_cast<void**>(&g_proxy))))
    return nullptr;
  BSTR server = SysAllocString(u"localhost");
  BSTR progid = SysAllocString(kProgId);
  GUID instance = kInstance;
  HRESULT hr = g_proxy->Init(server, progid, 0, &instance, nullptr);
  SysFreeString(server);
  SysFreeString(progid);
  if (SUCCEEDED(hr)) g_proxy->QueryInterface(IID_IFerroxProbe, reinterpret_cast<void**>(&g_generic));
  return g_generic;
}

IRemoteProbe* g_platform = nullptr;
bool g_platform_asked = false;

IRemoteProbe* Platform() {
  if (g_platform_asked) return g_platform;
  g_platform_asked = true;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  zyl::platform::EnableRemoting();
  pid_t pid = fork();
  if (pid == 0) {
    execl(REMOTE_PROBE_SERVER, REMOTE_PROBE_SERVER, "-RegServer", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;
  CoCreateInstance(CLSID_RemoteProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteProbe,
                   reinterpret_cast<void**>(&g_platform));
  return g_platform;
}

// A VARIANT holding kArrayBytes bytes of a known pattern.
VARIANT MakeArray() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, kArrayBytes);
  auto* bytes = static_cast<unsigned char*>(v.parray->pvData);
  for (size_t i = 0; i < kArrayBytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

bool SameArray(const VARIANT& a, const VARIANT& b) {
  return b.vt == (VT_ARRAY | VT_UI1) && b.parray && b.parray->rgsabound[0].cElements == kArrayBytes &&
         std::memcmp(a.parray->pvData, b.parray->pvData, kArrayBytes) == 0;
}

void BM_GenericProxyEmptyCall(benchmark::State& state) {
  IFerroxProbe* probe = Generic();
  if (!probe) return state.SkipWithError("no generic stub server");
  HRESULT hr = S_FALSE;
  for (auto _ : state) {
    hr = probe->Nothing();
    if (hr != S_FALSE) break;
  }
  if (hr != S_FALSE) state.SkipWithError("call failed");
}
BENCHMARK(BM_GenericProxyEmptyCall)->UseRealTime();

void BM_PlatformComEmptyCall(benchmark::State& state) {
  IRemoteProbe* probe = Platform();
  if (!probe) return state.SkipWithError("no platform server");
  HRESULT hr = S_OK;
  for (auto _ : state) {
    hr = probe->Nop();
    if (hr != S_OK) break;
  }
  if (hr != S_OK) state.SkipWithError("call failed");
}
BENCHMARK(BM_PlatformComEmptyCall)->UseRealTime();

// The processes whose executable is `path`.
std::vector<pid_t> ProcessesOf(const char* path) {
  std::vector<pid_t> found;
  char want[4096];
  if (!realpath(path, want)) return found;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      char exe[4096];
      const std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
      const ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
      if (n <= 0) continue;
      exe[n] = 0;
      if (std::strcmp(exe, want) == 0) found.push_back(pid);
    }
    closedir(proc);
  }
  return found;
}

// Both empty calls in one run, alternated: each iteration times a batch of
// calls through the generic proxy and then a batch through the platform's
// proxy and counts the context switches of every thread of the processes
// each side involves (this process and the generic stub's server; this
// process and the platform's server). The counters are the medians of both
// sides' microseconds and switches per call and of the per-iteration ratio
// generic / platform.
void BM_EmptyCallAlternated(benchmark::State& state) {
  IFerroxProbe* generic = Generic();
  IRemoteProbe* platform = Platform();
  if (!generic || !platform) return state.SkipWithError("a server is missing");
  const std::vector<pid_t> generic_pids = zyl_bench::WithDescendants({getpid(), g_stub_host.pid()});
  std::vector<pid_t> platform_pids = ProcessesOf(REMOTE_PROBE_SERVER);
  platform_pids.push_back(getpid());
  constexpr int kBatch = 16;
  std::vector<double> generic_us, platform_us, generic_sw, platform_sw, ratios;
  std::vector<double> generic_run, platform_run, generic_queued, platform_queued;
  using Clock = std::chrono::steady_clock;
  // Microseconds per call of a batch's thread times.
  const auto per_call = [](uint64_t after_ns, uint64_t before_ns) {
    return static_cast<double>(after_ns - before_ns) / 1000.0 / kBatch;
  };
  bool ok = true;
  // The thread times also count this thread reading them: that cost is
  // taken off as read with nothing in between.
  const auto read_cost = [](const std::vector<pid_t>& pids) {
    const zyl_bench::SchedTimes a = zyl_bench::ThreadSchedTimes(pids);
    const zyl_bench::SchedTimes b = zyl_bench::ThreadSchedTimes(pids);
    return b.run_ns - a.run_ns;
  };
  for (auto _ : state) {
    uint64_t s0 = zyl_bench::ContextSwitches(generic_pids);
    const uint64_t generic_read = read_cost(generic_pids);
    zyl_bench::SchedTimes g0 = zyl_bench::ThreadSchedTimes(generic_pids);
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ok = generic->Nothing() == S_FALSE && ok;
    auto t1 = Clock::now();
    const zyl_bench::SchedTimes g1 = zyl_bench::ThreadSchedTimes(generic_pids);
    uint64_t s1 = zyl_bench::ContextSwitches(generic_pids);
    const uint64_t p0 = zyl_bench::ContextSwitches(platform_pids);
    const uint64_t platform_read = read_cost(platform_pids);
    zyl_bench::SchedTimes q0 = zyl_bench::ThreadSchedTimes(platform_pids);
    auto t2 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ok = platform->Nop() == S_OK && ok;
    auto t3 = Clock::now();
    const zyl_bench::SchedTimes q1 = zyl_bench::ThreadSchedTimes(platform_pids);
    const uint64_t p1 = zyl_bench::ContextSwitches(platform_pids);
    if (!ok) break;
    g0.run_ns = std::min(g0.run_ns + generic_read, g1.run_ns);
    q0.run_ns = std::min(q0.run_ns + platform_read, q1.run_ns);
    const double g = std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch;
    const double p = std::chrono::duration<double, std::micro>(t3 - t2).count() / kBatch;
    generic_us.push_back(g);
    platform_us.push_back(p);
    generic_sw.push_back(static_cast<double>(s1 - s0) / kBatch);
    platform_sw.push_back(static_cast<double>(p1 - p0) / kBatch);
    generic_run.push_back(per_call(g1.run_ns, g0.run_ns));
    generic_queued.push_back(per_call(g1.queued_ns, g0.queued_ns));
    platform_run.push_back(per_call(q1.run_ns, q0.run_ns));
    platform_queued.push_back(per_call(q1.queued_ns, q0.queued_ns));
    ratios.push_back(g / p);
  }
  if (!ok) return state.SkipWithError("call failed");
  state.counters["generic_us"] = zyl_bench::Median(generic_us);
  state.counters["platform_us"] = zyl_bench::Median(platform_us);
  state.counters["generic/platform"] = zyl_bench::Median(ratios);
  state.counters["generic_switches"] = zyl_bench::Median(generic_sw);
  state.counters["platform_switches"] = zyl_bench::Median(platform_sw);
  // CPU time of all threads of each side's processes per call, and their
  // time runnable but waiting for a processor (on a loaded machine each
  // hand-off of a call can wait there; a time-out would show in neither).
  state.counters["generic_run_us"] = zyl_bench::Median(generic_run);
  state.counters["generic_queued_us"] = zyl_bench::Median(generic_queued);
  state.counters["platform_run_us"] = zyl_bench::Median(platform_run);
  state.counters["platform_queued_us"] = zyl_bench::Median(platform_queued);
  state.counters["platform_servers"] = static_cast<double>(platform_pids.size() - 1);
}
BENCHMARK(BM_EmptyCallAlternated)->UseRealTime();

void BM_GenericProxySafeArray1MiB(benchmark::State& state) {
  IFerroxProbe* probe = Generic();
  if (!probe) return state.SkipWithError("no generic stub server");
  VARIANT value = MakeArray();
  bool ok = true;
  for (auto _ : state) {
    VARIANT copy;
    VariantInit(&copy);
    LONG elements = 0;
    ok = probe->Reshape(value, &copy, &elements) == S_OK && elements == static_cast<LONG>(kArrayBytes) &&
         SameArray(value, copy);
    VariantClear(&copy);
    if (!ok) break;
  }
  VariantClear(&value);
  if (!ok) state.SkipWithError("call failed or data differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kArrayBytes));
}
BENCHMARK(BM_GenericProxySafeArray1MiB)->UseRealTime();

void BM_PlatformComSafeArray1MiB(benchmark::State& state) {
  IRemoteProbe* probe = Platform();
  if (!probe) return state.SkipWithError("no platform server");
  VARIANT value = MakeArray();
  bool ok = true;
  for (auto _ : state) {
    VARIANT copy;
    VariantInit(&copy);
    ok = probe->Reflect(value, &copy) == S_OK && SameArray(value, copy);
    VariantClear(&copy);
    if (!ok) break;
  }
  VariantClear(&value);
  if (!ok) state.SkipWithError("call failed or data differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kArrayBytes));
}
BENCHMARK(BM_PlatformComSafeArray1MiB)->UseRealTime();

}  // namespace

// The generic stub's server: publishes a probe object until its input ends.
ZYL_CHILD(bench_stub_host) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  IQvGenericStub2* stub = nullptr;
  if (FAILED(CoCreateInstance(zyl::ferrox::CLSID_CGenericStub, nullptr, CLSCTX_INPROC_SERVER, IID_IQvGenericStub2,
                              reinterpret_cast<void**>(&stub))))
    return 4;
  auto* probe = new ferrox_test::Probe();
  BSTR name = SysAllocString(kProgId);
  GUID instance = kInstance;
  HRESULT hr = stub->Init(static_cast<IFerroxProbe*>(probe), name, 1, &instance, nullptr);
  SysFreeString(name);
  if (FAILED(hr)) return 5;
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(600s)) {
  }
  stub->Terminate();
  stub->Release();
  CoUninitialize();
  return 0;
}

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_generic) g_generic->Release();
  if (g_proxy) g_proxy->Release();
  if (g_platform) g_platform->Release();
  g_stub_host.CloseInput();
  g_stub_host.Wait(10s);
  return 0;
}
