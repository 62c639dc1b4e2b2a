// The two wrappers through the RPC libraries and the central communication
// on one computer: the server wrapper in a child process, the client wrapper
// here, Corvale and Harbek as programs of the machine instance. Messages
// both ways with their kinds; when the server goes, the client reports the
// lost connection and its connect thread connects again once a server is
// back.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/brandock/tests/rpc_lib_road_support.h"
#include "central/access/tests/cal_road_support.h"
#include "platform/apartment/com_apartment.h"
#include "platform/registry/registry_api.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "redundancy/rpc/tests/received_messages.h"
#include "redundancy/rpc/rpc_server_dll.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
constexpr auto kWait = 30s;

// --- The server, in a child process ----------------------------------------

CRPCServerDLL* g_server = nullptr;

// Answers each message with the same bytes under kind + 100.
BOOL Echo(DWORD client, const RPCDataRecord* record, void*) {
  if (!record->data) return TRUE;
  RPCDataRecord answer{record->kind + 100, record->length, record->data};
  return g_server->SendData(&answer, client, 1);
}

}  // namespace

// Says "ready" once its service is installed and ends when its input closes.
ZYL_CHILD(redundancy_rpc_server) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  CRPCServerDLL server(1, 0, nullptr);
  g_server = &server;
  server.SetCallback(&Echo, nullptr);
  if (!server.Connect()) return 3;
  zyl::test::ChildSay("ready");
  while (zyl::test::ChildHear(120s)) {
  }
  server.Disconnect();
  return 0;
}

namespace {

class RedundancyRpcRoadTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\PROTOCOLS",
                              u"ncacn_ip_tcp", REG_DWORD, &one, sizeof(one)),
              ERROR_SUCCESS);
    ASSERT_EQ(programs_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM), "");
  }
  void TearDown() override {
    client_.reset();
    StopServer();
    EXPECT_TRUE(programs_.Stop());
    CoUninitialize();
    InstanceTest::TearDown();
  }
  void StartServer() {
    server_ = ChildProcess::Start("redundancy_rpc_server");
    ASSERT_TRUE(server_.WaitForLine("ready", kWait));
  }
  void StopServer() {
    if (!server_.valid()) return;
    server_.CloseInput();
    EXPECT_EQ(server_.Wait(kWait).value_or(-1), 0);
    server_ = ChildProcess();
  }
  bool Send(DWORD kind, const std::string& text) {
    RPCDataRecord record{kind, static_cast<DWORD>(text.size()),
                         reinterpret_cast<const BYTE*>(text.data())};
    return client_->SendData(&record, client_->connection_id(), 1);
  }

  rpc_lib_road::RoadPrograms programs_;
  ChildProcess server_;
  ReceivedMessages received_;
  std::unique_ptr<CRPCClientDLL> client_;
};

TEST_F(RedundancyRpcRoadTest, AStoppedServerIsReportedAndTheClientConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  client_ = std::make_unique<CRPCClientDLL>(nullptr, 1, u"127.0.0.1", 0, nullptr);
  client_->SetCallback(&ReceivedMessages::Collect, &received_);
  ASSERT_TRUE(client_->Connect());
  ASSERT_TRUE(Send(1, "32768>p?HOSTA"));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return received_.Has("101:32768>p?HOSTA"); }, kWait));
  ASSERT_TRUE(Send(3, std::string("\x00\x00\x03\x07", 4)));
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return received_.Has("103:" + std::string("\x00\x00\x03\x07", 4)); }, kWait));

  StopServer();
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return received_.Has("event 2") || received_.Has("event 4"); }, kWait));
  EXPECT_FALSE(client_->IsConnected());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The connect thread tries every 5 s and reports its new connection.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return client_->IsConnected(); }, kWait));
  EXPECT_TRUE(received_.Has("event 1"));
  ASSERT_TRUE(Send(1, "again"));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return received_.Has("101:again"); }, kWait));
}

}  // namespace
