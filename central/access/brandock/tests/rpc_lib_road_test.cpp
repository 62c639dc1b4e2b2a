// The RPC libraries through the central communication on one computer: a
// server process installs a service at Harbek through the RPC server
// library, the test process connects to it through Corvale with the RPC
// client library (both libraries loaded by name), with Corvale and Harbek
// running as programs of the machine instance and the shared-memory
// provider carrying the connection. Byte streams both ways, synchronous and
// asynchronous, plain and compressed; a message to all clients; the end of
// Corvale runs the connection down and the next connect starts a new run.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/brandock/brandock_exports.h"
#include "central/access/tests/cal_road_support.h"
#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using namespace rpc_lib_road;

constexpr auto kWait = 30s;

#define BIND(module, name) reinterpret_cast<decltype(&::name)>(GetProcAddress(module, #name))

// --- The client, in the test process ------------------------------------------

struct Brandock {
  HMODULE module = LoadLibraryW(u"Brandock_x64.dll");
  decltype(&::RPCCLIENT_SetUserBinding) bind = BIND(module, RPCCLIENT_SetUserBinding);
  decltype(&::RPCCLIENT_Connect) connect = BIND(module, RPCCLIENT_Connect);
  decltype(&::RPCCLIENT_Disconnect) disconnect = BIND(module, RPCCLIENT_Disconnect);
  decltype(&::RPCCLIENT_SetHandlerProc) handler = BIND(module, RPCCLIENT_SetHandlerProc);
  decltype(&::RPCCLIENT_SetCustomMemoryMgmtFuncs) memory =
      BIND(module, RPCCLIENT_SetCustomMemoryMgmtFuncs);
  decltype(&::RPCCLIENT_ByteStreamToServerEx) stream = BIND(module, RPCCLIENT_ByteStreamToServerEx);
  bool Bound() const {
    return module && bind && connect && disconnect && handler && memory && stream;
  }
};

struct ClientEvents {
  std::mutex lock;
  std::vector<std::string> data;  // "<body>/<Application1>"
  std::atomic<int> requests{0};
  std::atomic<int> rundowns{0};
  size_t DataCount() {
    std::lock_guard<std::mutex> hold(lock);
    return data.size();
  }
} g_events;

int ClientHandler(uint32_t, HandlerRecord* record) {
  if (record->Kind == CS_C_SERVER_RUNDOWN) ++g_events.rundowns;
  if (record->Kind != CS_C_DATA) return 1;
  const std::string body = Body(record);
  if (record->ResultHolder) {  // the server waits for an answer
    ++g_events.requests;
    Answer(record, Reversed(body));
    return 1;
  }
  const uint32_t app1 = record->HeaderHolder && *record->HeaderHolder
                            ? (*record->HeaderHolder)->Application1
                            : 0;
  std::lock_guard<std::mutex> hold(g_events.lock);
  g_events.data.push_back(body + "/" + std::to_string(app1));
  return 1;
}

class RpcLibRoadTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    ASSERT_EQ(programs_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM), "");
    server_ = ChildProcess::Start("rpc_lib_server");
    ASSERT_TRUE(server_.WaitForLine("ready", kWait));
    ASSERT_TRUE(client_.Bound());
  }
  void TearDown() override {
    if (handle_) client_.disconnect(handle_);
    if (server_.valid()) {
      server_.CloseInput();
      EXPECT_EQ(server_.Wait(kWait).value_or(-1), 0);
    }
    EXPECT_TRUE(programs_.Stop());
    CoUninitialize();
    InstanceTest::TearDown();
  }
  void Connect() {
    ASSERT_EQ(client_.bind(nullptr, u"127.0.0.1", nullptr, u"road", kService), TRUE);
    handle_ = client_.connect(u"rpc-lib-client");
    ASSERT_NE(handle_, 0u);
    for (uint16_t kind : {CS_CONNECT, CS_DISCONNECT, CS_C_SERVER_RUNDOWN, CS_C_DATA})
      ASSERT_EQ(client_.handler(handle_, kind, ClientHandler, nullptr), TRUE);
    client_.memory(Allocate, Free);
  }
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(server_.WriteLine(command));
    return server_.ReadLine(kWait).value_or("<no answer>");
  }

  Brandock client_;
  uint32_t handle_ = 0;
  RoadPrograms programs_;
  ChildProcess server_;
};

TEST_F(RpcLibRoadTest, ByteStreamsBothWaysThroughCorvaleAndHarbek) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint32_t seed = 1;
  for (uint32_t compress : {1u, 2u}) {
    for (size_t size : {1, 16385, 70000}) {
      SCOPED_TRACE("size " + std::to_string(size) + " compress " + std::to_string(compress));
      const std::string body = Payload(size, seed++);
      uint8_t* reply = nullptr;
      uint32_t reply_length = 0;
      CallerHeader header{};
      ASSERT_EQ(client_.stream(handle_, 0, compress, &header,
                               reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<uint32_t>(body.size()), &reply, &reply_length),
                TRUE);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), reply_length), Reversed(body));
      Free(reply);
      // Asynchronous: the server sees the body.
      const std::string async = "async-" + std::to_string(compress) + "-" + std::to_string(size);
      ASSERT_EQ(client_.stream(handle_, 0, compress, nullptr,
                               reinterpret_cast<const uint8_t*>(async.data()),
                               static_cast<uint32_t>(async.size()), nullptr, nullptr),
                TRUE);
      std::string seen;
      EXPECT_TRUE(zyl::test::WaitUntil(
          [&] { return (seen = Ask("async")).find(" " + async) != std::string::npos; }, kWait))
          << seen;
    }
  }
  // Server to client: messages without and with an awaited answer.
  EXPECT_EQ(Ask("push 1 packed"), "pushed 1");
  EXPECT_EQ(Ask("push 2 plain"), "pushed 1");
  EXPECT_EQ(Ask("all everyone"), "all 1");
  ASSERT_TRUE(zyl::test::WaitUntil([] { return g_events.DataCount() >= 3; }, kWait));
  {
    std::lock_guard<std::mutex> hold(g_events.lock);
    EXPECT_EQ(g_events.data[0], "packed/5");
    EXPECT_EQ(g_events.data[1], "plain/5");
    EXPECT_EQ(g_events.data[2], "everyone/0");
  }
  EXPECT_EQ(Ask("request 40000 9"), "answered 1 1");
  EXPECT_EQ(g_events.requests.load(), 1);
  EXPECT_EQ(client_.disconnect(handle_), TRUE);
  handle_ = 0;
  // No client left: a message to all of them reaches nobody and says so.
  std::string all;
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return (all = Ask("all nobody")) == "all 0"; }, kWait))
      << all;
}

TEST_F(RpcLibRoadTest, EndOfCorvaleRunsDownAndTheNextConnectStartsANewRun) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const int before = g_events.rundowns.load();
  programs_.corvale.Kill(SIGKILL);
  ASSERT_TRUE(programs_.corvale.Wait(kWait).has_value());
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return g_events.rundowns.load() == before + 1; }, kWait));
  EXPECT_EQ(client_.stream(handle_, 0, 1, nullptr, reinterpret_cast<const uint8_t*>("x"), 1,
                           nullptr, nullptr),
            FALSE);
  handle_ = 0;
  // The next connect starts Corvale again through its class registration.
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint8_t* reply = nullptr;
  uint32_t reply_length = 0;
  ASSERT_EQ(client_.stream(handle_, 0, 1, nullptr, reinterpret_cast<const uint8_t*>("abc"), 3,
                           &reply, &reply_length),
            TRUE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), reply_length), "cba");
  Free(reply);
}

}  // namespace
