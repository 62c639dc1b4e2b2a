// A synchronous call of the client access layer to a server process, through
// the local shortcut and through the central communication of one computer
// (Corvale, the shared-memory provider, Harbek, the server access layer),
// next to the bare local channel's round trip (bench_central_channel,
// BM_ChannelRoundTrip) with the same sizes between the same kind of two
// processes. The server answers with the call's bytes unchanged,
// uncompressed as they came; the caller checks every byte of the answer,
// which arrives in a block of its own allocate function.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bench/common/fixed_iterations.h"
#include "bench/common/socket_bench.h"
#include "central/access/tibbert/cal_api.h"
#include "central/access/tests/cal_road_support.h"
#include "central/access/tibbert/tests/shortcut_cal_server.h"
#include "central/server/harbek_program.h"
#include "central/server/tests/harbek_test_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/mutex.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/process_guard.h"
#include "tests/support/wait.h"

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

using zyl::bench::SocketAddress;

void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }
HRESULT Callback(uint32_t, uint16_t, uint64_t, void*, uint32_t, void*, void*) { return S_OK; }

constexpr const WCHAR* kRoadService = u"5e5e009a-1234-0000-0000-000000000042";

HRESULT EchoEvent(uint32_t, uint16_t, uint16_t event, uint64_t, uint64_t, void* data,
                  uint32_t length, void** answer_data, uint32_t* answer_length) {
  if (event != CAL_SERVER_EVENT_DATA || !answer_data || !answer_length) return S_OK;
  *answer_data = Allocate(length);
  if (length) std::memcpy(*answer_data, data, length);
  *answer_length = length;
  return S_OK;
}

// A server over the server access layer (bound by name) that answers every
// call with its bytes; installed at the central server of the instance.
ZYL_CHILD(cal_bench_road_server) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  cal_road::ServerLibrary server;
  if (!server.Load(u"Duverin_x64.dll") || FAILED(server.initialize())) return 3;
  uint64_t listen_id = 0;
  if (FAILED(server.listen(0, kRoadService, nullptr, EchoEvent, Allocate, Free, 0, &listen_id))) {
    return 4;
  }
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(600s)) {
  }
  server.uninitialize();
  CoUninitialize();
  return 0;
}

// The central communication of the benchmark's instance: Harbek and
// Corvale as services, the shared-memory provider between them, the local
// shortcut forbidden, and the echo server installed. Started at the first
// use, ended by main.
class Road {
 public:
  static Road* Get() {
    if (!instance_) {
      instance_ = std::make_unique<Road>();
      if (!instance_->Start()) instance_->Stop();
    }
    return instance_->ready_ ? instance_.get() : nullptr;
  }
  static void End() {
    if (instance_) instance_->Stop();
    instance_.reset();
  }

 private:
  bool Start() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    zyl::platform::EnableRemoting();
    const std::u16string protocols = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\";
    harbek_test::SetNumber(kHarbekServicesKey, u"Harbek", 1);
    for (const WCHAR* value : {u"ServerDLL64", u"ClientDLL64"})
      harbek_test::SetText(protocols + u"3", value, u"Gorlin_x64.dll");
    harbek_test::SetText(protocols + u"3", u"Name", u"SHM");
    harbek_test::SetText(protocols + u"1", u"ClientDLL64", u"Grendam_x64.dll");
    harbek_test::SetText(protocols + u"1", u"Name", u"TCP");
    for (const char* program : {CAL_BENCH_HARBEK, CAL_BENCH_CORVALE}) {
      auto reg = zyl::test::ChildProcess::StartProgram(program, {"-RegServer"});
      if (reg.Wait(60s).value_or(-1) != 0) return false;
    }
    harbek_ = zyl::test::ChildProcess::StartProgram(CAL_BENCH_HARBEK, {"-Service"});
    corvale_ = zyl::test::ChildProcess::StartProgram(CAL_BENCH_CORVALE, {"-Service"});
    const bool serving = zyl::test::WaitUntil(
        [] {
          std::ifstream log(zyl::platform::EventLogFilePath());
          const std::string text{std::istreambuf_iterator<char>(log),
                                 std::istreambuf_iterator<char>()};
          HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
          if (mutex) CloseHandle(mutex);
          return mutex && text.find("Service started") != std::string::npos;
        },
        30s);
    if (!serving) return false;
    server_ = zyl::test::ChildProcess::Start("cal_bench_road_server");
    ready_ = server_.WaitForLine("ready", 30s);
    return ready_;
  }
  void Stop() {
    ready_ = false;
    if (server_.valid()) {
      server_.CloseInput();
      server_.Wait(20s);
    }
    for (zyl::test::ChildProcess* program : {&corvale_, &harbek_}) {
      if (!program->valid()) continue;
      program->Kill(SIGTERM);
      program->Wait(20s);
    }
  }

  static std::unique_ptr<Road> instance_;
  bool ready_ = false;
  zyl::test::ChildProcess harbek_;
  zyl::test::ChildProcess corvale_;
  zyl::test::ChildProcess server_;
};
std::unique_ptr<Road> Road::instance_;

// Calls `size` bytes to the connection's server until the state ends; every
// answer is checked byte for byte.
void RunCalls(benchmark::State& state, uint64_t handle, uint32_t size) {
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
}

// A logical connection to the shortcut's server (0) or through Corvale (2).
HRESULT Connect(int route, uint64_t* handle) {
  return route == 0 ? CAL_Connect(u"localhost", nullptr, kService, u"bench", 0, Callback, Allocate,
                                  Free, 0, 0, 10000, 0, handle, 1)
                    : CAL_Connect(u"127.0.0.1", nullptr, kRoadService, u"bench", 2, Callback,
                                  Allocate, Free, 0, 0, 20000, 0, handle, 1);
}

void BM_CalShortcutSyncRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  zyl::test::ChildProcess server = zyl::test::ChildProcess::Start("cal_bench_server");
  uint64_t handle = kCalNoHandle;
  if (!server.WaitForLine("ready", 20s) || CAL_ClientInitialize() != S_OK ||
      Connect(0, &handle) != S_OK) {
    state.SkipWithError("connection not set up");
    CAL_ClientUnInitialize();
    return;
  }
  RunCalls(state, handle, size);
  CAL_Disconnect(handle);
  CAL_ClientUnInitialize();
  server.CloseInput();
  server.Wait(20s);
}
BENCHMARK(BM_CalShortcutSyncRoundTrip)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

void SetShortcutDisabled(DWORD value) {
  harbek_test::SetNumber(u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL", u"DisableCalShortcut",
                         value);
}

void BM_CalCorvaleSyncRoundTrip(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  uint64_t handle = kCalNoHandle;
  // Through Corvale although the server runs on this computer.
  SetShortcutDisabled(1);
  HRESULT hr = E_FAIL;
  if (!Road::Get()) {
    state.SkipWithError("central communication not started");
    SetShortcutDisabled(0);
    return;
  }
  if (CAL_ClientInitialize() != S_OK || (hr = Connect(2, &handle)) != S_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "connection through Corvale not set up: 0x%08X",
                  static_cast<unsigned>(hr));
    state.SkipWithError(text);
    CAL_ClientUnInitialize();
    SetShortcutDisabled(0);
    return;
  }
  RunCalls(state, handle, size);
  CAL_Disconnect(handle);
  CAL_ClientUnInitialize();
  SetShortcutDisabled(0);
}
BENCHMARK(BM_CalCorvaleSyncRoundTrip)->Arg(1)->Arg(1024)->Arg(16384)->Arg(1 << 20)->UseRealTime();

// Logical connections made and ended one after another through `route`
// (see Connect); each must come up with a handle. System calls per connect:
// bench/common/count_syscalls.sh <program> 20 Connect; two builds side by
// side: bench/common/alternate_builds.sh <old program> <new program> Connect.
void RunConnects(benchmark::State& state, int route) {
  for (auto _ : state) {
    uint64_t handle = kCalNoHandle;
    const HRESULT hr = Connect(route, &handle);
    if (hr != S_OK || handle == kCalNoHandle) {
      char text[64];
      std::snprintf(text, sizeof text, "connect failed: 0x%08X", static_cast<unsigned>(hr));
      state.SkipWithError(text);
      break;
    }
    CAL_Disconnect(handle);
  }
}

void BM_CalShortcutConnect(benchmark::State& state) {
  zyl::test::ChildProcess server = zyl::test::ChildProcess::Start("cal_bench_server");
  if (!server.WaitForLine("ready", 20s) || CAL_ClientInitialize() != S_OK) {
    state.SkipWithError("server not started");
  } else {
    RunConnects(state, 0);
  }
  CAL_ClientUnInitialize();
  server.CloseInput();
  server.Wait(20s);
}
BENCHMARK(BM_CalShortcutConnect)->UseRealTime()->Apply(zyl::bench::FixedIterationsWhenAsked);

void BM_CalCorvaleConnect(benchmark::State& state) {
  SetShortcutDisabled(1);
  if (!Road::Get() || CAL_ClientInitialize() != S_OK)
    state.SkipWithError("central communication not started");
  else
    RunConnects(state, 2);
  CAL_ClientUnInitialize();
  SetShortcutDisabled(0);
}
BENCHMARK(BM_CalCorvaleConnect)->UseRealTime()->Apply(zyl::bench::FixedIterationsWhenAsked);

// The natural comparison: a Unix-domain socket connected to a server
// process, one byte there and back, closed.
ZYL_CHILD(socket_acceptor) {
  const sockaddr_un address = SocketAddress(args.at(0));
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(address.sun_path);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    return 2;
  }
  zyl::test::ChildSay("ready");
  for (;;) {  // until killed
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char byte = 0;
    if (read(fd, &byte, 1) == 1 && write(fd, &byte, 1) != 1) byte = 0;
    close(fd);
  }
}

void BM_UnixSocketConnect(benchmark::State& state) {
  const std::string path = zyl::platform::InstanceRoot() + "/connect-bench.sock";
  zyl::test::ChildProcess acceptor = zyl::test::ChildProcess::Start("socket_acceptor", {path});
  const sockaddr_un address = SocketAddress(path);
  if (!acceptor.WaitForLine("ready", 20s)) state.SkipWithError("acceptor not started");
  for (auto _ : state) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char byte = 'x';
    const bool good = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      write(fd, &byte, 1) == 1 && read(fd, &byte, 1) == 1 && byte == 'x';
    close(fd);
    if (!good) {
      state.SkipWithError("socket connect failed");
      break;
    }
  }
  acceptor.Kill(SIGKILL);
  acceptor.Wait(20s);
}
BENCHMARK(BM_UnixSocketConnect)->UseRealTime()->Apply(zyl::bench::FixedIterationsWhenAsked);

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  // Below a guard, as the tests run: the central programs and the servers
  // this run starts end with it, also when it is killed or interrupted.
  zyl::test::GuardTestProcess(argc, argv);
  // Every process binds from one library directory with the providers.
  if (cal_road::UseProviderLibraryDirectory(CAL_BENCH_LIB_DIR, CAL_BENCH_PLONDER).empty()) return 2;
  // Named objects and the shortcut's table live in a private instance.
  zyl::test::TempInstance instance;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Road::End();
  return 0;
}
