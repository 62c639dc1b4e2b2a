// The server access layer as an application uses it: the export table of
// the library, a service that listens for clients of this computer only
// (no central communication server) and serves a client process of the
// local shortcut, calls both ways, a client that is killed, and the end of
// a listen while a callback runs or from inside one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "central/access/duverin/duverin_exports.h"
#include "central/access/duverin/duverin_server_main.h"
#include "central/access/duverin/duverin_server_modul.h"
#include "central/access/duverin/shortcut_server_connection.h"
#include "common/debug_output.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

const WCHAR* const kServiceId = u"2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
const char* const kServiceText = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";

void* Alloc(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

// The application: records events, answers calls with "echo:" and the body.
struct App {
  std::mutex mu;
  std::vector<std::pair<uint16_t, uint16_t>> events;  // (event, client id)
  std::atomic<bool> hold{false};
  std::atomic<bool> in_data{false};
  std::atomic<bool> stop_inside{false};
  std::atomic<HRESULT> stop_inside_result{E_PENDING};
  std::atomic<HRESULT> connect_result{S_OK};
  uint32_t listen_id = 0;
  // When set, a call "call back" is answered with what it returns added.
  std::function<std::string()> call_back;

  size_t Count(uint16_t event) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto& e : events) n += e.first == event;
    return n;
  }
};
App* g_app = nullptr;

HRESULT Callback(uint32_t listen_id, uint16_t client, uint16_t event, uint64_t context, uint64_t,
                 void* data, uint32_t length, void** answer, uint32_t* answer_length) {
  auto* app = reinterpret_cast<App*>(context);
  {
    std::lock_guard<std::mutex> lock(app->mu);
    app->events.push_back({event, client});
  }
  if (event == CAL_SERVER_EVENT_DATA) {
    app->in_data = true;
    while (app->hold.load()) std::this_thread::sleep_for(1ms);
    if (app->stop_inside.load())
      app->stop_inside_result = CCALServerMain::Instance().StopListen(listen_id);
    if (answer != nullptr && answer_length != nullptr) {
      std::string text = "echo:" + std::string(static_cast<char*>(data), length);
      if (app->call_back && text == "echo:call back") text += ":" + app->call_back();
      *answer = Alloc(static_cast<uint32_t>(text.size()));
      std::memcpy(*answer, text.data(), text.size());
      *answer_length = static_cast<uint32_t>(text.size());
    }
    app->in_data = false;
  }
  return event == CAL_SERVER_EVENT_CONNECT ? app->connect_result.load() : S_OK;
}

struct Completion {
  static std::promise<HRESULT>* done;
  static HRESULT Done(uint64_t, uint32_t, uint32_t user, uint64_t, HRESULT result) {
    if (done && user == 17) done->set_value(result);
    return S_OK;
  }
};
std::promise<HRESULT>* Completion::done = nullptr;

class CalServerTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // With COM but no central communication server registered: the
    // services listen for local clients only.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    ASSERT_EQ(Listen(), S_OK);
  }
  HRESULT Listen() {
    g_app = &app_;
    HRESULT hr = CCALServerMain::Instance().IncrementDLLUseCount();
    uint64_t id = 0;
    if (SUCCEEDED(hr))
      hr = CCALServerMain::Instance().StartListen(1, kServiceId, nullptr, &Callback, &Alloc, &Free,
                                                  reinterpret_cast<uint64_t>(&app_), &id);
    app_.listen_id = static_cast<uint32_t>(id);
    return hr;
  }
  void TearDown() override {
    child_.Kill();
    child_.Wait(10s);
    EXPECT_EQ(CCALServerMain::Instance().DecrementDLLUseCount(), S_OK);
    EXPECT_EQ(CCALServerMain::Instance().UseCount(), 0u);
    if (com_) CoUninitialize();
    InstanceTest::TearDown();
  }
  // Starts a client process with `connections` connections and opens the
  // first one's channel pair.
  void StartClient(int connections = 1) {
    child_ = zyl::test::ChildProcess::Start("cal_local_client",
                                            {kServiceText, std::to_string(connections)});
    auto line = child_.ReadLine(10s);
    ASSERT_TRUE(line);
    ASSERT_EQ(*line, "server " + std::to_string(GetCurrentProcessId()));
    ASSERT_TRUE(child_.WaitForLine("event 1 57345", 10s));
    ASSERT_TRUE(child_.WriteLine("open 57345"));
    ASSERT_TRUE(child_.WaitForLine("opened", 10s));
  }
  // Starts a client process of the client access layer, connected.
  void StartAccessLayerClient() {
    child_ = zyl::test::ChildProcess::Start("tibbert_client", {kServiceText});
    auto first = child_.ReadLine(10s);
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, "connected 00000000");
    ASSERT_TRUE(
        zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_CONNECT) == 1; }, 10s));
  }
  HRESULT SendSync(const std::string& text, std::string* answer) {
    CCALServerModul* modul = CCALServerMain::Instance().FindModul(app_.listen_id);
    if (modul == nullptr) return E_HANDLE;
    void* block = nullptr;
    uint32_t length = 0;
    HRESULT hr = modul->SendSync(57345, 1, text.data(), static_cast<uint32_t>(text.size()), &block,
                                 &length, 0);
    modul->Release();
    if (block) {
      answer->assign(static_cast<char*>(block), length);
      Free(block);
    }
    return hr;
  }

  App app_;
  zyl::test::ChildProcess child_;
  bool com_ = false;
};

TEST_F(CalServerTest, LocalClientConnectsAndCallsBothWays) {
  StartClient();
  EXPECT_EQ(app_.Count(CAL_SERVER_EVENT_CONNECT), 1u);
  ASSERT_TRUE(child_.WriteLine("call hello"));
  ASSERT_TRUE(child_.WaitForLine("answer 00000000 echo:hello", 10s));

  // Server to client, waiting for the answer.
  std::string answer;
  auto sent = std::async(std::launch::async, [&] { return SendSync("ping", &answer); });
  ASSERT_TRUE(child_.WriteLine("serve"));
  ASSERT_TRUE(child_.WaitForLine("served ping", 10s));
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), S_OK);
  EXPECT_EQ(answer, "pong");

  // Without waiting, with a completion.
  std::promise<HRESULT> done;
  Completion::done = &done;
  CCALServerModul* modul = CCALServerMain::Instance().FindModul(app_.listen_id);
  ASSERT_NE(modul, nullptr);
  EXPECT_EQ(modul->SendAsync(57345, 0, "async", 5, 17, &Completion::Done, 0), S_OK);
  ASSERT_TRUE(child_.WriteLine("serve"));
  ASSERT_TRUE(child_.WaitForLine("served async", 10s));
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), S_OK);
  // Not a client of this service.
  EXPECT_EQ(modul->SendAsync(4711, 0, "x", 1, 0, nullptr, 0), E_FAIL);
  modul->Release();
  Completion::done = nullptr;
}

// A listen on a thread that never entered COM cannot reach the central
// communication server: it succeeds and serves local clients, and the
// library warns, naming the service, in its trace (here written to a trace
// file) and on the debugger output. The application runs in a process of its
// own: whether a thread without COM can reach COM depends on what else the
// process runs (any thread in the multithreaded apartment puts it there
// implicitly), and the library's trace link, made once per process, takes
// its settings from the instance the process first traced in.
std::mutex g_debug_lock;
std::u16string g_debug_text;
void CollectDebugOutput(const WCHAR* text) {
  std::lock_guard<std::mutex> hold(g_debug_lock);
  g_debug_text += text;
}

void SetValue(const WCHAR* key_path, const WCHAR* name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

// The ASCII text of the UTF-16 trace files in `directory`.
std::string TraceFileText(const std::string& directory) {
  std::string text;
  for (const std::string& name : zyl::test::DirectoryNames(directory)) {
    std::ifstream in(directory + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
  }
  return text;
}

// Listens on a thread without COM; says "listen <hr>", then "debug <line>"
// for each line of the debugger output, then "listening"; stops at "exit".
ZYL_CHILD(cal_listen_without_com) {
  zyl::SetDebugOutputSink(&CollectDebugOutput);
  App app;
  g_app = &app;
  HRESULT hr = E_PENDING;
  std::thread([&] {
    hr = CCALServerMain::Instance().IncrementDLLUseCount();
    uint64_t id = 0;
    if (SUCCEEDED(hr))
      hr = CCALServerMain::Instance().StartListen(1, kServiceId, nullptr, &Callback, &Alloc, &Free,
                                                  reinterpret_cast<uint64_t>(&app), &id);
    app.listen_id = static_cast<uint32_t>(id);
  }).join();
  zyl::test::ChildSay("listen " + std::to_string(hr));
  {
    std::lock_guard<std::mutex> hold(g_debug_lock);
    const std::string debug(g_debug_text.begin(), g_debug_text.end());
    for (size_t at = 0; at < debug.size();) {
      const size_t end = std::min(debug.find('\n', at), debug.size());
      zyl::test::ChildSay("debug " + debug.substr(at, end - at));
      at = end + 1;
    }
  }
  zyl::test::ChildSay("listening");
  auto line = zyl::test::ChildHear(60s);
  const HRESULT stopped = CCALServerMain::Instance().DecrementDLLUseCount();
  zyl::SetDebugOutputSink(nullptr);
  return line && *line == "exit" && stopped == S_OK ? 0 : 5;
}

class CalServerWithoutComTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    const DWORD warnings = 2, level = 1, on = 1;
    const WCHAR* levels = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS\\LEVELS\\Duverin";
    SetValue(levels, u"DefaultType", REG_DWORD, &warnings, sizeof warnings);
    SetValue(levels, u"DefaultLevel", REG_DWORD, &level, sizeof level);
    trace_dir_ = root() + "/Diagnosis";
    ASSERT_EQ(::mkdir(trace_dir_.c_str(), 0770), 0);
    const std::u16string dir(trace_dir_.begin(), trace_dir_.end());
    const WCHAR* diagnosis = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\DIAGNOSIS";
    SetValue(diagnosis, u"LogFileDirectory", REG_SZ, dir.c_str(),
             static_cast<DWORD>((dir.size() + 1) * sizeof(WCHAR)));
    SetValue(diagnosis, u"TraceToFile", REG_DWORD, &on, sizeof on);
  }
  void TearDown() override {
    client_.Kill();
    client_.Wait(10s);
    application_.Kill();
    application_.Wait(10s);
    InstanceTest::TearDown();
  }
  std::string trace_dir_;
  zyl::test::ChildProcess application_;
  zyl::test::ChildProcess client_;
};

TEST_F(CalServerWithoutComTest, ListenSucceedsServesLocalClientsAndWarns) {
  application_ = zyl::test::ChildProcess::Start("cal_listen_without_com");
  ASSERT_EQ(application_.ReadLine(10s).value_or("no answer"), "listen 0");
  const std::string warning = std::string("CAL_StartListen of service ") + kServiceText +
                              " on a thread without COM: the service serves clients of this "
                              "computer only";
  std::string debug;
  for (;;) {
    const std::string line = application_.ReadLine(10s).value_or("listening");
    if (line == "listening") break;
    debug += line + "\n";
  }
  EXPECT_NE(debug.find("debug CALServer: " + warning), std::string::npos) << debug;
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return TraceFileText(trace_dir_).find(warning) != std::string::npos; }, 10s))
      << TraceFileText(trace_dir_) << " files: " << zyl::test::DirectoryNames(trace_dir_).size();
  client_ = zyl::test::ChildProcess::Start("cal_local_client", {kServiceText, "1"});
  ASSERT_EQ(client_.ReadLine(10s).value_or("no answer"),
            "server " + std::to_string(application_.pid()));
  ASSERT_TRUE(client_.WaitForLine("event 1 57345", 10s));
  ASSERT_TRUE(client_.WriteLine("open 57345"));
  ASSERT_TRUE(client_.WaitForLine("opened", 10s));
  ASSERT_TRUE(client_.WriteLine("call hello"));
  EXPECT_TRUE(client_.WaitForLine("answer 00000000 echo:hello", 10s));
  ASSERT_TRUE(client_.WriteLine("exit"));
  EXPECT_EQ(client_.Wait(10s).value_or(-1), 0);
  ASSERT_TRUE(application_.WriteLine("exit"));
  EXPECT_EQ(application_.Wait(20s).value_or(-1), 0);
}

TEST_F(CalServerTest, KilledClientRunsDownEveryConnection) {
  StartClient(2);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_CONNECT) == 2; }, 10s));
  CCALServerLocalConnection* shortcut = CCALServerMain::Instance().ShortcutForTest();
  ASSERT_NE(shortcut, nullptr);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return shortcut->WatchedCount() == 1; }, 10s));
  child_.Kill();
  ASSERT_TRUE(child_.Wait(10s));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_RUNDOWN) == 2; }, 10s));
  std::string answer;
  EXPECT_EQ(SendSync("gone", &answer), E_FAIL);  // no such client any more
}

TEST_F(CalServerTest, StopListenRunsDownLocalClients) {
  StartClient(2);
  ASSERT_EQ(CCALServerMain::Instance().StopListen(app_.listen_id), S_OK);
  // One rundown record reaches the client process; its layer reports it for
  // both connections.
  ASSERT_TRUE(child_.WaitForLine("event 3 57345", 10s));
  EXPECT_EQ(CCALServerMain::Instance().StopListen(app_.listen_id), E_FAIL);  // no service left
}

TEST_F(CalServerTest, StopListenWaitsForARunningCallback) {
  StartClient();
  app_.hold = true;
  ASSERT_TRUE(child_.WriteLine("call slow"));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return app_.in_data.load(); }, 10s));
  auto stopped = std::async(std::launch::async,
                            [&] { return CCALServerMain::Instance().StopListen(app_.listen_id); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  app_.hold = false;
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), S_OK);
  EXPECT_FALSE(app_.in_data.load());
}

TEST_F(CalServerTest, StopListenFromItsOwnCallbackReturns) {
  StartClient();
  app_.stop_inside = true;
  ASSERT_TRUE(child_.WriteLine("call stop"));
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return app_.stop_inside_result.load() != E_PENDING; }, 10s));
  EXPECT_EQ(app_.stop_inside_result.load(), S_OK);
  EXPECT_EQ(CCALServerMain::Instance().FindModul(app_.listen_id), nullptr);
}

TEST_F(CalServerTest, SecondListenOfTheSameServiceIsRefused) {
  uint64_t id = 0;
  EXPECT_EQ(CCALServerMain::Instance().StartListen(1, kServiceId, nullptr, &Callback, &Alloc, &Free,
                                                   0, &id),
            E_FAIL);
  EXPECT_EQ(id, 0xFFFFFFFFu);
}

TEST(CalServerFlags, ListenModesOfTheProtocolFlags) {
  zyl::test::TempInstance instance;
  struct Case {
    uint32_t flags, mode;
  } cases[] = {{1, 9}, {2, 10}, {3, 11}, {4, 4}, {5, 13}, {6, 14}, {7, 15}, {65535, 0xFFFFFFFF},
               {0, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(CCALServerModul::ListenModeFromFlags(c.flags), c.mode) << c.flags;
  EXPECT_EQ(CCALServerModul::FlagsFromListenMode(15), 7u);
  EXPECT_EQ(CCALServerModul::FlagsFromListenMode(0xFFFFFFFF), 65535u);
}

// The library's functions as an application binds them: by name.
struct BoundExports {
  explicit BoundExports(HMODULE library)
      : initialize(reinterpret_cast<decltype(&CAL_ServerInitialize)>(
            GetProcAddress(library, "CAL_ServerInitialize"))),
        uninitialize(reinterpret_cast<decltype(&CAL_ServerUnInitialize)>(
            GetProcAddress(library, "CAL_ServerUnInitialize"))),
        start(reinterpret_cast<decltype(&CAL_StartListen)>(
            GetProcAddress(library, "CAL_StartListen"))),
        stop(reinterpret_cast<decltype(&CAL_StopListen)>(GetProcAddress(library, "CAL_StopListen"))),
        send_sync(reinterpret_cast<decltype(&CAL_ServerSendSync)>(
            GetProcAddress(library, "CAL_ServerSendSync"))),
        send_async(reinterpret_cast<decltype(&CAL_ServerSendAsync)>(
            GetProcAddress(library, "CAL_ServerSendAsync"))),
        info(reinterpret_cast<decltype(&CAL_ServerGetConnectionInfo)>(
            GetProcAddress(library, "CAL_ServerGetConnectionInfo"))) {}
  bool complete() const {
    return initialize && uninitialize && start && stop && send_sync && send_async && info;
  }
  decltype(&CAL_ServerInitialize) initialize;
  decltype(&CAL_ServerUnInitialize) uninitialize;
  decltype(&CAL_StartListen) start;
  decltype(&CAL_StopListen) stop;
  decltype(&CAL_ServerSendSync) send_sync;
  decltype(&CAL_ServerSendAsync) send_async;
  decltype(&CAL_ServerGetConnectionInfo) info;
};

// The library as an application loads it: by name, functions by name.
TEST(DuverinExports, ExportTable) {
  zyl::test::TempInstance instance;
  const bool fresh = GetModuleHandleW(u"Duverin_x64.dll") == nullptr;
  HMODULE library = LoadLibraryW(u"Duverin_x64.dll");
  ASSERT_NE(library, nullptr);
  const BoundExports bound(library);
  ASSERT_TRUE(bound.complete());
  const auto [initialize, uninitialize, start, stop, send_sync, send_async, info] = bound;

  EXPECT_EQ(uninitialize(), E_FAIL);  // without an initialisation: refused, nothing counted
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_EQ(initialize(), S_OK);
  uint64_t id = 7;
  EXPECT_EQ(start(1, kServiceId, nullptr, &Callback, &Alloc, &Free, 0, nullptr), E_FAIL);
  EXPECT_EQ(start(1, kServiceId, nullptr, nullptr, &Alloc, &Free, 0, &id), E_INVALIDARG);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  ASSERT_EQ(start(1, kServiceId, nullptr, &Callback, &Alloc, &Free, 0, &id), S_OK);
  if (fresh) {
    EXPECT_EQ(id, 2u);  // the first listen of the process
  }
  uint64_t refused = 0;
  EXPECT_EQ(start(1, u"{3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b}", nullptr, &Callback, &Alloc, &Free,
                  0, &refused),
            E_INVALIDARG);
  EXPECT_EQ(refused, 0xFFFFFFFFu);
  EXPECT_EQ(start(1, u"not-a-uuid", nullptr, &Callback, &Alloc, &Free, 0, &refused), E_INVALIDARG);
  void* out = nullptr;
  uint32_t out_length = 0;
  EXPECT_EQ(send_sync(id, 57345, 0, "x", 0, &out, &out_length, 0), E_INVALIDARG);
  EXPECT_EQ(send_sync(id, 57345, 0, nullptr, 1, &out, &out_length, 0), E_INVALIDARG);
  EXPECT_EQ(send_sync(999, 57345, 0, "x", 1, &out, &out_length, 0), E_HANDLE);
  EXPECT_EQ(send_async(999, 57345, 0, "x", 1, 0, nullptr, 0), E_HANDLE);
  EXPECT_EQ(info(id, 57345, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(info(id, 57345, 1, &out), E_ABORT);  // no central communication server
  EXPECT_EQ(uninitialize(), S_OK);               // one user left: still listening
  EXPECT_EQ(send_async(id, 4711, 0, "x", 1, 0, nullptr, 0), E_FAIL);
  EXPECT_EQ(uninitialize(), S_OK);  // the last: every listen stopped
  EXPECT_EQ(send_async(id, 4711, 0, "x", 1, 0, nullptr, 0), E_HANDLE);
  EXPECT_EQ(stop(id), E_FAIL);
  EXPECT_EQ(uninitialize(), E_FAIL);
  // A balanced start again creates the shortcut anew.
  ASSERT_EQ(initialize(), S_OK);
  ASSERT_EQ(start(0, kServiceId, nullptr, &Callback, &Alloc, &Free, 0, &id), S_OK);
  uint64_t other = 0;
  ASSERT_EQ(start(0, u"3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b", nullptr, &Callback, &Alloc, &Free, 0,
                  &other),
            S_OK);
  EXPECT_EQ(stop(12345), E_HANDLE);
  EXPECT_EQ(stop(id), S_OK);
  EXPECT_EQ(stop(id), E_HANDLE);
  EXPECT_EQ(uninitialize(), S_OK);
}

// An application that gives the library back and loads it again: the
// unload frees the idle library object, the new load serves with a new one.
TEST(DuverinExports, ALibraryGivenBackAndLoadedAgainServesAnew) {
  zyl::test::TempInstance instance;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HMODULE library = LoadLibraryW(u"Duverin_x64.dll");
    ASSERT_NE(library, nullptr);
    const BoundExports bound(library);
    ASSERT_TRUE(bound.complete());
    const auto& [initialize, uninitialize, start, stop, send_sync, send_async, info] = bound;
    // Nothing counted from the round before.
    EXPECT_EQ(uninitialize(), E_FAIL);
    ASSERT_EQ(initialize(), S_OK);
    uint64_t id = 0;
    ASSERT_EQ(start(0, kServiceId, nullptr, &Callback, &Alloc, &Free, 0, &id), S_OK);
    uint64_t left_listening = 0;
    ASSERT_EQ(start(0, u"3c4d5e6f-7081-4293-a4b5-c6d7e8f90a1b", nullptr, &Callback, &Alloc, &Free,
                    0, &left_listening),
              S_OK);
    EXPECT_EQ(stop(id), S_OK);
    // The last user's end stops the service still listening; without a
    // user a stop is refused.
    EXPECT_EQ(uninitialize(), S_OK);
    EXPECT_EQ(stop(left_listening), E_FAIL);
    EXPECT_TRUE(FreeLibrary(library));
  }
}

// Against a stand-in for the central communication server (a local COM
// server in another process that speaks the channel as the real one does).
class CalServerHarbekTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The class as the server's registration leaves it (its program is
    // never started here: the stand-in runs already).
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(
            HKEY_LOCAL_MACHINE,
            u"Software\\Classes\\CLSID\\{E32601C7-7ED5-499E-992F-0EF1046C50D6}\\LocalServer32", 0,
            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const std::u16string program = u"/bin/false";
    ASSERT_EQ(
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                       static_cast<DWORD>((program.size() + 1) * sizeof(WCHAR))),
        ERROR_SUCCESS);
    RegCloseKey(key);
    harbek_ = zyl::test::ChildProcess::Start("fake_harbek");
    ASSERT_TRUE(harbek_.WaitForLine("ready", 10s));
    ASSERT_EQ(CCALServerMain::Instance().IncrementDLLUseCount(), S_OK);
    uint64_t id = 0;
    ASSERT_EQ(CCALServerMain::Instance().StartListen(3, kServiceId, u"ep", &Callback, &Alloc, &Free,
                                                     reinterpret_cast<uint64_t>(&app_), &id),
              S_OK);
    app_.listen_id = static_cast<uint32_t>(id);
    ASSERT_TRUE(harbek_.WaitForLine("installed 11 " + std::string(kServiceText) + " " +
                                        std::to_string(GetCurrentProcessId()) + " 3",
                                    10s));
  }
  void TearDown() override {
    CCALServerMain::Instance().DecrementDLLUseCount();
    harbek_.WriteLine("exit");
    harbek_.Wait(10s);
    CoUninitialize();
    InstanceTest::TearDown();
  }
  CCALServerModul* Modul() { return CCALServerMain::Instance().FindModul(app_.listen_id); }

  App app_;
  zyl::test::ChildProcess harbek_;
};

TEST_F(CalServerHarbekTest, ClientConnectsCallsAndTheServiceIsRemoved) {
  ASSERT_TRUE(harbek_.WriteLine("connect 9"));
  ASSERT_TRUE(harbek_.WaitForLine("connect 00000000 null", 10s));
  EXPECT_EQ(app_.Count(CAL_SERVER_EVENT_CONNECT), 1u);
  struct Case {
    const char* command;
    const char* answer;
  } cases[] = {
      {"call hello", "answer 00000000 0 echo:hello"},
      {"callheader x", "answer 00000000 41 echo:x"},  // the caller's header comes back
      {"callempty", "answer 00000000 0 echo:"},       // no body: the callback sees none
      {"callwrong", "answer 80004005 0 "},            // another client's stub id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(harbek_.WriteLine(c.command));
    ASSERT_TRUE(harbek_.WaitForLine(c.answer, 10s));
  }
  CCALServerModul* modul = Modul();
  ASSERT_NE(modul, nullptr);
  void* block = nullptr;
  uint32_t length = 0;
  auto sent = std::async(std::launch::async,
                         [&] { return modul->SendSync(9, 1, "ping", 4, &block, &length, 0); });
  ASSERT_TRUE(harbek_.WriteLine("serve"));
  ASSERT_TRUE(harbek_.WaitForLine("served ping", 10s));
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), S_OK);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(block), length), "pong");
  Free(block);

  void* info = nullptr;
  ASSERT_EQ(modul->GetConnectionInfo(9, 1, &info), S_OK);
  const auto* text = static_cast<const WCHAR*>(info);
  EXPECT_EQ(std::u16string(text), u"client of the fake");
  EXPECT_EQ(std::u16string(text + 129), u"HOSTB");
  EXPECT_EQ(std::u16string(text + 145), u"endpoint");
  uint32_t flag = 0;
  std::memcpy(&flag, static_cast<char*>(info) + 548, 4);
  EXPECT_EQ(flag, 3u);
  Free(info);
  ASSERT_EQ(modul->GetConnectionInfo(9, 2, &info), S_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(info), 709u);
  Free(info);
  EXPECT_EQ(modul->GetConnectionInfo(9, 5, &info), E_FAIL);
  modul->Release();

  ASSERT_EQ(CCALServerMain::Instance().StopListen(app_.listen_id), S_OK);
  ASSERT_TRUE(harbek_.WaitForLine("removed 3", 10s));
}

TEST_F(CalServerHarbekTest, DisconnectFailsAPendingSendAtOnce) {
  ASSERT_TRUE(harbek_.WriteLine("connect 9"));
  ASSERT_TRUE(harbek_.WaitForLine("connect 00000000 null", 10s));
  CCALServerModul* modul = Modul();
  ASSERT_NE(modul, nullptr);
  void* block = nullptr;
  uint32_t length = 0;
  auto sent = std::async(std::launch::async,
                         [&] { return modul->SendSync(9, 0, "wait", 4, &block, &length, 0); });
  EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout);  // the client does not answer
  ASSERT_TRUE(harbek_.WriteLine("disconnect"));
  ASSERT_TRUE(harbek_.WaitForLine("disconnect 00000000", 10s));
  ASSERT_EQ(sent.wait_for(5s), std::future_status::ready);  // far below the call time-out
  EXPECT_EQ(sent.get(), E_FAIL);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(app_.Count(CAL_SERVER_EVENT_DISCONNECT), 1u);
  EXPECT_EQ(modul->SendAsync(9, 0, "x", 1, 0, nullptr, 0), E_FAIL);
  modul->Release();
}

TEST_F(CalServerHarbekTest, RefusedClientIsNotConnectedAndRundownIsReported) {
  app_.connect_result = E_ACCESSDENIED;
  ASSERT_TRUE(harbek_.WriteLine("connect 9"));
  ASSERT_TRUE(harbek_.WaitForLine("connect 80070005 null", 10s));
  CCALServerModul* modul = Modul();
  ASSERT_NE(modul, nullptr);
  EXPECT_EQ(modul->SendAsync(9, 0, "x", 1, 0, nullptr, 0), E_FAIL);
  app_.connect_result = S_OK;
  ASSERT_TRUE(harbek_.WriteLine("connect 10"));
  ASSERT_TRUE(harbek_.WaitForLine("connect 00000000 null", 10s));
  ASSERT_TRUE(harbek_.WriteLine("rundown"));
  ASSERT_TRUE(harbek_.WaitForLine("rundown 00000000", 10s));
  EXPECT_EQ(app_.Count(CAL_SERVER_EVENT_RUNDOWN), 1u);
  modul->Release();
}

// The client access layer's own client against this server over the local
// shortcut.
// The handler of a client's synchronous call calls that client back
// synchronously: the client's answer comes over the connection while the
// client's caller still waits for its own answer on it; both complete.
TEST_F(CalServerTest, AHandlerThatCallsItsClientBackSynchronouslyCompletes) {
  ASSERT_NO_FATAL_FAILURE(StartAccessLayerClient());
  app_.call_back = [this] {
    std::string answer;
    return SendSync("ping", &answer) == S_OK ? std::string("answered") : std::string("failed");
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(child_.WriteLine("call call back"));
    ASSERT_TRUE(child_.WaitForLine("data ping", 10s));
    ASSERT_TRUE(child_.WaitForLine("answer 00000000 echo:call back:answered", 10s));
  }
  ASSERT_TRUE(child_.WriteLine("call hello"));
  ASSERT_TRUE(child_.WaitForLine("answer 00000000 echo:hello", 10s));
  ASSERT_TRUE(child_.WriteLine("exit"));
  EXPECT_EQ(child_.Wait(10s), std::optional<int>(0));
  app_.call_back = nullptr;
}

TEST_F(CalServerTest, ClientAccessLayerConnectsCallsAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartAccessLayerClient());
  ASSERT_TRUE(child_.WriteLine("call hello"));
  ASSERT_TRUE(child_.WaitForLine("answer 00000000 echo:hello", 10s));
  std::string answer;
  EXPECT_EQ(SendSync("ping", &answer), S_OK);
  ASSERT_TRUE(child_.WaitForLine("data ping", 10s));
  EXPECT_EQ(SendSync("fail", &answer), E_ACCESSDENIED);  // the client's own result
  ASSERT_TRUE(child_.WaitForLine("data fail", 10s));
  ASSERT_TRUE(child_.WriteLine("disconnect"));
  ASSERT_TRUE(child_.WaitForLine("disconnected 00000000", 10s));
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return app_.Count(CAL_SERVER_EVENT_DISCONNECT) == 1; }, 10s));
  EXPECT_EQ(app_.Count(CAL_SERVER_EVENT_RUNDOWN), 0u);
}

}  // namespace
