// The client access layer through the central communication on one
// computer: the client layer (loaded by name in the test process) and a
// server process over the server access layer (also loaded by name) with
// Corvale and Harbek running as programs of the machine instance, the
// shortcut forbidden so that every message goes client layer -> Corvale ->
// shared-memory provider -> Harbek -> server layer and back. Calls both
// ways byte-exact, the end of Corvale with and without automatic reconnect,
// the end of the server process reported while the connection thread
// closes first (a test hook of the library the test binary is linked with,
// which is the one loaded by name), and the shortcut setting choosing the
// route.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "central/access/tibbert/cal_api.h"
#include "central/access/tibbert/client_connection_module.h"
#include "central/access/tests/cal_road_support.h"
#include "central/server/harbek_program.h"
#include "central/server/tests/harbek_test_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/mutex.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using namespace cal_road;

constexpr const WCHAR* kCalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL";
constexpr const WCHAR* kPalProtocols = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\";
constexpr auto kWait = 30s;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetCalShortcut(bool disabled) {
  harbek_test::SetNumber(kCalKey, u"DisableCalShortcut", disabled ? 1 : 0);
}

class CalRoadTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    // Every process of the test binds its libraries from one directory in
    // which the TCP provider finds the ping-library stand-in.
    ASSERT_FALSE(UseProviderLibraryDirectory(CAL_ROAD_LIB_DIR, PING_LIBRARY).empty());
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();

    // Harbek serves; the shared-memory provider carries the connections of
    // this computer; the TCP provider names the local addresses.
    harbek_test::SetNumber(kHarbekServicesKey, u"Harbek", 1);
    const std::u16string shm = std::u16string(kPalProtocols) + u"3";
    harbek_test::SetText(shm, u"ServerDLL64", u"Gorlin_x64.dll");
    harbek_test::SetText(shm, u"ClientDLL64", u"Gorlin_x64.dll");
    harbek_test::SetText(shm, u"Name", u"SHM");
    harbek_test::SetText(shm, u"UsedEndpoint", u"shm");
    harbek_test::SetNumber(shm, u"ReconnectAllowed", 1);
    harbek_test::SetNumber(shm, u"ConnectionRundownAllowed", 1);
    const std::u16string tcp = std::u16string(kPalProtocols) + u"1";
    harbek_test::SetText(tcp, u"ClientDLL64", u"Grendam_x64.dll");
    harbek_test::SetText(tcp, u"Name", u"TCP");
    SetCalShortcut(true);

    for (const char* program : {HARBEK_PROGRAM, CORVALE_PROGRAM}) {
      ChildProcess reg = ChildProcess::StartProgram(program, {"-RegServer"});
      ASSERT_EQ(reg.Wait(kWait).value_or(-1), 0) << program;
    }
    harbek_ = ChildProcess::StartProgram(HARBEK_PROGRAM, {"-Service"});
    ASSERT_TRUE(zyl::test::WaitUntil(
        [] {
          return ReadAll(zyl::platform::EventLogFilePath()).find("Service started") !=
                 std::string::npos;
        },
        kWait));
    ASSERT_TRUE(StartCorvale());
    server_ = ChildProcess::Start("cal_road_server", {"Duverin_x64.dll"});
    ASSERT_TRUE(server_.WaitForLine("ready", kWait));

    ASSERT_TRUE(client_.Load());
    ASSERT_EQ(client_.initialize(), S_OK);
    initialized_ = true;
  }
  void TearDown() override {
    if (initialized_) {
      EXPECT_EQ(client_.uninitialize(), S_OK);
    }
    if (server_.valid()) {
      server_.CloseInput();
      EXPECT_EQ(server_.Wait(kWait).value_or(-1), 0);
    }
    for (ChildProcess* program : {&corvale_, &harbek_}) {
      if (!program->valid()) continue;
      program->Kill(SIGTERM);
      EXPECT_TRUE(program->Wait(kWait).has_value());
    }
    CoUninitialize();
    InstanceTest::TearDown();
  }

  // Corvale as a service of the instance; ready once it holds its mutex.
  bool StartCorvale() {
    corvale_ = ChildProcess::StartProgram(CORVALE_PROGRAM, {"-Service"});
    return zyl::test::WaitUntil(
        [] {
          HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
          if (mutex) CloseHandle(mutex);
          return mutex != nullptr;
        },
        kWait);
  }

  HRESULT Connect(uint64_t* handle, uint32_t auto_reconnect, const WCHAR* address = u"127.0.0.1") {
    // Protocol flag 2 (TCP): Corvale finds the address local and takes the
    // shared-memory provider.
    return client_.connect(address, u"road", kService, u"road-client", 2, ClientEvent,
                           Allocate, Free, auto_reconnect, reinterpret_cast<uint64_t>(&events_),
                           20000, 0, handle, 1);
  }
  HRESULT TransportInfo(uint64_t handle, uint32_t kind) {
    void* out = nullptr;
    const HRESULT hr = client_.info(handle, kind, &out);
    Free(out);
    return hr;
  }
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(server_.WriteLine(command));
    return server_.ReadLine(kWait).value_or("<no answer>");
  }
  // A synchronous call with its answer checked byte for byte.
  void ExpectEcho(uint64_t handle, size_t size, uint32_t compress, uint32_t seed) {
    SCOPED_TRACE("size " + std::to_string(size) + " compress " + std::to_string(compress));
    const std::string body = Payload(size, seed);
    void* answer = nullptr;
    uint32_t answer_length = 0;
    ASSERT_EQ(client_.send_sync(handle, compress, body.data(), static_cast<uint32_t>(body.size()),
                                &answer, &answer_length, 0),
              S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(answer), answer ? answer_length : 0), Reversed(body));
    Free(answer);
  }

  // Connects without automatic reconnect, ends `process` and expects the
  // loss to reach the caller and sending to fail.
  void LoseConnectionBy(ChildProcess* process, uint64_t* handle) {
    ASSERT_EQ(Connect(handle, 0), S_OK);
    ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));
    ExpectEcho(*handle, 10, 0, 3);
    process->Kill(SIGKILL);
    ASSERT_TRUE(process->Wait(kWait).has_value());
    ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTION_LOST));
    EXPECT_EQ(client_.send_sync(*handle, 0, "x", 1, nullptr, nullptr, 0), E_ABORT);
  }

  ClientLibrary client_;
  bool initialized_ = false;
  Events events_;
  ChildProcess harbek_;
  ChildProcess corvale_;
  ChildProcess server_;
};

TEST_F(CalRoadTest, CallsBothWaysThroughCorvaleAndHarbekByteExact) {
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));
  // Transport information exists only for connections through Corvale.
  EXPECT_EQ(TransportInfo(handle, 2), S_OK);
  EXPECT_EQ(TransportInfo(handle, 3), S_OK);

  // Across fragment boundaries of the local channels, plain and packed.
  const size_t sizes[] = {1, 100, 16383, 16384, 16385, 70000};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    for (uint32_t compress : {0u, 1u}) ExpectEcho(handle, size, compress, seed++);
  }

  // Asynchronous, with and without completion (a send with completion is
  // answered, so the server takes it as a call): the server sees every body
  // without completion, in order.
  uint32_t hash = 2166136261u;
  constexpr int kAsync = 20;
  for (int i = 0; i < kAsync; ++i) {
    const std::string body = Payload(1 + i * 997, 100 + i);
    const bool with_completion = i % 2 == 0;
    if (!with_completion) hash = Fnv(hash, body.data(), body.size());
    ASSERT_EQ(client_.send_async(handle, i % 3 == 0 ? 1 : 0, body.data(),
                                 static_cast<uint32_t>(body.size()), 7,
                                 with_completion ? ClientCompletion : nullptr,
                                 reinterpret_cast<uint64_t>(&events_)),
              S_OK);
  }
  ASSERT_TRUE(events_.CompletionsReach(kAsync / 2));
  for (HRESULT result : events_.completions) EXPECT_EQ(result, S_OK);
  const std::string expected = "async " + std::to_string(kAsync / 2) + " " + std::to_string(hash);
  std::string seen;
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return (seen = Ask("async")) == expected; }, kWait))
      << seen << " instead of " << expected;

  // Server to client, waiting for the client's answer.
  for (size_t size : {5, 40000}) {
    ASSERT_EQ(Ask("request " + std::to_string(size) + " 9"), "answered 00000000");
    Events::Event data;
    ASSERT_TRUE(events_.NextOf(CAL_EVENT_DATA, &data));
    EXPECT_EQ(data.data, Payload(size, 9));
  }
  EXPECT_EQ(client_.disconnect(handle), S_OK);
}

TEST_F(CalRoadTest, EndOfCorvaleLosesTheConnection) {
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(LoseConnectionBy(&corvale_, &handle));
  EXPECT_EQ(client_.send_async(handle, 0, "x", 1, 0, nullptr, 0), E_ABORT);
  EXPECT_EQ(TransportInfo(handle, 2), E_FAIL);
  EXPECT_EQ(client_.disconnect(handle), S_OK);
}

// Holds the thread that tells of a connection's end, once the end has been
// handed to the connection thread, until that thread has ended (at most
// half a minute): the connection thread closes the connection first, as it
// may when the notifying thread loses the processor. What the hook saw
// lives as long as the process, so a hook still running when a failed test
// has gone touches nothing freed.
class EndGate {
 public:
  EndGate() {
    State& state = Shared();
    {
      std::lock_guard<std::mutex> guard(state.lock);
      state.reached = false;
      state.thread_ended = false;
    }
    CCALClientModul::SetEndHandedHookForTest(&EndGate::Hold);
  }
  ~EndGate() { CCALClientModul::SetEndHandedHookForTest(nullptr); }
  // True once the hook has run; *thread_ended tells whether the connection
  // thread had ended by then.
  bool WaitReached(bool* thread_ended) {
    State& state = Shared();
    std::unique_lock<std::mutex> guard(state.lock);
    if (!state.changed.wait_for(guard, 60s, [&] { return state.reached; })) return false;
    *thread_ended = state.thread_ended;
    return true;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
    bool thread_ended = false;
  };
  static State& Shared() {
    static State state;
    return state;
  }
  static void Hold(CCALClientModul* module) {
    const bool ended = module->WaitForThreadEnd(30000);
    State& state = Shared();
    std::lock_guard<std::mutex> guard(state.lock);
    state.reached = true;
    state.thread_ended = ended;
    state.changed.notify_all();
  }
};

TEST_F(CalRoadTest, EndOfTheServerReachesTheCallerThoughTheConnectionThreadClosesFirst) {
  // Without automatic reconnect the connection thread closes the connection
  // and lets its request go as soon as it has the end; the caller hears of
  // the loss all the same.
  EndGate gate;
  ChildProcess server = std::move(server_);  // ended here, not at the tear-down
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(LoseConnectionBy(&server, &handle));
  bool thread_ended = false;
  ASSERT_TRUE(gate.WaitReached(&thread_ended));
  EXPECT_TRUE(thread_ended) << "the connection thread did not close first";
  EXPECT_EQ(client_.disconnect(handle), S_OK);
}

TEST_F(CalRoadTest, WithAutomaticReconnectANewCorvaleTakesTheConnectionAgain) {
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 1), S_OK);
  ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));

  corvale_.Kill(SIGKILL);
  ASSERT_TRUE(corvale_.Wait(kWait).has_value());
  ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTION_LOST));
  EXPECT_EQ(client_.send_sync(handle, 0, "x", 1, nullptr, nullptr, 0), E_ABORT);
  // The next attempt starts Corvale again through its class registration.
  ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));
  ExpectEcho(handle, 3000, 1, 4);
  EXPECT_EQ(client_.disconnect(handle), S_OK);
}

TEST_F(CalRoadTest, TheShortcutSettingChoosesTheRoute) {
  struct Case {
    const char* name;
    bool shortcut_disabled;
    const WCHAR* address;
    HRESULT transport_info;  // only a connection through Corvale has it
  } cases[] = {
      {"shortcut forbidden", true, u"127.0.0.1", S_OK},
      {"shortcut forbidden, any letter case", true, u"LocalHost", S_OK},
      {"a name of this computer", false, u"127.0.0.1", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCalShortcut(c.shortcut_disabled);
    uint64_t handle = 0;
    ASSERT_EQ(Connect(&handle, 0, c.address), S_OK);
    ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));
    EXPECT_EQ(TransportInfo(handle, 2), c.transport_info);
    ExpectEcho(handle, 20000, 1, 5);
    EXPECT_EQ(client_.disconnect(handle), S_OK);
  }
}

TEST_F(CalRoadTest, ConnectionsOneAfterAnother) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    uint64_t handle = 0;
    ASSERT_EQ(Connect(&handle, 0), S_OK);
    ExpectEcho(handle, 100, 0, round);
    EXPECT_EQ(client_.disconnect(handle), S_OK);
    // A new use of the layer each time, as a program that loads it anew.
    ASSERT_EQ(client_.uninitialize(), S_OK);
    ASSERT_EQ(client_.initialize(), S_OK);
  }
}

TEST_F(CalRoadTest, AServiceThatHarbekDoesNotKnowIsRefusedWithoutWaiting) {
  uint64_t handle = 0;
  const auto start = std::chrono::steady_clock::now();
  // Single shot with a connect time-out of 20 s: Harbek's refusal ends it.
  EXPECT_EQ(client_.connect(u"127.0.0.1", u"road", u"3f6e2a10-7b4c-4d8e-9a1f-00000000dead",
                            u"road-client", 2, ClientEvent, Allocate, Free, 0,
                            reinterpret_cast<uint64_t>(&events_), 20000, 0, &handle, 1),
            CAL_E_CONNECT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The known service is reached afterwards as before.
  uint64_t good = 0;
  ASSERT_EQ(Connect(&good, 0), S_OK);
  ExpectEcho(good, 64, 1, 11);
  EXPECT_EQ(client_.disconnect(good), S_OK);
}

}  // namespace
