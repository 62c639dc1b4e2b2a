// The RPC server library as an application sees it, bound by name from its
// file, and its server instance, against a stand-in of the central
// communication server in its own process: handlers registered before the
// install reach the service, a client's call is answered, messages reach
// one client or every client (and fail when none is there), a synchronous
// server request gets its answer or times out (the caller's memory is freed
// before the late answer comes: ASan would see a write), the default
// service is replaced, the 32nd service is refused, the last removal ends
// the instance's thread, concurrent callers keep their own answers, the
// library's answers before any installation and without a central server,
// and an unload that waits for the library's code still running elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/carrowin/carrowin_app.h"
#include "central/access/carrowin/carrowin_exports.h"
#include "central/access/carrowin/rpc_server_instance.h"
#include "central/access/channel/pooled_worker.h"
#include "common/base/work_queue.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr auto kWait = 20s;
const WCHAR* const kServerKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Server";

// The library's functions, bound by name.
struct Carrowin {
#define CARROWIN_FUNCTIONS(X)                                                                 \
  X(RPCSERVER_InstallRpcService) X(RPCSERVER_RemoveRpcService) X(RPCSERVER_ByteStreamToClient) \
  X(RPCSERVER_ByteStreamToAllClients) X(RPCSERVER_GetClientInfo)                              \
  X(RPCSERVER_SetNewProcHandler) X(RPCSERVER_SetNewEventHandler) X(RPCSERVER_SetTraceWnd)     \
  X(RPCSERVER_UnlockEventData) X(RPCSERVER_LockEventData) X(RPCSERVER_GetAdvancedClientInfo)  \
  X(RPCSERVER_SetCustomMemoryMgmtFuncs) X(RPCSERVER_ByteStreamToClientNoLock)                 \
  X(RPCSERVER_ByteStreamToAllClientsNoLock) X(RPCSERVER_InstallRpcServiceEx)                  \
  X(RPCSERVER_RemoveRpcServiceEx) X(RPCSERVER_ByteStreamToClientEx)                           \
  X(RPCSERVER_ByteStreamToAllClientsEx) X(RPCSERVER_GetClientInfoEx)                          \
  X(RPCSERVER_SetNewProcHandlerEx) X(RPCSERVER_GetAdvancedClientInfoEx)                       \
  X(RPCSERVER_ByteStreamToClientNoLockEx) X(RPCSERVER_ByteStreamToAllClientsNoLockEx)         \
  X(RPCSERVER_SetCustomMemoryMgmtFuncsEx) X(RPCSERVER_ByteStreamToClientCompression)          \
  X(RPCSERVER_ByteStreamToAllClientsCompression)                                              \
  X(RPCSERVER_ByteStreamToClientCompressionNoLock)                                            \
  X(RPCSERVER_ByteStreamToAllClientsCompressionNoLock)                                        \
  X(RPCSERVER_ByteStreamToClientCompressionEx)                                                \
  X(RPCSERVER_ByteStreamToAllClientsCompressionEx)                                            \
  X(RPCSERVER_ByteStreamToClientCompressionNoLockEx)                                          \
  X(RPCSERVER_ByteStreamToAllClientsCompressionNoLockEx) X(RPCSERVER_CALInstallService)       \
  X(RPCSERVER_CALRemoveService) X(RPCSERVER_CALSendToClientSynchron)                          \
  X(RPCSERVER_CALSendToClientASynchron) X(RPCSERVER_CALSetHandlerProc)                        \
  X(RPCSERVER_CALGetClientInfo) X(RPCSERVER_CALGetAdvancedClientInfo)                         \
  X(RPCSERVER_CALSetCustomMemoryMgmtFuncs)
#define DECLARE(name) decltype(&::name) name = nullptr;
  CARROWIN_FUNCTIONS(DECLARE)
#undef DECLARE
  int missing = 0;

  explicit Carrowin(HMODULE library) {
#define BIND(name)                                                            \
  name = reinterpret_cast<decltype(&::name)>(GetProcAddress(library, #name)); \
  missing += name == nullptr;
    CARROWIN_FUNCTIONS(BIND)
#undef BIND
  }
};

const Carrowin& Library() {
  static HMODULE module = LoadLibraryW(zyl::platform::Utf8ToUtf16Lossy(CARROWIN_LIBRARY).c_str());
  static Carrowin bound(module);
  return bound;
}

void* Alloc(uint32_t size) { return std::malloc(size ? size : 1); }
void Free(void* block) { std::free(block); }

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// What a service's handlers saw; the data handler answers "echo:" + body.
struct Events {
  std::mutex lock;
  std::vector<std::string> seen;  // "<kind> <client>"
  void Add(uint16_t kind, uint16_t client) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(std::to_string(kind) + " " + std::to_string(client));
  }
  bool Has(const std::string& entry) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto& e : seen)
      if (e == entry) return true;
    return false;
  }
};

uint32_t Handler(uint16_t client, HandlerRecord* record) {
  auto* events = reinterpret_cast<Events*>(record->Context);
  events->Add(record->Kind, client);
  if (record->Kind == CS_S_DATA && record->ResultHolder && record->DataHolder) {
    std::string answer = "echo:" + std::string(reinterpret_cast<char*>(record->DataHolder->Data),
                                                record->DataHolder->Length);
    auto* block = static_cast<ResultBlock*>(Alloc(sizeof(ResultBlock)));
    block->Length = static_cast<uint32_t>(answer.size());
    block->Data = static_cast<BYTE*>(Alloc(block->Length));
    std::memcpy(block->Data, answer.data(), answer.size());
    *record->ResultHolder = block;
  }
  return 1;
}

void RegisterHarbekClass() {
  // The class as the server's registration leaves it (its program is never
  // started here: the stand-in runs already).
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"Software\\Classes\\CLSID\\{E32601C7-7ED5-499E-992F-0EF1046C50D6}"
                            u"\\LocalServer32",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string program = u"/bin/false";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                 static_cast<DWORD>((program.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
}

class CarrowinTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    ASSERT_NO_FATAL_FAILURE(RegisterHarbekClass());
    harbek_ = ChildProcess::Start("fake_harbek");
    ASSERT_TRUE(harbek_.WaitForLine("ready", kWait));
  }
  void TearDown() override {
    harbek_.WriteLine("exit");
    harbek_.Wait(kWait);
    CoUninitialize();
    InstanceTest::TearDown();
  }
  // The next line of the stand-in that starts with `prefix`.
  std::string Next(const std::string& prefix) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      auto line = harbek_.ReadLine(1s);
      if (line && line->rfind(prefix, 0) == 0) return *line;
    }
    return "";
  }
  std::string Ask(const std::string& command, const std::string& prefix) {
    harbek_.WriteLine(command);
    return Next(prefix);
  }

  std::string Installed(const std::string& uuid) {
    return "installed 1 " + uuid + " " + std::to_string(GetCurrentProcessId()) + " 3";
  }

  ChildProcess harbek_;
  Events events_;
};

TEST_F(CarrowinTest, ServiceServesItsClientThroughTheLibrary) {
  const Carrowin& c = Library();
  ASSERT_EQ(c.missing, 0);
  // Handlers and memory functions given before the service exists.
  for (uint16_t kind : {CS_CONNECT, CS_DISCONNECT, CS_S_CLIENT_RUNDOWN, CS_S_DATA})
    ASSERT_EQ(c.RPCSERVER_SetNewProcHandler(kind, Handler, &events_), TRUE);
  EXPECT_EQ(c.RPCSERVER_SetNewProcHandler(CS_S_DATA, nullptr, &events_), FALSE);
  c.RPCSERVER_SetCustomMemoryMgmtFuncs(Alloc, Free);
  RpcServiceDescription description{};
  description.ServiceUuid = u"carrowin-svc";
  description.Endpoint = u"ep";
  ASSERT_EQ(c.RPCSERVER_InstallRpcService(&description), 0u);
  EXPECT_EQ(Next("installed "), Installed("carrowin-svc")) << "listen mode 1 without a setting";

  EXPECT_EQ(Ask("connect 9", "connect 0"), "connect 00000000 null") << "accepted";
  EXPECT_TRUE(events_.Has("1 9")) << "the connect handler given before the install";
  EXPECT_EQ(Ask("call hello", "answer "), "answer 00000000 0 echo:hello");
  EXPECT_TRUE(events_.Has("5 9"));

  // Messages to the client, compressed and plain, NoLock twins alike.
  ResultBlock data{5, reinterpret_cast<BYTE*>(const_cast<char*>("async"))};
  EXPECT_EQ(c.RPCSERVER_ByteStreamToClient(0, 9, nullptr, &data, nullptr), TRUE);
  EXPECT_EQ(Ask("serve", "served "), "served async");
  EXPECT_EQ(c.RPCSERVER_ByteStreamToClientCompressionNoLock(0, 9, 2, nullptr, &data, nullptr),
            TRUE);
  EXPECT_EQ(Ask("serve", "served "), "served async");
  EXPECT_EQ(c.RPCSERVER_ByteStreamToAllClients(0, nullptr, &data), TRUE);
  EXPECT_EQ(Ask("serve", "served "), "served async");
  // Nothing is sent without data, or to a client that is not there.
  EXPECT_EQ(c.RPCSERVER_ByteStreamToClient(0, 9, nullptr, nullptr, nullptr), FALSE);
  EXPECT_EQ(c.RPCSERVER_ByteStreamToClient(0, 77, nullptr, &data, nullptr), FALSE);
  EXPECT_EQ(c.RPCSERVER_CALSendToClientASynchron(0, 77, 1, nullptr, &data), E_FAIL);

  // A synchronous request: the answer lands in the caller's block and header.
  ResultBlock answer{0, nullptr};
  ResultBlock* answer_ptr = &answer;
  CallerHeader header{};
  auto call = std::async(std::launch::async, [&] {
    return c.RPCSERVER_CALSendToClientSynchron(0, 9, 1, &header, &data, &answer_ptr);
  });
  EXPECT_EQ(Ask("serve", "served "), "served async");
  ASSERT_EQ(call.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(call.get(), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.Data), answer.Length), "pong");
  Free(answer.Data);

  // What the central server tells about the client.
  ClientInfoRecord info;
  std::memset(&info, 0x55, sizeof(info));
  ASSERT_EQ(c.RPCSERVER_GetClientInfo(9, &info), TRUE);
  EXPECT_EQ(info.ClientStubId, 9);
  EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(info.Text), "client of the fake");
  WCHAR text[16];
  ASSERT_EQ(c.RPCSERVER_GetAdvancedClientInfo(9, text, sizeof(text), 3), TRUE);
  EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(text), "HOSTB");
  uint32_t number = 0;
  ASSERT_EQ(c.RPCSERVER_GetAdvancedClientInfo(9, &number, sizeof(number), 5), TRUE);
  EXPECT_EQ(number, 509u);

  // Once the client left, a message to all clients reaches nobody and fails.
  EXPECT_EQ(Ask("disconnect", "disconnect "), "disconnect 00000000");
  EXPECT_TRUE(events_.Has("2 9"));
  EXPECT_EQ(c.RPCSERVER_ByteStreamToAllClientsEx(0, 0, nullptr, &data), FALSE);

  EXPECT_EQ(c.RPCSERVER_RemoveRpcService(), 0u);
  EXPECT_EQ(Next("removed "), "removed 3");
  EXPECT_EQ(c.RPCSERVER_RemoveRpcService(), static_cast<uint32_t>(E_FAIL));
}

// A central server may let go of a removed service only later: by then the
// library may be unloaded. The removal cuts the service off, so nothing of
// it stays reachable from the central server.
TEST_F(CarrowinTest, ARemovedServiceIsCutOffFromTheCentralServerThatStillHoldsIt) {
  const Carrowin& c = Library();
  ASSERT_EQ(Ask("keep", "keeping"), "keeping");
  RpcServiceDescription description{};
  description.ServiceUuid = u"kept-svc";
  ASSERT_EQ(c.RPCSERVER_InstallRpcService(&description), 0u);
  EXPECT_EQ(Next("installed "), Installed("kept-svc"));
  EXPECT_EQ(c.RPCSERVER_RemoveRpcService(), 0u);
  EXPECT_EQ(Next("removed "), "removed 3");
  EXPECT_EQ(Ask("askremoved", "askremoved "), "askremoved " + Hex(RPC_E_DISCONNECTED));
}

TEST_F(CarrowinTest, LateAnswerAfterTheTimeOutTouchesNothing) {
  const DWORD timeout = 300;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServerKey, u"SyncCallTimeOut", REG_DWORD, &timeout, 4);
  CCARROWINApp app;  // reads its settings now
  ASSERT_EQ(app.SyncCallTimeout(), timeout);
  CServerInstance* instance = app.Instance(true);
  ASSERT_NE(instance, nullptr);
  for (uint16_t kind : {CS_CONNECT, CS_DISCONNECT, CS_S_CLIENT_RUNDOWN, CS_S_DATA})
    ASSERT_EQ(instance->SetNewProcHandler(0, kind, Handler, reinterpret_cast<ULONG_PTR>(&events_)),
              1);
  instance->SetCustomMemoryMgmtFuncs(0, Alloc, Free);
  RpcServiceDescription description{};
  description.ServiceUuid = u"late-svc";
  ASSERT_EQ(app.Install(1, &description, nullptr), S_OK);
  EXPECT_EQ(Next("installed "), Installed("late-svc"));
  EXPECT_EQ(Ask("connect 4", "connect 0"), "connect 00000000 null") << "accepted";

  // The caller's variables live on the heap and are freed before the late
  // answer comes.
  struct Out {
    ResultBlock block{0x1234, reinterpret_cast<BYTE*>(0x5A5A)};
    ResultBlock* block_ptr = &block;
    CallerHeader header{};
  };
  auto* out = new Out;
  out->header.Application0 = 7;
  ResultBlock data{4, reinterpret_cast<BYTE*>(const_cast<char*>("late"))};
  EXPECT_EQ(app.InternalSendData(0, 4, 1, true, &out->header, &data, &out->block_ptr), FALSE);
  EXPECT_EQ(out->block.Length, 0x1234u);
  EXPECT_EQ(out->block.Data, reinterpret_cast<BYTE*>(0x5A5A));
  EXPECT_EQ(out->header.Application0, 7u);
  delete out;
  EXPECT_EQ(Ask("serve", "served "), "served late");
  // The service still serves after the dropped answer.
  EXPECT_EQ(Ask("call again", "answer "), "answer 00000000 0 echo:again");
}

TEST_F(CarrowinTest, DefaultServiceIsReplacedAndTheLastRemovalEndsTheThread) {
  CServerInstance instance;
  RpcServiceDescription first{};
  first.ServiceUuid = u"first";
  RpcServiceDescription second{};
  second.ServiceUuid = u"second";
  ASSERT_EQ(instance.InstallRPCService(1, &first, nullptr), S_OK);
  EXPECT_EQ(Next("installed "), Installed("first"));
  ASSERT_EQ(instance.InstallRPCService(1, &second, nullptr), S_OK);
  EXPECT_EQ(Next("removed "), "removed 3") << "the first default service left the server";
  EXPECT_EQ(Next("installed "), Installed("second"));
  // One removal ends the thread: the replaced service did not count twice.
  EXPECT_EQ(instance.RemoveService(0), S_OK);
  EXPECT_FALSE(instance.ThreadRunning());
  EXPECT_EQ(instance.RemoveService(0), E_FAIL);
  // The next install starts a new run.
  ASSERT_EQ(instance.InstallRPCService(1, &first, nullptr), S_OK);
  EXPECT_TRUE(instance.ThreadRunning());
}

TEST_F(CarrowinTest, ThirtySecondServiceIsRefused) {
  CServerInstance instance;
  RpcServiceDescription description{};
  description.ServiceUuid = u"many";
  for (uint16_t expected = 1; expected < kServerInstanceSlots; ++expected) {
    uint16_t handle = 0;
    ASSERT_EQ(instance.InstallRPCService(1, &description, &handle), S_OK);
    ASSERT_EQ(handle, expected);
  }
  uint16_t handle = 0;
  EXPECT_EQ(instance.InstallRPCService(1, &description, &handle), E_FAIL);
  EXPECT_EQ(handle, kNoServiceSlot);
  // A freed slot is taken again.
  ASSERT_EQ(instance.RemoveService(7), S_OK);
  ASSERT_EQ(instance.InstallRPCService(1, &description, &handle), S_OK);
  EXPECT_EQ(handle, 7);
}

TEST_F(CarrowinTest, PendingHandlersPerSlotAndConcurrentCallersKeepTheirAnswers) {
  CServerInstance instance;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(instance.SetNewProcHandler(5, CS_S_DATA, Handler, 0), 1) << i;
  EXPECT_EQ(instance.SetNewProcHandler(5, CS_S_DATA, Handler, 0), 0) << "a ninth one waits not";
  // Callers of one request kind at the same time: each gets its own answer
  // (slots 40 and above do not exist).
  std::vector<std::future<int32_t>> calls;
  for (int i = 0; i < 16; ++i) {
    const uint16_t slot = static_cast<uint16_t>(i % 2 ? 40 + i : 10 + i / 2);
    calls.push_back(std::async(std::launch::async, [&instance, slot] {
      return instance.SetNewProcHandler(slot, CS_CONNECT, Handler, 0);
    }));
  }
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(calls[i].wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(calls[i].get(), i % 2 ? 0 : 1) << i;
  }
}

// --- a fresh process -------------------------------------------------------

ZYL_CHILD(carrowin_exports) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const Carrowin& c = Library();
  auto say = [](const std::string& label, long long value) {
    zyl::test::ChildSay(label + " " + std::to_string(value));
  };
  say("missing", c.missing);
  if (c.missing) return 2;
  ResultBlock data{1, reinterpret_cast<BYTE*>(const_cast<char*>("x"))};
  ResultBlock answer{};
  ResultBlock* answer_ptr = &answer;
  ClientInfoRecord info{};
  WCHAR text[8];
  say("remove", c.RPCSERVER_RemoveRpcService());
  say("send", c.RPCSERVER_ByteStreamToClient(0, 1, nullptr, &data, nullptr));
  say("send.sync", c.RPCSERVER_ByteStreamToClientEx(3, 0, 1, nullptr, &data, &answer_ptr));
  say("send.all", c.RPCSERVER_ByteStreamToAllClientsCompressionEx(1, 0, 1, nullptr, &data));
  say("cal.sync", c.RPCSERVER_CALSendToClientSynchron(0, 1, 1, nullptr, &data, nullptr));
  say("info", c.RPCSERVER_GetClientInfo(1, &info));
  say("info.advanced", c.RPCSERVER_GetAdvancedClientInfo(1, text, sizeof(text), 3));
  say("event", c.RPCSERVER_SetNewEventHandler(1, 2, 3, 4, 5, 6));
  say("tracewnd", c.RPCSERVER_SetTraceWnd(42));
  c.RPCSERVER_LockEventData(1);
  c.RPCSERVER_UnlockEventData(1);
  // No central server: the install fails (and does not wait for a thread
  // that could not start).
  RpcServiceDescription description{};
  description.ServiceUuid = u"nowhere";
  uint16_t service = 5;
  say("install", c.RPCSERVER_InstallRpcServiceEx(&description, &service));
  say("install.handle", service);
  say("handler", c.RPCSERVER_SetNewProcHandlerEx(1, CS_S_DATA, Handler, nullptr));
  zyl::test::ChildSay("done");
  return 0;
}

TEST(CarrowinExportsTest, AnswersBeforeAnyInstallationAndWithoutACentralServer) {
  zyl::test::TempInstance instance;
  ChildProcess child = ChildProcess::Start("carrowin_exports");
  std::map<std::string, std::string> got;
  for (;;) {
    auto line = child.ReadLine(kWait);
    ASSERT_TRUE(line.has_value()) << "the child stopped answering";
    if (*line == "done") break;
    const size_t space = line->find(' ');
    got[line->substr(0, space)] = line->substr(space + 1);
  }
  const std::string e_fail = std::to_string(static_cast<uint32_t>(E_FAIL));
  const std::map<std::string, std::string> expected = {
      {"missing", "0"},     {"remove", e_fail},
      {"send", "0"},        {"send.sync", "0"},
      {"send.all", "0"},    {"cal.sync", std::to_string(static_cast<int>(E_FAIL))},
      {"info", "0"},        {"info.advanced", "0"},
      {"event", "0"},       {"tracewnd", "1"},
      {"install", e_fail},  {"install.handle", "65535"},
      {"handler", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(got[label], value) << label;
  EXPECT_EQ(child.Wait(kWait).value_or(-1), 0);
}

// Unloads `library` on a thread of its own while code of the library is
// held on another thread until `go_on` is set: says "held" when the unload
// has not finished meanwhile (nothing can signal that it waits, so a
// bounded look), then lets the code go on and says "unloaded" once the
// unload finished, and last whether the library's code is "unmapped" now
// (a dynamic linker may keep a library for the rest of the process).
void SayUnloadHeld(HMODULE library, HANDLE go_on) {
  const void* code =
      reinterpret_cast<const void*>(GetProcAddress(library, "RPCSERVER_RemoveRpcService"));
  HANDLE unloaded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread unload([&] {
    FreeLibrary(library);
    SetEvent(unloaded);
  });
  zyl::test::ChildSay(WaitForSingleObject(unloaded, 500) == WAIT_TIMEOUT ? "held" : "not held");
  SetEvent(go_on);
  zyl::test::ChildSay(WaitForSingleObject(unloaded, 20000) == WAIT_OBJECT_0 ? "unloaded" : "stuck");
  unload.join();
  CloseHandle(unloaded);
  zyl::test::ChildSay(zyl::platform::AddressOfUnloadedLibrary(code) ? "unmapped" : "still mapped");
}

// The parent's side of SayUnloadHeld: the child's three lines and its end.
// Where the dynamic linker keeps the library mapped after FreeLibrary
// nothing can run into freed code: the wait is not needed there and cannot
// be seen, and the test is skipped.
void ExpectUnloadHeld(ChildProcess& child) {
  const std::string held = child.ReadLine(kWait).value_or("no answer");
  EXPECT_EQ(child.ReadLine(kWait).value_or("no answer"), "unloaded");
  const std::string mapped = child.ReadLine(kWait).value_or("no answer");
  EXPECT_EQ(child.Wait(kWait).value_or(-1), 0);
  if (mapped == "still mapped") {
    GTEST_SKIP() << "this build's library stays loaded after FreeLibrary";
  }
  EXPECT_EQ(mapped, "unmapped");
  EXPECT_EQ(held, "held");
}

HMODULE LoadFreshLibrary() {
  return LoadLibraryW(zyl::platform::Utf8ToUtf16Lossy(CARROWIN_LIBRARY).c_str());
}

// A connection's receive role gives its last reference on the shared pool
// after its stop returned: that release is code of the library that made
// the connection. The role here stands for one of the library's own; its
// release holds until told.
ZYL_CHILD(carrowin_unload_in_release) {
  HMODULE library = LoadFreshLibrary();
  if (!library) return 2;
  CWorkQueue<int> queue;
  PooledWorker role;
  HANDLE in_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (role.StartServing(queue, [](CWorkQueue<int>::Item, bool) {}, nullptr, {}, {}, [&] {
        SetEvent(in_release);
        WaitForSingleObject(go_on, 20000);
      }) != S_OK)
    return 3;
  // Stopped from another thread, so the stopping turn runs on a pool worker.
  std::thread([&] { role.RequestStop(); }).join();
  if (WaitForSingleObject(in_release, 20000) != WAIT_OBJECT_0 || !role.WaitEnded(0)) return 4;
  SayUnloadHeld(library, go_on);
  CloseHandle(in_release);
  CloseHandle(go_on);
  return 0;
}

// Unloading the library lasts until no code of it runs on another thread.
TEST(CarrowinUnloadTest, WaitsForTheLastReleaseOfAStoppedConnectionRole) {
  zyl::test::TempInstance instance;
  ChildProcess child = ChildProcess::Start("carrowin_unload_in_release");
  ExpectUnloadHeld(child);
}


// A call of the central server into a service runs the library's code on a
// thread of the remoting for as long as the application's handler runs: the
// removal cuts the service off for later calls, but this one goes on. Here
// the service is removed and the library unloaded while a client's connect
// handler holds.
struct HeldConnect {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~HeldConnect() {
    CloseHandle(entered);
    CloseHandle(go_on);
  }
  static uint32_t Handler(uint16_t, HandlerRecord* record) {
    auto* held = reinterpret_cast<HeldConnect*>(record->Context);
    if (record->Kind == CS_CONNECT) {
      SetEvent(held->entered);
      WaitForSingleObject(held->go_on, 20000);
    }
    return 1;
  }
};

ZYL_CHILD(carrowin_unload_in_call) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  zyl::platform::EnableRemoting();
  HMODULE library = LoadFreshLibrary();
  if (!library) return 3;
  const Carrowin c(library);
  HeldConnect held;
  for (uint16_t kind : {CS_CONNECT, CS_DISCONNECT, CS_S_CLIENT_RUNDOWN, CS_S_DATA})
    if (!c.RPCSERVER_SetNewProcHandler(kind, &HeldConnect::Handler, &held)) return 4;
  RpcServiceDescription description{};
  description.ServiceUuid = u"held-svc";
  if (c.RPCSERVER_InstallRpcService(&description) != 0) return 5;
  zyl::test::ChildSay("installed");
  if (WaitForSingleObject(held.entered, 20000) != WAIT_OBJECT_0) return 6;
  zyl::test::ChildSay("removed " + std::to_string(c.RPCSERVER_RemoveRpcService()));
  SayUnloadHeld(library, held.go_on);
  CoUninitialize();
  return 0;
}

TEST_F(CarrowinTest, UnloadWaitsForACallOfTheCentralServerStillRunningInARemovedService) {
  ChildProcess child = ChildProcess::Start("carrowin_unload_in_call");
  ASSERT_EQ(child.ReadLine(kWait).value_or("no answer"), "installed");
  ASSERT_EQ(Next("installed "), "installed 1 held-svc " + std::to_string(child.pid()) + " 3");
  // The stand-in keeps the removed service, as a central server does that
  // lets go of it in its own time.
  ASSERT_EQ(Ask("keep", "keeping"), "keeping");
  ASSERT_TRUE(harbek_.WriteLine("connect 9"));
  ASSERT_EQ(child.ReadLine(kWait).value_or("no answer"), "removed 0");
  ExpectUnloadHeld(child);
}

}  // namespace
