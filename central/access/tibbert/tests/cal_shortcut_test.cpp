// The client access layer between two processes of one computer, without
// any central communication process: a CAL_ client in the test process and
// a server process (ShortcutCalServer) meet through the local shortcut.
// Synchronous and asynchronous sends with completion, a synchronous request
// of the server, the end of the server with and without automatic
// reconnect, an unregistered service, a stale entry, and a late answer
// after the caller's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "central/access/tibbert/cal_api.h"
#include "central/access/tibbert/client_connection_module.h"
#include "central/access/tibbert/tests/shortcut_cal_server.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/base/sleep_notice.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr const WCHAR* kService = u"5e5e0031-1234-0000-0000-000000000042";
constexpr const char* kServiceNumber = "49";  // 0x31

GUID ServiceNumber(uint32_t n) {
  GUID id{};
  id.Data1 = 0x5E5E0000u + n;
  id.Data2 = 0x1234;
  id.Data4[7] = 0x42;
  return id;
}

// Serves the service until its input ends; commands: "request <text>",
// "async", "connections", "slow <ms>".
ZYL_CHILD(cal_server) {
  ShortcutCalServer server;
  if (FAILED(server.Start(ServiceNumber(std::stoul(args.at(0)))))) return 2;
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(60s)) {
    if (line->rfind("request ", 0) == 0) {
      int32_t result = 0;
      const HRESULT hr = server.SendRequest(line->substr(8), &result);
      char text[64];
      std::snprintf(text, sizeof text, "answered %08X %08X", static_cast<unsigned>(hr),
                    static_cast<unsigned>(result));
      zyl::test::ChildSay(text);
    } else if (*line == "async") {
      zyl::test::ChildSay("async " + std::to_string(server.AsyncCount()));
    } else if (*line == "answers") {
      zyl::test::ChildSay("answers " + std::to_string(server.AnswerCount()));
    } else if (*line == "connections") {
      zyl::test::ChildSay("connections " + std::to_string(server.ConnectionCount()));
    } else if (line->rfind("slow ", 0) == 0) {
      server.SetAnswerDelay(std::stoul(line->substr(5)));
      zyl::test::ChildSay("ok");
    }
  }
  return 0;
}

// What reached the caller's callback and completions.
struct Events {
  struct Event {
    uint16_t event;
    std::string data;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Event> events;
  std::deque<HRESULT> completions;
  HRESULT data_result = S_OK;
  // Calls made from inside the layer's threads, and what they answered.
  bool connect_in_callback = false;
  uint64_t inner_handle = 0;
  HRESULT inner_connect = E_UNEXPECTED;
  std::chrono::milliseconds inner_connect_took{0};
  uint64_t send_in_completion = 0;
  HRESULT inner_send = E_UNEXPECTED;
  // A data callback with the data "hold" waits until the hold is released
  // (or half a minute has passed) and notes its end as its last step.
  bool holding = false;
  bool hold_released = false;
  std::atomic<bool> hold_ended{false};
  // A data callback closes this connection itself.
  uint64_t disconnect_in_callback = 0;
  HRESULT inner_disconnect = E_UNEXPECTED;

  bool WaitHolding() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 15s, [&] { return holding; });
  }
  void ReleaseHold() {
    std::lock_guard<std::mutex> guard(lock);
    hold_released = true;
    changed.notify_all();
  }

  bool Next(Event* out, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, timeout, [&] { return !events.empty(); })) return false;
    *out = events.front();
    events.pop_front();
    return true;
  }
  bool NextCompletion(HRESULT* out) {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, 10s, [&] { return !completions.empty(); })) return false;
    *out = completions.front();
    completions.pop_front();
    return true;
  }
};

std::atomic<int> g_blocks{0};

void* Allocate(uint32_t size) {
  ++g_blocks;
  return std::malloc(size == 0 ? 1 : size);
}

void Free(void* block) {
  if (!block) return;
  --g_blocks;
  std::free(block);
}

HRESULT Callback(uint32_t, uint16_t event, uint64_t context, void* data, uint32_t length, void*,
                 void*);

HRESULT Callback(uint32_t, uint16_t event, uint64_t context, void* data, uint32_t length, void*,
                 void*) {
  auto* events = reinterpret_cast<Events*>(context);
  if (event == CAL_EVENT_CONNECTED && events->connect_in_callback) {
    // A waiting connect on the thread that would bring its answer.
    events->connect_in_callback = false;
    const auto start = std::chrono::steady_clock::now();
    events->inner_connect =
        CAL_Connect(u"localhost", nullptr, u"5e5e0031-1234-0000-0000-000000000042", u"inner", 0,
                    Callback, Allocate, Free, 0, context, 5000, 0, &events->inner_handle, 1);
    events->inner_connect_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
  if (event == CAL_EVENT_DATA && data && std::string(static_cast<char*>(data), length) == "hold") {
    {
      std::unique_lock<std::mutex> guard(events->lock);
      events->holding = true;
      events->changed.notify_all();
      events->changed.wait_for(guard, 30s, [events] { return events->hold_released; });
    }
    events->hold_ended = true;
    return S_OK;
  }
  if (event == CAL_EVENT_DATA && events->disconnect_in_callback) {
    events->inner_disconnect = CAL_Disconnect(events->disconnect_in_callback);
  }
  std::lock_guard<std::mutex> guard(events->lock);
  events->events.push_back({event, std::string(static_cast<char*>(data), data ? length : 0)});
  events->changed.notify_all();
  return event == CAL_EVENT_DATA ? events->data_result : S_OK;
}

HRESULT Completion(uint64_t reserved, uint32_t user_value, uint64_t context, HRESULT result) {
  auto* events = reinterpret_cast<Events*>(context);
  if (events->send_in_completion) {
    // A synchronous send on the thread that delivers its answer.
    events->inner_send =
        CAL_ClientSendSync(events->send_in_completion, 1, "in", 2, nullptr, nullptr, 0);
  }
  std::lock_guard<std::mutex> guard(events->lock);
  events->completions.push_back(reserved == 0 && user_value == 77 ? result : E_UNEXPECTED);
  events->changed.notify_all();
  return S_OK;
}

class CalShortcutTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    g_blocks = 0;
    ASSERT_EQ(CAL_ClientInitialize(), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(CAL_ClientUnInitialize(), S_OK);
    EXPECT_EQ(g_blocks.load(), 0) << "blocks of the application's allocate function left over";
    InstanceTest::TearDown();
  }

  static ChildProcess StartServer() {
    ChildProcess child = ChildProcess::Start("cal_server", {kServiceNumber});
    EXPECT_TRUE(child.WaitForLine("ready", 60s));
    return child;
  }

  HRESULT Connect(uint64_t* handle, uint32_t auto_reconnect, uint32_t wait = 1,
                  const WCHAR* address = u"localhost", const WCHAR* service = kService,
                  uint32_t timeout_ms = 5000) {
    return CAL_Connect(address, u"endpoint", service, u"tester", 0, Callback, Allocate, Free,
                       auto_reconnect, reinterpret_cast<uint64_t>(&events_), timeout_ms, 0, handle,
                       wait);
  }

  // Connects and hears the connection come up.
  void ConnectUp(uint64_t* handle, uint32_t auto_reconnect) {
    ASSERT_EQ(Connect(handle, auto_reconnect), S_OK);
    Events::Event event;
    ASSERT_TRUE(events_.Next(&event));
    EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);
  }

  static std::string Ask(ChildProcess& child, const std::string& command) {
    EXPECT_TRUE(child.WriteLine(command));
    return child.ReadLine(15s).value_or("<no answer>");
  }

  // After the end of the server of a connection with automatic reconnect:
  // a new server process takes the service over, the next attempt finds it
  // and the connection carries data again; then it is closed.
  void ExpectReconnectToANewServer(uint64_t handle) {
    ChildProcess again = StartServer();
    // Attempts come every few seconds and each may wait for the connect
    // time-out: the bound leaves room for several on a loaded machine.
    Events::Event event;
    ASSERT_TRUE(events_.Next(&event, 90s));
    EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);
    void* answer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(CAL_ClientSendSync(handle, 1, "back", 4, &answer, &length, 0), S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(answer), length), "echo:back");
    Free(answer);
    EXPECT_EQ(CAL_Disconnect(handle), S_OK);
  }

  Events events_;
};

TEST_F(CalShortcutTest, SyncAndAsyncSendsReachTheServerInAnotherProcess) {
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  ASSERT_NE(handle, kCalNoHandle);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);

  const std::string small = "hello";
  void* answer = nullptr;
  uint32_t answer_length = 0;
  ASSERT_EQ(CAL_ClientSendSync(handle, 1, small.data(), static_cast<uint32_t>(small.size()),
                               &answer, &answer_length, 0xFFFFFFFFu),
            S_OK);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(answer), answer_length), "echo:hello");
  Free(answer);

  // Several fragments of the channel, compressed both ways.
  std::string large(100000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  answer = nullptr;
  ASSERT_EQ(CAL_ClientSendSync(handle, 1, large.data(), static_cast<uint32_t>(large.size()),
                               &answer, &answer_length, 0),
            S_OK);
  EXPECT_EQ(std::string(static_cast<char*>(answer), answer_length), "echo:" + large);
  Free(answer);
  // Plain, and without wanting the answer's data.
  EXPECT_EQ(CAL_ClientSendSync(handle, 0, small.data(), 5, nullptr, nullptr, 0), S_OK);

  ASSERT_EQ(CAL_ClientSendAsync(handle, 1, small.data(), 5, 77, Completion,
                                reinterpret_cast<uint64_t>(&events_)),
            S_OK);
  HRESULT completed = E_UNEXPECTED;
  ASSERT_TRUE(events_.NextCompletion(&completed));
  EXPECT_EQ(completed, S_OK);
  ASSERT_EQ(CAL_ClientSendAsync(handle, 1, small.data(), 5, 0, nullptr, 0), S_OK);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(server, "async") == "async 1"; }, 10s));

  void* info = nullptr;
  ASSERT_EQ(CAL_ClientGetConnectionInfo(handle, 1, &info), S_OK);
  const auto* description = static_cast<CalConnectionDescription*>(info);
  EXPECT_EQ(std::u16string(description->ConnectName), u"tester");
  EXPECT_EQ(std::u16string(description->NetworkAddress), u"localhost");
  EXPECT_EQ(std::u16string(description->Endpoint), u"endpoint");
  EXPECT_EQ(description->ProtocolFlag, 0u);
  Free(info);
  EXPECT_EQ(CAL_ClientGetConnectionInfo(handle, 2, &info), E_FAIL);
  EXPECT_EQ(CAL_ClientGetConnectionInfo(handle, 4, &info), E_FAIL);

  // The caller's own disconnect tells the server and produces no event.
  ASSERT_EQ(CAL_Disconnect(handle), S_OK);
  EXPECT_TRUE(
      zyl::test::WaitUntil([&] { return Ask(server, "connections") == "connections 0"; }, 10s));
  EXPECT_FALSE(events_.Next(&event, 300ms));
  EXPECT_EQ(CAL_ClientSendSync(handle, 1, small.data(), 5, nullptr, nullptr, 0), E_HANDLE);
}

TEST_F(CalShortcutTest, ServerRequestIsAnsweredWithTheCallbacksResult) {
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  events_.data_result = E_ACCESSDENIED;
  EXPECT_EQ(Ask(server, "request ping"), "answered 00000000 80070005");
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_DATA);
  EXPECT_EQ(event.data, "ping");
  events_.data_result = S_OK;
  EXPECT_EQ(Ask(server, "request again"), "answered 00000000 00000000");
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.data, "again");
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
}

TEST_F(CalShortcutTest, EndOfTheServerIsReportedAndAutomaticReconnectComesBack) {
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectUp(&handle, 1));
  Events::Event event;

  server.Kill();
  ASSERT_TRUE(server.Wait(30s).has_value());
  ASSERT_TRUE(events_.Next(&event, 60s));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTION_LOST);
  EXPECT_EQ(CAL_ClientSendSync(handle, 1, "x", 1, nullptr, nullptr, 0), E_ABORT);

  ExpectReconnectToANewServer(handle);
}

// Holds the connection thread right after its connect has succeeded (or,
// with SetAttemptHookForTest, as its attempt begins), until the test lets
// it go on (or a minute has passed).
struct ConnectedGate {
  using SetHook = void (*)(CCALClientModul::ConnectedHook);
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  SetHook set_hook;

  static ConnectedGate*& Current() {
    static ConnectedGate* gate = nullptr;
    return gate;
  }
  static void Hold() {
    ConnectedGate* gate = Current();
    if (!gate) return;
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->reached = true;
    gate->changed.notify_all();
    gate->changed.wait_for(guard, 60s, [gate] { return gate->released; });
  }
  explicit ConnectedGate(SetHook set = &CCALClientModul::SetConnectedHookForTest)
      : set_hook(set) {
    Current() = this;
    set_hook(&ConnectedGate::Hold);
  }
  ~ConnectedGate() {
    Release();
    set_hook(nullptr);
    Current() = nullptr;
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 30s, [this] { return reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
};

TEST_F(CalShortcutTest, EndOfTheServerBeforeTheConnectIsTakenInStillReconnects) {
  // The connection thread is held after its connect while the caller hears
  // of the connection and of its end: it finds the notice of the connect
  // and of the end together, and must not take the connection for up.
  ChildProcess server = StartServer();
  ConnectedGate gate;
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 1), S_OK);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);
  ASSERT_TRUE(gate.WaitReached());

  server.Kill();
  ASSERT_TRUE(server.Wait(30s).has_value());
  ASSERT_TRUE(events_.Next(&event, 60s));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTION_LOST);
  gate.Release();
  ExpectReconnectToANewServer(handle);
}

// What the last uninitialisation's thread did first: go to sleep in a wait
// of the platform, or return.
struct UninitialiseSteps {
  std::mutex lock;
  std::condition_variable changed;
  bool slept = false;
  bool returned = false;

  static void Sleeps(void* self) {
    auto* steps = static_cast<UninitialiseSteps*>(self);
    std::lock_guard<std::mutex> guard(steps->lock);
    steps->slept = true;
    steps->changed.notify_all();
  }
  void Returned() {
    std::lock_guard<std::mutex> guard(lock);
    returned = true;
    changed.notify_all();
  }
};

TEST_F(CalShortcutTest, TheLastUninitialiseWaitsForTheThreadOfADisconnectedConnection) {
  // The connection's thread is held as its first attempt begins; the
  // application closes the connection and uninitialises at once. A thread
  // of the layer still at work after that may find the process ending
  // under it.
  ConnectedGate gate(&CCALClientModul::SetAttemptHookForTest);
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 1, 0), S_OK);
  ASSERT_TRUE(gate.WaitReached());
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
  UninitialiseSteps steps;
  HRESULT uninitialised = E_UNEXPECTED;
  std::thread last([&] {
    zyl::platform::SetSleepNotice(&UninitialiseSteps::Sleeps, &steps);
    uninitialised = CAL_ClientUnInitialize();
    zyl::platform::SetSleepNotice(nullptr, nullptr);
    steps.Returned();
  });
  {
    std::unique_lock<std::mutex> guard(steps.lock);
    EXPECT_TRUE(steps.changed.wait_for(guard, 30s, [&] { return steps.slept || steps.returned; }));
    EXPECT_FALSE(steps.returned) << "returned while the connection's thread was still at work";
  }
  gate.Release();
  last.join();
  EXPECT_EQ(uninitialised, S_OK);
}

TEST_F(CalShortcutTest, EndOfTheServerWithoutReconnectEndsTheConnection) {
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  server.Kill();
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTION_LOST);
  EXPECT_FALSE(events_.Next(&event, 300ms));
  EXPECT_EQ(CAL_ClientSendSync(handle, 1, "x", 1, nullptr, nullptr, 0), E_ABORT);
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
}

TEST_F(CalShortcutTest, DisconnectReturnsOnlyAfterARunningCallbackHasEnded) {
  // The caller frees what its callback uses once the disconnect returns:
  // a callback held on another thread must have ended by then.
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectUp(&handle, 0));

  std::jthread request([&] { Ask(server, "request hold"); });
  // Lets the callback go on on every way out of the test.
  struct Releaser {
    Events& events;
    ~Releaser() { events.ReleaseHold(); }
  } releaser{events_};
  ASSERT_TRUE(events_.WaitHolding());
  std::atomic<bool> returned{false};
  bool ended_at_return = false;
  HRESULT disconnected = E_UNEXPECTED;
  std::thread closer([&] {
    disconnected = CAL_Disconnect(handle);
    ended_at_return = events_.hold_ended.load();
    returned = true;
  });
  EXPECT_FALSE(zyl::test::WaitUntil([&] { return returned.load(); }, 1000ms))
      << "the disconnect returned while the callback was still running";
  events_.ReleaseHold();
  closer.join();
  EXPECT_EQ(disconnected, S_OK);
  EXPECT_TRUE(ended_at_return) << "the disconnect returned before the callback had ended";
  EXPECT_EQ(CAL_ClientSendSync(handle, 1, "x", 1, nullptr, nullptr, 0), E_HANDLE);
}

TEST_F(CalShortcutTest, DisconnectFromInsideItsOwnCallbackReturns) {
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectUp(&handle, 0));
  Events::Event event;

  // The callback's disconnect does not wait for the callback it runs in:
  // the callback has ended by the time the server has its answer or has
  // given up waiting for it (the close may overtake the answer).
  events_.disconnect_in_callback = handle;
  EXPECT_EQ(Ask(server, "request bye").rfind("answered ", 0), 0u);
  ASSERT_TRUE(events_.Next(&event, 5s)) << "the callback is still in its own disconnect";
  EXPECT_EQ(event.event, CAL_EVENT_DATA);
  EXPECT_EQ(event.data, "bye");
  EXPECT_EQ(events_.inner_disconnect, S_OK);
  EXPECT_EQ(CAL_Disconnect(handle), E_FAIL);
  EXPECT_TRUE(
      zyl::test::WaitUntil([&] { return Ask(server, "connections") == "connections 0"; }, 10s));
}

TEST_F(CalShortcutTest, UnregisteredServiceAndStaleEntryFailWithoutWaiting) {
  // A connect time-out far beyond what a failing attempt takes on a loaded
  // machine: an attempt that waited for it would take a minute.
  constexpr uint32_t kTimeoutMs = 60000;
  constexpr auto kFarBelowTheTimeOut = std::chrono::milliseconds(kTimeoutMs / 3);
  auto timed_connect = [&](uint64_t* handle, std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    const HRESULT hr = Connect(handle, 0, 1, u"localhost", kService, kTimeoutMs);
    *took = std::chrono::steady_clock::now() - start;
    return hr;
  };

  uint64_t handle = 0;
  std::chrono::steady_clock::duration took{};
  EXPECT_EQ(timed_connect(&handle, &took), CAL_E_CONNECT);
  EXPECT_EQ(handle, kCalNoHandle);
  EXPECT_LT(took, kFarBelowTheTimeOut) << "the unregistered service waited for the time-out";

  ChildProcess server = StartServer();
  server.Kill();
  ASSERT_TRUE(server.Wait(30s).has_value());
  EXPECT_EQ(timed_connect(&handle, &took), CAL_E_CONNECT);
  EXPECT_EQ(handle, kCalNoHandle);
  EXPECT_LT(took, kFarBelowTheTimeOut) << "the stale entry waited for the time-out";

  // Not waiting: a handle at once, the failure shows as no connect event.
  ASSERT_EQ(Connect(&handle, 0, 0), S_OK);
  EXPECT_NE(handle, kCalNoHandle);
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
}

TEST_F(CalShortcutTest, CallsThatWouldWaitForTheirOwnThreadDoNotHang) {
  ChildProcess server = StartServer();
  events_.connect_in_callback = true;
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);
  // The inner connect did not wait; its connection comes up afterwards.
  EXPECT_EQ(events_.inner_connect, S_OK);
  EXPECT_LT(events_.inner_connect_took, 2000ms);
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);

  events_.send_in_completion = handle;
  ASSERT_EQ(
      CAL_ClientSendAsync(handle, 1, "a", 1, 77, Completion, reinterpret_cast<uint64_t>(&events_)),
      S_OK);
  HRESULT completed = E_UNEXPECTED;
  ASSERT_TRUE(events_.NextCompletion(&completed));
  EXPECT_EQ(completed, S_OK);
  EXPECT_EQ(events_.inner_send, HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK));
  EXPECT_EQ(CAL_Disconnect(events_.inner_handle), S_OK);
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
}

// The same road with the server access layer itself in the server process.
TEST_F(CalShortcutTest, ServerAccessLayerInAnotherProcess) {
  auto start_server = [] {
    ChildProcess child = ChildProcess::Start(
        "cal_real_server", {"5e5e0031-1234-0000-0000-000000000042", DUVERIN_LIBRARY});
    EXPECT_TRUE(child.WaitForLine("ready", 10s));
    return child;
  };
  ChildProcess server = start_server();
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 1), S_OK);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);

  void* answer = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CAL_ClientSendSync(handle, 1, "hello", 5, &answer, &length, 0), S_OK);
  EXPECT_EQ(std::string(static_cast<char*>(answer), length), "echo:hello");
  Free(answer);
  ASSERT_EQ(
      CAL_ClientSendAsync(handle, 1, "a", 1, 77, Completion, reinterpret_cast<uint64_t>(&events_)),
      S_OK);
  HRESULT completed = E_UNEXPECTED;
  ASSERT_TRUE(events_.NextCompletion(&completed));
  EXPECT_EQ(completed, S_OK);
  ASSERT_EQ(CAL_ClientSendAsync(handle, 1, "b", 1, 0, nullptr, 0), S_OK);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(server, "async") == "async 1"; }, 10s));

  EXPECT_EQ(Ask(server, "request ping"), "answered 00000000");
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_DATA);
  EXPECT_EQ(event.data, "ping");

  server.Kill();
  ASSERT_TRUE(server.Wait(10s).has_value());
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTION_LOST);
  ChildProcess again = start_server();
  ASSERT_TRUE(events_.Next(&event, 20s));
  EXPECT_EQ(event.event, CAL_EVENT_CONNECTED);
  answer = nullptr;
  ASSERT_EQ(CAL_ClientSendSync(handle, 1, "back", 4, &answer, &length, 0), S_OK);
  EXPECT_EQ(std::string(static_cast<char*>(answer), length), "echo:back");
  Free(answer);
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
}

TEST_F(CalShortcutTest, LateAnswerAfterTheTimeOutIsDropped) {
  ASSERT_EQ(zyl::CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE,
                                         u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client",
                                         u"SyncCallTimeOut", 300),
            S_OK);
  ChildProcess server = StartServer();
  uint64_t handle = 0;
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  Events::Event event;
  ASSERT_TRUE(events_.Next(&event));
  EXPECT_EQ(Ask(server, "slow 1000"), "ok");

  void* answer = reinterpret_cast<void*>(0x1234);
  uint32_t length = 4321;
  EXPECT_EQ(CAL_ClientSendSync(handle, 1, "late", 4, &answer, &length, 0), CAL_E_TIMEOUT);
  EXPECT_EQ(answer, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(length, 4321u);

  // Once the server has sent the late answer, it answers the next call at
  // once; the channel delivers in order, so the late answer has been
  // handled by then: it went nowhere and its block was given back.
  EXPECT_EQ(Ask(server, "slow 0"), "ok");
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return Ask(server, "answers") == "answers 1"; }, 10s));
  void* next = nullptr;
  uint32_t next_length = 0;
  ASSERT_EQ(CAL_ClientSendSync(handle, 1, "now", 3, &next, &next_length, 0), S_OK);
  EXPECT_EQ(std::string(static_cast<char*>(next), next_length), "echo:now");
  Free(next);
  EXPECT_EQ(answer, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(length, 4321u);
  EXPECT_EQ(g_blocks.load(), 0);
  EXPECT_EQ(CAL_Disconnect(handle), S_OK);
}

}  // namespace
