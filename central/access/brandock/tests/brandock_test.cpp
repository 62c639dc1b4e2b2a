// The RPC client library as an application sees it, bound by name from its
// file, against a stand-in of the central communication client in its own
// process: the export table in a fresh process (instance ids from 2,
// handles from 2, the binding, the kinds a handler may take, the families'
// protocol ids), synchronous and asynchronous byte streams both ways with
// and without compression, a synchronous call whose answer comes after the
// time-out (the caller's memory is already freed when it comes: ASan would
// see a write), send ids, and the end of the client process (rundown
// handlers on the worker thread calling back, then a new run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "central/access/brandock/brandock_comm_instance.h"
#include "central/access/brandock/brandock_exports.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr auto kWait = 20s;
const WCHAR* const kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";
const WCHAR* const kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";

void SetNumber(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
}

// The library's functions, bound by name.
struct Brandock {
#define BRANDOCK_FUNCTIONS(X)                                                                   \
  X(RPCCLIENT_Connect)                                                                         \
  X(RPCCLIENT_Disconnect)                                                                      \
  X(RPCCLIENT_SetUserBinding) X(RPCCLIENT_SetHandlerProc) X(RPCCLIENT_SetHandlerEvent)         \
  X(RPCCLIENT_LockEventData) X(RPCCLIENT_UnlockEventData) X(RPCCLIENT_ByteStreamToServer)      \
  X(RPCCLIENT_SetTraceMode) X(RPCCLIENT_SetCustomMemoryMgmtFuncs) X(RPCCLIENT_GetUserBinding)  \
  X(RPCCLIENT_ConnectEx) X(RPCCLIENT_DisconnectEx) X(RPCCLIENT_ConnectWithoutReconnect)        \
  X(RPCCLIENT_ConnectWithoutReconnectEx) X(RPCCLIENT_OpenInstance) X(RPCCLIENT_CloseInstance)  \
  X(RPCCLIENT_InstanceConnect) X(RPCCLIENT_InstanceDisconnect)                                 \
  X(RPCCLIENT_InstanceSetUserBinding) X(RPCCLIENT_InstanceSetHandlerProc)                      \
  X(RPCCLIENT_InstanceByteStreamToServer) X(RPCCLIENT_InstanceSetCustomMemoryMgmtFuncs)        \
  X(RPCCLIENT_InstanceGetUserBinding) X(RPCCLIENT_InstanceConnectEx)                           \
  X(RPCCLIENT_InstanceDisconnectEx) X(RPCCLIENT_InstanceConnectWithoutReconnect)               \
  X(RPCCLIENT_InstanceConnectWithoutReconnectEx) X(RPCCLIENT_ByteStreamToServerEx)             \
  X(RPCCLIENT_InstanceByteStreamToServerEx) X(RPCCLIENT_CALOpenInstance)                       \
  X(RPCCLIENT_CALCloseInstance) X(RPCCLIENT_CALConnect) X(RPCCLIENT_CALConnectWithoutReconnect) \
  X(RPCCLIENT_CALDisconnect) X(RPCCLIENT_CALSendToServerSynchron) X(RPCCLIENT_CALGetUserBinding) \
  X(RPCCLIENT_CALSetHandlerProc) X(RPCCLIENT_CALSetCustomMemoryMgmtFuncs)                      \
  X(RPCCLIENT_CALSendToServerASynchron)
#define DECLARE(name) decltype(&::name) name = nullptr;
  BRANDOCK_FUNCTIONS(DECLARE)
#undef DECLARE
  int missing = 0;

  explicit Brandock(HMODULE library) {
#define BIND(name)                                                                  \
  name = reinterpret_cast<decltype(&::name)>(GetProcAddress(library, #name));       \
  missing += name == nullptr;
    BRANDOCK_FUNCTIONS(BIND)
#undef BIND
  }
};

// The library, loaded once per process (it stays until the process ends).
const Brandock& Library() {
  static HMODULE module = LoadLibraryW(zyl::platform::Utf8ToUtf16Lossy(BRANDOCK_LIBRARY).c_str());
  static Brandock bound(module);
  return bound;
}

// A field of at most `limit` units, up to its terminator.
template <size_t N>
std::string Text(const WCHAR (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return zyl::platform::Utf16ToUtf8Lossy(std::u16string(field, n));
}

// --- the export table, in a fresh process --------------------------------

int KindHandler(uint32_t, HandlerRecord*) { return 1; }

ZYL_CHILD(brandock_exports) {
  const Brandock& b = Library();
  auto say = [](const std::string& label, long long value) {
    zyl::test::ChildSay(label + " " + std::to_string(value));
  };
  say("missing", b.missing);
  if (b.missing) return 2;
  uint16_t id = 0;
  say("open", b.RPCCLIENT_OpenInstance(&id));
  say("open.id", id);
  uint16_t second = 0;
  b.RPCCLIENT_CALOpenInstance(&second);
  say("open.second", second);
  say("open.null", b.RPCCLIENT_OpenInstance(nullptr));
  say("close.absent", b.RPCCLIENT_CloseInstance(999));
  say("close.second", b.RPCCLIENT_CloseInstance(second));
  say("connect.unbound", b.RPCCLIENT_Connect(u"early"));
  say("handler.unbound", b.RPCCLIENT_SetHandlerProc(2, 6, KindHandler, nullptr));
  say("event", b.RPCCLIENT_SetHandlerEvent(1, 2, 3, 4, 5, 6, 7));
  b.RPCCLIENT_SetTraceMode(1);
  b.RPCCLIENT_LockEventData(1, 2);
  b.RPCCLIENT_UnlockEventData(1, 2);
  uint32_t handle = 77;
  say("calconnect.null", b.RPCCLIENT_CALConnect(id, 1, u"HOSTB", nullptr, u"svc", u"n", nullptr));

  say("bind", b.RPCCLIENT_SetUserBinding(u"ncacn_ip_tcp", u"HOSTB", nullptr, u"ep", u"svc-1"));
  say("connect.first", b.RPCCLIENT_Connect(u"first"));
  say("connect.second", b.RPCCLIENT_ConnectWithoutReconnect(u"second"));
  UserBinding binding;
  std::memset(&binding, 0x41, sizeof(binding));
  say("binding", b.RPCCLIENT_GetUserBinding(2, &binding));
  zyl::test::ChildSay("binding.fields " + Text(binding.NetworkAddress) + "|" +
                      Text(binding.Endpoint) + "|" + Text(binding.Uuid) + "|" +
                      std::to_string(binding.ProtocolSequence[0]) + "|" +
                      std::to_string(binding.Options[0]) + "|" +
                      std::to_string(binding.Options[1]));
  UserBinding untouched;
  std::memset(&untouched, 0x41, sizeof(untouched));
  say("binding.absent", b.RPCCLIENT_GetUserBinding(999, &untouched));
  say("binding.absent.kept", untouched.NetworkAddress[0] == 0x4141);
  say("handler.kind3", b.RPCCLIENT_SetHandlerProc(2, 3, KindHandler, nullptr));
  say("handler.kind5", b.RPCCLIENT_SetHandlerProc(2, 5, KindHandler, nullptr));
  say("handler.kind6", b.RPCCLIENT_SetHandlerProc(2, 6, KindHandler, nullptr));
  say("handler.absent", b.RPCCLIENT_SetHandlerProc(999, 6, KindHandler, nullptr));
  uint8_t* reply = nullptr;
  say("stream.one.reply.pointer",
      b.RPCCLIENT_ByteStreamToServer(2, 0, nullptr, reinterpret_cast<const uint8_t*>("a"), 1,
                                     &reply, nullptr));
  say("stream.absent", b.RPCCLIENT_ByteStreamToServer(999, 0, nullptr,
                                                      reinterpret_cast<const uint8_t*>("a"), 1,
                                                      nullptr, nullptr));
  SetNumber(kPalKey, u"DefaultClientProtocol", 0x10003);
  say("instance.connectex",
      b.RPCCLIENT_InstanceConnectEx(id, nullptr, u"HOSTC", u"ep2", nullptr, u"svc-2", u"third"));
  say("cal.connect", b.RPCCLIENT_CALConnect(id, 1, u"HOSTD", nullptr, u"svc-3", u"fourth",
                                            &handle));
  say("cal.handle", handle);
  say("disconnect.absent", b.RPCCLIENT_Disconnect(999));
  say("disconnect.second", b.RPCCLIENT_Disconnect(3));
  say("disconnectex.first", b.RPCCLIENT_DisconnectEx(2, 1));
  say("disconnect.again", b.RPCCLIENT_Disconnect(2));
  say("cal.disconnect", b.RPCCLIENT_CALDisconnect(id, handle));
  say("instance.disconnect", b.RPCCLIENT_InstanceDisconnect(id, 4));
  say("close.default", b.RPCCLIENT_CloseInstance(0));
  say("connect.closed", b.RPCCLIENT_Connect(u"fifth"));
  say("bind.closed", b.RPCCLIENT_SetUserBinding(nullptr, u"HOSTB", nullptr, u"ep", u"svc-1"));
  zyl::test::ChildSay("done");
  return 0;
}

// --- the stand-in client service -----------------------------------------

class FakeCorvale {
 public:
  void Start() {
    // The class as the client's registration leaves it (its program is
    // never started here: the stand-in runs already).
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              u"Software\\Classes\\CLSID\\{694C0F49-1DDF-42BD-8821-45E65134A7FF}"
                              u"\\LocalServer32",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string program = u"/bin/false";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                   static_cast<DWORD>((program.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    child_ = ChildProcess::Start("fake_corvale");
    ASSERT_TRUE(child_.WaitForLine("ready", kWait));
  }
  // The next line that starts with `prefix` (other lines are kept).
  std::string Next(const std::string& prefix) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        std::string line = *it;
        lines_.erase(it);
        return line;
      }
    }
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      auto line = child_.ReadLine(1s);
      if (!line) continue;
      if (line->rfind(prefix, 0) == 0) return *line;
      lines_.push_back(*line);
    }
    return "";
  }
  bool Seen(const std::string& prefix) {
    while (auto line = child_.ReadLine(200ms)) lines_.push_back(*line);
    for (auto& line : lines_)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void Say(const std::string& line) { child_.WriteLine(line); }
  void Kill() { child_.Kill(); child_.Wait(kWait); }
  void Stop() {
    // A fake that has ended (killed by the test) hears nothing any more.
    if (!child_.valid() || child_.Wait(std::chrono::milliseconds(0)).has_value()) return;
    child_.WriteLine("exit");
    child_.Wait(kWait);
  }

 private:
  ChildProcess child_;
  std::vector<std::string> lines_;
};

TEST(BrandockExportsTest, ExportTableInAFreshProcess) {
  zyl::test::TempInstance instance;
  FakeCorvale corvale;
  ASSERT_NO_FATAL_FAILURE(corvale.Start());
  ChildProcess child = ChildProcess::Start("brandock_exports");
  std::map<std::string, std::string> got;
  for (;;) {
    auto line = child.ReadLine(kWait);
    ASSERT_TRUE(line.has_value()) << "the child stopped answering";
    if (*line == "done") break;
    const size_t space = line->find(' ');
    got[line->substr(0, space)] = line->substr(space + 1);
  }
  const std::map<std::string, std::string> expected = {
      {"missing", "0"},
      {"open", "0"},
      {"open.id", "2"},
      {"open.second", "3"},
      {"open.null", std::to_string(static_cast<int>(E_FAIL))},
      {"close.absent", "0"},
      {"close.second", "0"},
      {"connect.unbound", "0"},
      {"handler.unbound", "0"},
      {"event", "0"},
      {"calconnect.null", std::to_string(static_cast<int>(E_FAIL))},
      {"bind", "1"},
      {"connect.first", "2"},
      {"connect.second", "3"},
      {"binding", "1"},
      {"binding.fields", "HOSTB|ep|svc-1|0|0|16705"},
      {"binding.absent", "1"},
      {"binding.absent.kept", "1"},
      {"handler.kind3", "0"},
      {"handler.kind5", "0"},
      {"handler.kind6", "1"},
      {"handler.absent", "0"},
      {"stream.one.reply.pointer", "1"},
      {"stream.absent", "0"},
      {"instance.connectex", "4"},
      {"cal.connect", "0"},
      {"cal.handle", "5"},
      {"disconnect.absent", "0"},
      {"disconnect.second", "1"},
      {"disconnectex.first", "1"},
      {"disconnect.again", "1"},
      {"cal.disconnect", "1"},
      {"instance.disconnect", "1"},
      {"close.default", "0"},
      {"connect.closed", "0"},
      {"bind.closed", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(got[label], value) << label;
  // The families' protocol ids and wait flags, as the client service saw them.
  EXPECT_EQ(corvale.Next("connect "), "connect 0 1 first");
  EXPECT_EQ(corvale.Next("connect "), "connect 0 0 second");
  EXPECT_EQ(corvale.Next("connect "), "connect 3 1 third");
  EXPECT_EQ(corvale.Next("connect "), "connect 1 1 fourth");
  EXPECT_FALSE(corvale.Seen("connect ")) << "no connect without a handle pointer or instance";
  // DisconnectEx always asks for the ordinary shut-down.
  EXPECT_EQ(corvale.Next("disconnect 34"), "disconnect 34 1 0");
  EXPECT_EQ(corvale.Next("disconnect 33"), "disconnect 33 1 0");
  EXPECT_EQ(child.Wait(kWait).value_or(-1), 0);
  corvale.Stop();
}

// --- the data path --------------------------------------------------------

std::atomic<int> g_allocations{0};
void* CountingAlloc(uint32_t size) {
  ++g_allocations;
  return std::malloc(size ? size : 1);
}
void CountingFree(void* block) { std::free(block); }

// What the handlers of one connection saw.
struct Events {
  std::mutex lock;
  std::vector<std::string> data;
  std::atomic<int> rundowns{0};
  std::atomic<DWORD> rundown_thread{0};
  // What the rundown handler's calls back into its instance answered.
  std::atomic<int> disconnect_from_rundown{-1};
  std::atomic<int> connect_from_rundown{-1};
  uint16_t instance = 0;
  uint32_t handle = 0;
};

int DataHandler(uint32_t, HandlerRecord* record) {
  auto* events = reinterpret_cast<Events*>(record->Context);
  std::string text;
  if (record->DataHolder && record->DataHolder->Data)
    text.assign(reinterpret_cast<char*>(record->DataHolder->Data), record->DataHolder->Length);
  const uint32_t app1 = record->HeaderHolder && *record->HeaderHolder
                            ? (*record->HeaderHolder)->Application1
                            : 0;
  std::lock_guard<std::mutex> hold(events->lock);
  events->data.push_back(text + "/" + std::to_string(app1));
  return 1;
}

int RundownHandler(uint32_t, HandlerRecord* record) {
  auto* events = reinterpret_cast<Events*>(record->Context);
  const Brandock& b = Library();
  events->rundown_thread = GetCurrentThreadId();
  // Calls back into the instance from its own worker thread.
  events->disconnect_from_rundown = b.RPCCLIENT_InstanceDisconnect(events->instance, events->handle);
  events->connect_from_rundown = static_cast<int>(
      b.RPCCLIENT_InstanceConnect(events->instance, u"from-rundown"));
  ++events->rundowns;
  return 1;
}

class BrandockDataTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(Library().missing, 0);
    ASSERT_NO_FATAL_FAILURE(corvale_.Start());
  }
  void TearDown() override {
    const Brandock& b = Library();
    if (instance_id_) {
      if (handle_) b.RPCCLIENT_InstanceDisconnect(instance_id_, handle_);
      b.RPCCLIENT_CloseInstance(instance_id_);
    }
    corvale_.Stop();
    InstanceTest::TearDown();
  }
  // A new instance (reading the settings now), bound and connected, with
  // the data and rundown handlers.
  void Connect(DWORD sync_timeout_ms = 20000) {
    const Brandock& b = Library();
    SetNumber(kClientKey, u"SyncCallTimeOut", sync_timeout_ms);
    ASSERT_EQ(b.RPCCLIENT_OpenInstance(&instance_id_), S_OK);
    ASSERT_EQ(b.RPCCLIENT_InstanceSetUserBinding(instance_id_, nullptr, u"HOSTB", nullptr, nullptr,
                                                 u"svc"),
              TRUE);
    handle_ = b.RPCCLIENT_InstanceConnect(instance_id_, u"data-test");
    ASSERT_NE(handle_, 0u);
    events_.instance = instance_id_;
    events_.handle = handle_;
    ASSERT_TRUE(b.RPCCLIENT_InstanceSetHandlerProc(instance_id_, handle_, CS_C_DATA, DataHandler,
                                                   &events_));
    ASSERT_TRUE(b.RPCCLIENT_InstanceSetHandlerProc(instance_id_, handle_, CS_C_SERVER_RUNDOWN,
                                                   RundownHandler, &events_));
    b.RPCCLIENT_InstanceSetCustomMemoryMgmtFuncs(instance_id_, CountingAlloc, CountingFree);
  }
  // The fields of the fake's "got" line for the next message.
  std::vector<std::string> NextGot() {
    std::istringstream in(corvale_.Next("got "));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
  }

  FakeCorvale corvale_;
  uint16_t instance_id_ = 0;
  uint32_t handle_ = 0;
  Events events_;
};

TEST_F(BrandockDataTest, StreamsBothWaysPlainAndCompressed) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Brandock& b = Library();
  struct Case {
    const char* name;
    uint32_t compress;
    const char* mode;  // the telegram mode on the channel
  };
  for (const Case& c : {Case{"configured (compressed)", 1, "2"}, Case{"plain", 2, "1"}}) {
    SCOPED_TRACE(c.name);
    // Synchronous, with a caller header that comes back changed.
    CallerHeader header{};
    header.Application0 = 7;
    uint8_t* reply = nullptr;
    uint32_t reply_length = 0;
    const int before = g_allocations.load();
    const std::string body = "hello-" + std::to_string(c.compress);
    ASSERT_EQ(b.RPCCLIENT_InstanceByteStreamToServerEx(
                  instance_id_, handle_, 0, c.compress, &header,
                  reinterpret_cast<const uint8_t*>(body.data()),
                  static_cast<uint32_t>(body.size()), &reply, &reply_length),
              TRUE);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), reply_length), "echo:" + body);
    EXPECT_EQ(header.Application0, 99u) << "the answer's header is written back";
    EXPECT_GT(g_allocations.load(), before) << "the reply comes from the given allocator";
    CountingFree(reply);
    std::vector<std::string> got = NextGot();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1], "4");
    EXPECT_EQ(got[3], c.mode);
    EXPECT_EQ(got[4], "1") << "the header travels";
    // Asynchronous: answered at once, the service gets it.
    const std::string async = "async-" + std::to_string(c.compress);
    ASSERT_EQ(b.RPCCLIENT_InstanceByteStreamToServerEx(
                  instance_id_, handle_, 0, c.compress, nullptr,
                  reinterpret_cast<const uint8_t*>(async.data()),
                  static_cast<uint32_t>(async.size()), nullptr, nullptr),
              TRUE);
    got = NextGot();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1], "6");
    EXPECT_EQ(got[3], c.mode);
    EXPECT_EQ(got[4], "0");
    EXPECT_EQ(got[5], async);
  }
  // The service's own message reaches the data handler with its header.
  corvale_.Say("push from-service");
  EXPECT_EQ(corvale_.Next("pushed "), "pushed 00000000");
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(events_.lock);
        return !events_.data.empty();
      },
      kWait));
  std::lock_guard<std::mutex> hold(events_.lock);
  EXPECT_EQ(events_.data.front(), "from-service/5");
}

TEST_F(BrandockDataTest, SendIdsOfAnInstanceRunFromOne) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Brandock& b = Library();
  for (const char* text : {"a", "b"}) {
    ASSERT_TRUE(b.RPCCLIENT_CALSendToServerASynchron(
        instance_id_, handle_, 1, nullptr, reinterpret_cast<const uint8_t*>(text), 1));
  }
  EXPECT_EQ(NextGot().at(2), "1");
  EXPECT_EQ(NextGot().at(2), "2");
}

// Sends go to the connection on their callers' threads while the worker is
// idle and through the worker otherwise: several threads sending at once,
// asynchronous and synchronous calls mixed, each see their messages arrive
// in the order they sent them, and every synchronous call gets its own
// answer.
TEST_F(BrandockDataTest, EachThreadsSendsArriveInItsOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Brandock& b = Library();
  constexpr int kThreads = 6, kEach = 100;
  std::atomic<int> wrong_answers{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        const std::string body = "T" + std::to_string(t) + "-" + std::to_string(n);
        const auto* data = reinterpret_cast<const uint8_t*>(body.data());
        const auto length = static_cast<uint32_t>(body.size());
        if (n % 5 == 4) {
          uint8_t* reply = nullptr;
          uint32_t reply_length = 0;
          if (!b.RPCCLIENT_InstanceByteStreamToServerEx(instance_id_, handle_, 0, 1, nullptr, data,
                                                       length, &reply, &reply_length)) {
            ++failed;
            continue;
          }
          if (std::string(reinterpret_cast<char*>(reply), reply_length) != "echo:" + body)
            ++wrong_answers;
          CountingFree(reply);
        } else if (!b.RPCCLIENT_InstanceByteStreamToServerEx(instance_id_, handle_, 0, 1, nullptr,
                                                             data, length, nullptr, nullptr)) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong_answers.load(), 0);
  std::map<int, int> last;
  for (int i = 0; i < kThreads * kEach; ++i) {
    const std::vector<std::string> got = NextGot();
    ASSERT_EQ(got.size(), 6u);
    const std::string& body = got[5];
    const size_t dash = body.find('-');
    ASSERT_EQ(body[0], 'T') << body;
    const int t = std::stoi(body.substr(1, dash - 1)), n = std::stoi(body.substr(dash + 1));
    const auto seen = last.find(t);
    if (seen != last.end()) { EXPECT_EQ(n, seen->second + 1) << "thread " << t << " out of order"; }
    last[t] = n;
  }
  EXPECT_EQ(last.size(), static_cast<size_t>(kThreads));
}

TEST(BrandockSendIdTest, SendIdsRunToThe65533rdAndStartAgainAtOne) {
  zyl::test::TempInstance instance;
  auto* facade = new CCommunicationInstance(9);
  uint16_t last = 0;
  for (int i = 0; i < 65533; ++i) last = facade->NextSendId();
  EXPECT_EQ(last, 65533);
  EXPECT_EQ(facade->NextSendId(), 1);
  facade->Release();
}

TEST_F(BrandockDataTest, LateAnswerAfterTheTimeOutTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect(300));
  const Brandock& b = Library();
  // The caller's variables live on the heap and are freed before the late
  // answer arrives: a write into them would be a use after free.
  struct Out {
    uint8_t* reply = reinterpret_cast<uint8_t*>(0x5A5A);
    uint32_t length = 0x1234;
    CallerHeader header{};
  };
  auto* out = new Out;
  out->header.Application0 = 7;
  corvale_.Say("slow 1500");
  ASSERT_EQ(corvale_.Next("slow set "), "slow set 1500");
  const std::string body = "late";
  EXPECT_EQ(b.RPCCLIENT_CALSendToServerSynchron(
                instance_id_, handle_, 1, &out->header,
                reinterpret_cast<const uint8_t*>(body.data()), 4, &out->reply, &out->length),
            FALSE);
  EXPECT_EQ(out->reply, reinterpret_cast<uint8_t*>(0x5A5A));
  EXPECT_EQ(out->length, 0x1234u);
  EXPECT_EQ(out->header.Application0, 7u);
  delete out;
  EXPECT_NE(corvale_.Next("late sent "), "");
  // The connection still serves: the late answer was dropped.
  uint8_t* reply = nullptr;
  uint32_t length = 0;
  corvale_.Say("slow 0");
  ASSERT_EQ(corvale_.Next("slow set "), "slow set 0");
  ASSERT_EQ(b.RPCCLIENT_CALSendToServerSynchron(instance_id_, handle_, 1, nullptr,
                                                reinterpret_cast<const uint8_t*>("x"), 1, &reply,
                                                &length),
            TRUE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), length), "echo:x");
  CountingFree(reply);
}

TEST_F(BrandockDataTest, EndOfTheClientServiceRunsDownAndTheNextConnectStartsANewRun) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Brandock& b = Library();
  corvale_.Kill();
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return events_.rundowns.load() == 1; }, kWait));
  // The handler ran on the instance's worker thread and its calls back did
  // not wait for that thread: the disconnect was taken for later, the
  // connect refused.
  EXPECT_NE(events_.rundown_thread.load(), GetCurrentThreadId());
  EXPECT_EQ(events_.disconnect_from_rundown.load(), 1);
  EXPECT_EQ(events_.connect_from_rundown.load(), 0);
  // The handle is gone.
  EXPECT_FALSE(b.RPCCLIENT_CALSendToServerASynchron(instance_id_, handle_, 1, nullptr,
                                                    reinterpret_cast<const uint8_t*>("x"), 1));
  handle_ = 0;
  corvale_ = FakeCorvale();
  ASSERT_NO_FATAL_FAILURE(corvale_.Start());
  const uint32_t again = b.RPCCLIENT_InstanceConnect(instance_id_, u"after-rundown");
  ASSERT_NE(again, 0u);
  handle_ = again;
  EXPECT_EQ(corvale_.Next("connect "), "connect 0 1 after-rundown");
  ASSERT_TRUE(b.RPCCLIENT_CALSendToServerASynchron(instance_id_, handle_, 1, nullptr,
                                                   reinterpret_cast<const uint8_t*>("y"), 1));
  EXPECT_EQ(NextGot().at(5), "y");
}

TEST_F(BrandockDataTest, AClientServiceThatStopsRightAfterAnsweringTheConnectRunsItDown) {
  // The service releases its exit mutex as it answers the connect, as one
  // that stops does. Nobody else holds the mutex, so its name is gone once
  // released: the connection is run down only if the worker held it before
  // the connect went out, however soon the caller goes on.
  const Brandock& b = Library();
  corvale_.Say("drop-exit-mutex");
  ASSERT_EQ(corvale_.Next("drop set"), "drop set");
  ASSERT_EQ(b.RPCCLIENT_OpenInstance(&instance_id_), S_OK);
  ASSERT_TRUE(b.RPCCLIENT_InstanceSetUserBinding(instance_id_, nullptr, u"HOSTB", nullptr, nullptr,
                                                 u"svc"));
  const uint32_t handle = b.RPCCLIENT_InstanceConnect(instance_id_, u"stopping");
  ASSERT_NE(handle, 0u);
  // Run down, the handle takes no message any more.
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        return !b.RPCCLIENT_CALSendToServerASynchron(instance_id_, handle, 1, nullptr,
                                                     reinterpret_cast<const uint8_t*>("x"), 1);
      },
      kWait));
}

TEST_F(BrandockDataTest, RefusedConnectAnswersZeroAndTheNextOneWorks) {
  const Brandock& b = Library();
  ASSERT_EQ(b.RPCCLIENT_OpenInstance(&instance_id_), S_OK);
  ASSERT_TRUE(b.RPCCLIENT_InstanceSetUserBinding(instance_id_, nullptr, u"HOSTB", nullptr, nullptr,
                                                 u"svc"));
  corvale_.Say("refuse");
  EXPECT_EQ(b.RPCCLIENT_InstanceConnect(instance_id_, u"refused"), 0u);
  handle_ = b.RPCCLIENT_InstanceConnect(instance_id_, u"accepted");
  EXPECT_NE(handle_, 0u);
}

}  // namespace
