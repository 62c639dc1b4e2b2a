// A synchronous call of the client access layer through the local shortcut
// to a server process, next to the bare local channel's round trip
// (bench_central_channel, BM_ChannelRoundTrip) with the same sizes between
// the same kind of two processes. The server answers with the call's bytes
// unchanged, uncompressed as they came; the caller checks every byte of the
// answer, which arrives in a block of its own allocate function.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/common/socket_bench.h"
#include "central/access/cal_api.h"
#include "central/access/tests/shortcut_cal_server.h"
#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace {

using namespace std::chrono_literals;
using zyl::bench::CheckPattern;
using zyl::bench::Pattern;

constexpr const WCHAR* kService = u"5e5e0099-1234-0000-0000-000000000042";

ZYL_CHILD(cal_bench_server) {
  ShortcutCalServer server;
  server.SetExactEcho(true);
  GUID service{};
  service.Data1 = 0x5E5E0099u;
  service.Data2 = 0x1234;
  service.Data4[7] = 0x42;
  if (FAILED(server.Start(service))) return 2;
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(600s)) {
  }
  return 0;
}

void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }
HRESULT Callback(uint32_t, uint16_t, uint64_t, void*, uint32_t, void*, void*) { return S_OK; }

void BM_CalShortcutSyncRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  zyl::test::ChildProcess server = zyl::test::ChildProcess::Start("cal_bench_server");
  uint64_t handle = kCalNoHandle;
  if (!server.WaitForLine("ready", 20s) || CAL_ClientInitialize() != S_OK ||
      CAL_Connect(u"localhost", nullptr, kService, u"bench", 0, Callback, Allocate, Free, 0, 0,
                  10000, 0, &handle, 1) != S_OK) {
    state.SkipWithError("connection not set up");
    CAL_ClientUnInitialize();
    return;
  }
  for (auto _ : state) {
    void* answer = nullptr;
    uint32_t length = 0;
    if (CAL_ClientSendSync(handle, 0, Pattern().data(), size, &answer, &length, 0) != S_OK) {
      state.SkipWithError("call failed");
      break;
    }
    const bool good = answer && length == size && CheckPattern(static_cast<uint8_t*>(answer), size);
    Free(answer);
    if (!good) {
      state.SkipWithError("answer lost or changed");
      break;
    }
  }
  state.SetBytesProcessed(2 * static_cast<int64_t>(state.iterations()) * size);
  CAL_Disconnect(handle);
  CAL_ClientUnInitialize();
  server.CloseInput();
  server.Wait(20s);
}
BENCHMARK(BM_CalShortcutSyncRoundTrip)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  // Named objects and the shortcut's table live in a private instance.
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
