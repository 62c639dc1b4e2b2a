// Synchronous calls through the central communication server's data path
// (provider callback, protocol listener, server stub, client stub, local
// channel to the application and back, physical connection's send thread),
// next to the local channel alone carrying the same call and answer between
// the same two threads of the application side.
//
// Both run in one process: the provider is the fake provider library of the
// data-path tests, the application is the tests' application double (which
// answers "echo:" and the call's data). Each iteration is one call of 64
// bytes and waits for its answer; the answer's bytes are checked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/qve_telegram.h"
#include "central/server/listener.h"
#include "central/server/server_stub.h"
#include "central/server/tests/data_path_app_double.h"
#include "central/server/tests/data_path_fixture.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/module/module.h"
#include "tests/support/instance_fixture.h"

namespace {

// Times a 64-byte call and its echoed answer, once through the server stub and once over two local
// channels, one for each direction. ThroughHarbek plays the remote client: it connects through the
// fake provider, then feeds in one telegram per call and waits for the telegram sent back.
// LocalChannelAlone sends the same payload straight to EchoSide, whose answer wakes the benchmark
// through ChannelPeer. Both compare the answer with what Echo builds.
constexpr uint32_t kClientSide = 0x00200001;
constexpr uint16_t kConnectID = 7;
constexpr size_t kPayload = 64;

// The answer expected for a payload: 5 bytes of "echo:" and the 64 of the call make 69.
std::vector<uint8_t> Echo(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> e = {'e', 'c', 'h', 'o', ':'};
  e.insert(e.end(), payload.begin(), payload.end());
  return e;
}

void ThroughHarbek(benchmark::State& state) {
  zyl::test::TempInstance instance;
  HMODULE lib = LoadLibraryA(DATA_PATH_FAKE_PROVIDER);
  auto bind = [&](const char* n) { return GetProcAddress(lib, n); };
  QvEProviderFunctions f;
  f.listen = reinterpret_cast<PFN_PAL_Listen>(bind("PAL_Listen"));
  f.stop_listen = reinterpret_cast<PFN_PAL_StopListen>(bind("PAL_StopListen"));
  f.send = reinterpret_cast<PFN_PAL_ServerSend>(bind("PAL_ServerSend"));
  f.connection_info = reinterpret_cast<PFN_PAL_ServerGetConnectionInfo>(bind("PAL_ServerGetConnectionInfo"));
  // These three work the fake from the client's end: event reports a connection change, data hands
  // in received bytes, sent waits for what the server has sent.
  auto event = reinterpret_cast<PFN_FakePal_Event>(bind("FakePal_Event"));
  auto data = reinterpret_cast<PFN_FakePal_Data>(bind("FakePal_Data"));
  auto sent = reinterpret_cast<PFN_FakePal_Sent>(bind("FakePal_Sent"));
  auto* host = new harbek_test::TestHost(f);
  auto* app = new harbek_test::AppDouble(harbek_test::kAppUuid);
  auto* stub = new CServerStub(1, app, host);
  // The benchmark's own reference, given back by Release after Rundown.
  stub->AddRef();
  // The same 9 goes to event, data and sent throughout, which ties the calls to this one
  // connection.
  if (stub->InstallService(0x8, true) != S_OK || event(9, PAL_SERVER_CONNECTED, u"BENCH") != S_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  QvETelegramHeader* request = QvEBuildConnectRequest(kClientSide, 1, kConnectID, u"bench", harbek_test::kAppUuid);
  // Copied so that a byte can be changed and the request freed at once with its own free function.
  std::vector<uint8_t> req(reinterpret_cast<uint8_t*>(request),
                           reinterpret_cast<uint8_t*>(request) + QVE_CONNECT_REQUEST_SIZE);
  QvETransportFree(request);
  req[30] = 0;  // no containers: one telegram per answer
  data(9, req.data(), static_cast<DWORD>(req.size()));
  std::vector<uint8_t> buffer(4096);
  DWORD length = sent(9, 0, 10000, buffer.data(), 4096);
  uint32_t server_side = 0;
  // The server's id for the connection stands right behind the 32-byte header, and each call below
  // must carry it.
  std::memcpy(&server_side, buffer.data() + 32, 4);
  if (length != 40 || server_side == QVE_NO_ID) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> payload(kPayload);
  // Telegram 0 was the answer to the connect request, so the first call's answer is number 1.
  DWORD index = 1;
  for (auto _ : state) {
    // The bytes change with each call, 1 to 64 for the first and 2 to 65 for the second, so an
    // answer left over from the call before does not pass.
    for (size_t i = 0; i < kPayload; ++i) payload[i] = static_cast<uint8_t>(index + i);
    QvETelegramHeader h{QVE_TELEGRAM_VERSION_HEADER, 32, server_side, kClientSide, QVE_NO_ID, 0,
                        static_cast<uint16_t>(index), kConnectID, QVE_RPC_CLIENTSYNCHRON, 0, 0};
    std::vector<uint8_t> call(sizeof h);
    std::memcpy(call.data(), &h, sizeof h);
    call.insert(call.end(), payload.begin(), payload.end());
    data(9, call.data(), static_cast<DWORD>(call.size()));
    length = sent(9, index, 10000, buffer.data(), 4096);
    const std::vector<uint8_t> expected = Echo(payload);
    // A good answer is 32 bytes of header and 69 of echo, 101 in all.
    if (length != 32 + expected.size() || std::memcmp(buffer.data() + 32, expected.data(), expected.size()) != 0) {
      state.SkipWithError("wrong answer");
      break;
    }
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
  // The stub was built on app and host, so it is run down and released before either is deleted.
  stub->Rundown();
  stub->Release();
  host->Shutdown();
  delete app;
  delete host;
}
BENCHMARK(ThroughHarbek)->UseRealTime();

// The application side's echo over a local channel pair, driven like the
// client stub drives it: a call out, its answer back.
struct ChannelPeer {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint8_t> last;
  bool have = false;
  static HRESULT Deliver(void* context, IpcBlockHeader*, uint8_t* buffer, uint32_t length, uint32_t*) {
    auto* self = static_cast<ChannelPeer*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    // length includes the 32 bytes that Prefix asks for in front of the message: a 69-byte answer
    // arrives as 101, and the copy drops the first 32. The bytes are copied because the buffer is
    // not kept after the return.
    self->last.assign(buffer + 32, buffer + length);
    self->have = true;
    self->changed.notify_all();
    return S_OK;
  }
  static uint16_t Prefix(void*) { return 32; }
};

struct EchoSide {
  CQvEIPCSend sender;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static HRESULT Deliver(void* context, IpcBlockHeader* h, uint8_t* buffer, uint32_t length, uint32_t*) {
    auto* self = static_cast<EchoSide*>(context);
    std::vector<uint8_t> answer = {'e', 'c', 'h', 'o', ':'};
    // This receiver is set up without a prefix function, so the message begins at the start of the
    // buffer.
    answer.insert(answer.end(), buffer, buffer + length);
    // The call's header words go back unchanged with the answer.
    self->sender.Send(self->abort, 0, h->LowWord, h->HighWord, h->KindWord, h->FlagWord, answer.data(),
                      static_cast<uint32_t>(answer.size()));
    return S_OK;
  }
};

void LocalChannelAlone(benchmark::State& state) {
  zyl::test::TempInstance instance;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  CQvEIPCSend out;
  CQvEIPCReceive back;
  ChannelPeer peer;
  EchoSide echo;
  CQvEIPCReceive in;
  HANDLE abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The last argument pairs the ends: out and in use 0 for calls, echo.sender and back use 1 for
  // answers. All four must be up before the first Send, since the echo answers from within its
  // delivery.
  if (out.Initialize(pid, 1, 2, 0, 0) != S_OK || in.Initialize(&EchoSide::Deliver, nullptr, &echo, pid, 1, 2, 0, 0) != S_OK ||
      echo.sender.Initialize(pid, 1, 2, 0, 1) != S_OK ||
      back.Initialize(&ChannelPeer::Deliver, &ChannelPeer::Prefix, &peer, pid, 1, 2, 0, 1) != S_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<uint8_t> payload(kPayload);
  uint32_t index = 1;
  for (auto _ : state) {
    for (size_t i = 0; i < kPayload; ++i) payload[i] = static_cast<uint8_t>(index + i);
    {
      // Cleared before the call goes out; clearing it after Send could wipe out an answer that has
      // already come.
      std::lock_guard<std::mutex> guard(peer.lock);
      peer.have = false;
    }
    out.Send(abort, 0x00010001, 0, static_cast<uint16_t>(index), QVE_RPC_CLIENTSYNCHRON, 0, payload.data(),
             static_cast<uint32_t>(payload.size()));
    // Taken only after Send, as Deliver needs this lock to store the answer. An answer that came
    // earlier is not missed, because the predicate is tested before waiting.
    std::unique_lock<std::mutex> guard(peer.lock);
    peer.changed.wait_for(guard, std::chrono::seconds(10), [&] { return peer.have; });
    if (!peer.have || peer.last != Echo(payload)) {
      state.SkipWithError("wrong answer");
      break;
    }
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
  // Both receivers end before the peer and echo objects they deliver into go out of scope.
  in.Terminate();
  back.Terminate();
  CloseHandle(abort);
}
// Wall-clock time again, since the echo and the delivery do not run on the benchmark's own thread.
BENCHMARK(LocalChannelAlone)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
