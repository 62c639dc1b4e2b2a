// The discovery library's request against the real agent of a temporary
// instance: one object list request (the running agent activated, one call,
// the object released) next to the same call on an agent object kept for
// the whole run (goal: at most three times as long), and a command to this
// computer through the command channel next to that call (the channel's
// cost: routing, a worker, the reply block and its two events).
//
// Run (a build without sanitizers): build/bin/scarrow_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "discovery/scarrow.h"
#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr WCHAR kRequest[] = u"<GetObjectList><Filter/><CallerID>Bench</CallerID></GetObjectList>";

// The instance, the registered agent and one kept agent object.
struct Agent {
  Agent() {
    instance = std::make_unique<zyl::test::TempInstance>();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    zyl::platform::EnableRemoting();
    zyl::test::ChildProcess reg = zyl::test::ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"});
    if (reg.Wait(60s).value_or(-1) != 0) return;
    static const WCHAR kPath[] = u"installed";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", REG_SZ, kPath,
                    sizeof kPath);
    CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                     reinterpret_cast<void**>(&kept));
    WCHAR name[64] = {};
    DWORD size = 64;
    GetComputerNameW(name, &size);
    local = name;
  }
  ~Agent() {
    if (kept) kept->Release();
    CoUninitialize();
  }
  std::unique_ptr<zyl::test::TempInstance> instance;
  IOstrigComp* kept = nullptr;
  std::u16string local;
};

Agent& TheAgent() {
  static Agent agent;
  return agent;
}

void BM_ListRequest(benchmark::State& state) {
  if (!TheAgent().kept) return state.SkipWithError("agent not started");
  for (auto _ : state) {
    BSTR list = nullptr;
    if (FAILED(odi_getObjectList(u"Bench", nullptr, &list))) state.SkipWithError("request failed");
    SysFreeString(list);
  }
}
BENCHMARK(BM_ListRequest)->UseRealTime();

void BM_SameCallOnAKeptAgent(benchmark::State& state) {
  IOstrigComp* agent = TheAgent().kept;
  if (!agent) return state.SkipWithError("agent not started");
  BSTR request = SysAllocString(kRequest);
  for (auto _ : state) {
    BSTR list = nullptr;
    if (FAILED(agent->TalkByString(request, &list))) state.SkipWithError("call failed");
    SysFreeString(list);
  }
  SysFreeString(request);
}
BENCHMARK(BM_SameCallOnAKeptAgent)->UseRealTime();

void BM_CommandToThisComputer(benchmark::State& state) {
  if (!TheAgent().kept) return state.SkipWithError("agent not started");
  const std::u16string& local = TheAgent().local;
  for (auto _ : state) {
    BSTR result = nullptr;
    LONG executor = 0;
    if (FAILED(odi_sendCommand(u"ScarrowBench", local.c_str(), u"Built-In", u"<GetObjectList/>", 10000, &result,
                               &executor)))
      state.SkipWithError("command failed");
    SysFreeString(result);
  }
}
BENCHMARK(BM_CommandToThisComputer)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
