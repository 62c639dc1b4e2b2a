// The client access layer through the central communication on one
// computer: the client layer (loaded by name in the test process) and a
// server process over the server access layer (also loaded by name) with
// Corvale and Harbek running as programs of the machine instance, the
// shortcut forbidden so that every message goes client layer -> Corvale ->
// shared-memory provider -> Harbek -> server layer and back. Calls both
// ways byte-exact, the end of Corvale with and without automatic reconnect,
// and the shortcut setting choosing the route.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/cal_api.h"
#include "central/access/duverin_exports.h"
#include "central/access/tests/cal_road_support.h"
#include "central/server/harbek_program.h"
#include "central/server/tests/harbek_test_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/mutex.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr const WCHAR* kService = u"3f6e2a10-7b4c-4d8e-9a1f-0c2d3e4f5a6b";
constexpr const WCHAR* kCalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\CAL";
constexpr const WCHAR* kPalProtocols = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\";
constexpr auto kWait = 30s;

// Test payloads: a compressible half and a pseudo-random half, so that both
// kinds of body coding are crossed.
std::string Payload(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    if (i < size / 2) {
      bytes[i] = static_cast<char>('a' + i % 7);
    } else {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x & 0xFF);
    }
  }
  return bytes;
}

std::string Reversed(std::string text) { return std::string(text.rbegin(), text.rend()); }

uint32_t Fnv(uint32_t hash, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

void* Allocate(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void Free(void* block) { std::free(block); }

// --- The server process ---------------------------------------------------------------

std::atomic<uint32_t> g_client{0};
std::atomic<int> g_async{0};
std::mutex g_hash_lock;
uint32_t g_async_hash = 2166136261u;

HRESULT ServerEvent(uint32_t, uint16_t client_id, uint16_t event, uint64_t, uint64_t, void* data,
                    uint32_t length, void** answer_data, uint32_t* answer_length) {
  if (event == CAL_SERVER_EVENT_CONNECT) g_client = client_id;
  if (event != CAL_SERVER_EVENT_DATA) return S_OK;
  if (!answer_data || !answer_length) {
    std::lock_guard<std::mutex> guard(g_hash_lock);
    g_async_hash = Fnv(g_async_hash, data, data ? length : 0);
    ++g_async;
    return S_OK;
  }
  // Synchronous: the body reversed, so that the answer proves it was read.
  const std::string answer = Reversed(std::string(static_cast<char*>(data), data ? length : 0));
  *answer_data = Allocate(static_cast<uint32_t>(answer.size()));
  std::memcpy(*answer_data, answer.data(), answer.size());
  *answer_length = static_cast<uint32_t>(answer.size());
  return S_OK;
}

// args: <library name>. Says "ready" once it listens; hears
//   "async"                 -> "async <count> <hash>"
//   "request <size> <seed>" -> "answered <hr>" after a synchronous send of
//                              the payload to the newest client
ZYL_CHILD(cal_road_server) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  cal_road::ServerLibrary server;
  if (!server.Load(zyl::platform::Utf8ToUtf16Lossy(args.at(0)).c_str())) return 3;
  if (FAILED(server.initialize())) return 4;
  uint64_t listen_id = 0;
  if (FAILED(server.listen(0, kService, nullptr, ServerEvent, Allocate, Free, 0, &listen_id))) {
    return 5;
  }
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(120s)) {
    if (*line == "async") {
      std::lock_guard<std::mutex> guard(g_hash_lock);
      zyl::test::ChildSay("async " + std::to_string(g_async.load()) + " " +
                          std::to_string(g_async_hash));
    } else if (line->rfind("request ", 0) == 0) {
      size_t size = 0;
      unsigned seed = 0;
      std::sscanf(line->c_str() + 8, "%zu %u", &size, &seed);
      const std::string body = Payload(size, seed);
      void* answer = nullptr;
      uint32_t answer_length = 0;
      const HRESULT hr = server.send_sync(listen_id, g_client.load(), 1, body.data(),
                                   static_cast<uint32_t>(body.size()), &answer, &answer_length, 0);
      Free(answer);
      char reply[32];
      std::snprintf(reply, sizeof reply, "answered %08X", static_cast<unsigned>(hr));
      zyl::test::ChildSay(reply);
    }
  }
  server.uninitialize();
  CoUninitialize();
  return 0;
}

// --- The client layer, bound by name ----------------------------------------------------

struct ClientLibrary {
  HMODULE module = nullptr;
  PFN_CAL_ClientInitialize initialize = nullptr;
  PFN_CAL_ClientUnInitialize uninitialize = nullptr;
  PFN_CAL_Connect connect = nullptr;
  PFN_CAL_Disconnect disconnect = nullptr;
  PFN_CAL_ClientSendSync send_sync = nullptr;
  PFN_CAL_ClientSendAsync send_async = nullptr;
  PFN_CAL_ClientGetConnectionInfo info = nullptr;

  bool Load() {
    module = LoadLibraryW(u"Tibbert_x64.dll");
    if (!module) return false;
    initialize = Bind<PFN_CAL_ClientInitialize>("CAL_ClientInitialize");
    uninitialize = Bind<PFN_CAL_ClientUnInitialize>("CAL_ClientUnInitialize");
    connect = Bind<PFN_CAL_Connect>("CAL_Connect");
    disconnect = Bind<PFN_CAL_Disconnect>("CAL_Disconnect");
    send_sync = Bind<PFN_CAL_ClientSendSync>("CAL_ClientSendSync");
    send_async = Bind<PFN_CAL_ClientSendAsync>("CAL_ClientSendAsync");
    info = Bind<PFN_CAL_ClientGetConnectionInfo>("CAL_ClientGetConnectionInfo");
    return initialize && uninitialize && connect && disconnect && send_sync && send_async && info;
  }
  template <typename F>
  F Bind(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
  }
};

// What reached the caller's callback and completions.
struct Events {
  struct Event {
    uint16_t event;
    std::string data;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Event> events;
  std::vector<HRESULT> completions;

  bool Next(Event* out, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> guard(lock);
    if (!changed.wait_for(guard, timeout, [&] { return !events.empty(); })) return false;
    *out = events.front();
    events.pop_front();
    return true;
  }
  // The next event of `kind`, skipping others; false when none came in time.
  bool NextOf(uint16_t kind, Event* out = nullptr) {
    Event event;
    while (Next(&event)) {
      if (event.event != kind) continue;
      if (out) *out = event;
      return true;
    }
    return false;
  }
  bool CompletionsReach(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kWait, [&] { return completions.size() >= count; });
  }
};

HRESULT ClientEvent(uint32_t, uint16_t event, uint64_t context, void* data, uint32_t length, void*,
                    void*) {
  auto* events = reinterpret_cast<Events*>(context);
  std::lock_guard<std::mutex> guard(events->lock);
  events->events.push_back({event, std::string(static_cast<char*>(data), data ? length : 0)});
  events->changed.notify_all();
  return S_OK;
}

HRESULT ClientCompletion(uint64_t, uint32_t, uint64_t context, HRESULT result) {
  auto* events = reinterpret_cast<Events*>(context);
  std::lock_guard<std::mutex> guard(events->lock);
  events->completions.push_back(result);
  events->changed.notify_all();
  return S_OK;
}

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
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(CAL_ROAD_LIB_DIR, PLONDER_DOUBLE).empty());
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

  HRESULT Connect(uint64_t* handle, uint32_t auto_reconnect) {
    // Protocol flag 2 (TCP): Corvale finds the address local and takes the
    // shared-memory provider.
    return client_.connect(u"127.0.0.1", u"road", kService, u"road-client", 2, ClientEvent,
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
  ASSERT_EQ(Connect(&handle, 0), S_OK);
  ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));
  ExpectEcho(handle, 10, 0, 3);

  corvale_.Kill(SIGKILL);
  ASSERT_TRUE(corvale_.Wait(kWait).has_value());
  ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTION_LOST));
  EXPECT_EQ(client_.send_sync(handle, 0, "x", 1, nullptr, nullptr, 0), E_ABORT);
  EXPECT_EQ(client_.send_async(handle, 0, "x", 1, 0, nullptr, 0), E_ABORT);
  EXPECT_EQ(TransportInfo(handle, 2), E_FAIL);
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
    HRESULT transport_info;  // only a connection through Corvale has it
  } cases[] = {{"through Corvale", true, S_OK}, {"local shortcut", false, E_FAIL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCalShortcut(c.shortcut_disabled);
    uint64_t handle = 0;
    ASSERT_EQ(Connect(&handle, 0), S_OK);
    ASSERT_TRUE(events_.NextOf(CAL_EVENT_CONNECTED));
    EXPECT_EQ(TransportInfo(handle, 2), c.transport_info);
    ExpectEcho(handle, 20000, 1, 5);
    EXPECT_EQ(client_.disconnect(handle), S_OK);
  }
}

}  // namespace
