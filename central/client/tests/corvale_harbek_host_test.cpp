// The central client's core against the real Harbek program between two
// computers (network namespaces) over the TCP provider: Harbek and an
// installed application on one host, the one-PAL client, server proxy and
// client proxy with an application's local channel on the other. The
// client connects, calls the application synchronously and gets a call of
// the application; killing Harbek runs the client down, and the client's
// reconnect timer (fired by the test) restores the link once Harbek is back.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "central/client/client_proxy.h"
#include "central/client/corvale_pal_wrapper.h"
#include "central/client/server_proxy.h"
#include "central/client/tests/corvale_link_doubles.h"
#include "central/server/tests/harbek_host_support.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace corvale_test;
using zyl::test::ChildHear;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;

constexpr const char* kPort = "47312";
constexpr auto kHostWait = 30s;

void SetClientProtocol() {
  const std::u16string key = std::u16string(kPalRegistryBase) + u"\\Protocols\\1";
  const std::u16string dll = u"Grendam_x64.dll";
  const std::u16string name = u"TCP";
  const DWORD one = 1;
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ClientDLL64", REG_SZ, dll.c_str(),
                  static_cast<DWORD>((dll.size() + 1) * 2));
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Name", REG_SZ, name.c_str(),
                  static_cast<DWORD>((name.size() + 1) * 2));
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ReconnectAllowed", REG_DWORD, &one, 4);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ConnectionRundownAllowed", REG_DWORD, &one,
                  4);
}

// The client computer: one one-PAL client to Harbek's address; per
// "connect" a server proxy and a client proxy with their application's
// channel halves. Commands:
//   connect <server id> <connect id>  -> "connected" | "connect failed"
//   call <send id> <text>             -> "answer <status> <send id> <data>"
//   await-message                     -> "message <kind> <send id> <data>"
//   await-rundown                     -> "rundown" | "no rundown"
//   reconnect                         -> "reconnected" | "no reconnect"
class ClientComputer {
 public:
  explicit ClientComputer(const std::string& server) {
    CorvaleSetHost(&host_);
    const std::u16string address = zyl::platform::Utf8ToUtf16Lossy(server);
    const std::u16string port = zyl::platform::Utf8ToUtf16Lossy(kPort);
    pal_ = host_.Add(1, &clock_, address.c_str(), port.c_str());
  }
  ~ClientComputer() {
    for (auto& c : clients_) {
      BOOL released = FALSE;
      c.server->ClientDisconnect(c.client_id, c.client->GetConnectID(), TRUE, FALSE, TRUE,
                                 &released);
      c.client->Release();
      c.notify->Release();
      c.server->Release();
    }
    clients_.clear();
    host_.RundownAll();
    CorvaleSetHost(nullptr);
  }

  std::string Connect(uint16_t server_id, uint16_t connect_id) {
    auto* server = new CServerProxy(server_id, &host_, harbek_test::kHostService, 1);
    server->AddRef();
    auto* notify = new TestNotify(harbek_test::kHostService);
    auto* client = new CClientProxy(server, notify, connect_id);
    client->AddRef();
    uint16_t client_id = 0xFFFF;
    BOOL released = FALSE;
    auto app = std::make_unique<TestApp>();
    const HRESULT added = server->AddClientProxy(client, &client_id, &released);
    if (added == S_OK) app->Open(server_id, client_id, connect_id);
    clients_.push_back(Client{server, client, notify, client_id, std::move(app)});
    if (added != S_OK) return "add " + std::to_string(added);
    if (client->Connect(u"remote-station", 1) != S_OK) return "connect failed";
    return notify->WaitFor("connected") && client->IsConnected() ? "connected" : "connect failed";
  }
  std::string Call(uint16_t send_id, const std::string& text) {
    TestApp& app = *clients_.back().app;
    if (app.Call(send_id, text) != S_OK) return "call failed";
    TestApp::Message answer;
    if (!app.WaitMessage(&answer)) return "no answer";
    return "answer " + std::to_string(static_cast<HRESULT>(answer.header.StatusWord)) + " " +
           std::to_string(answer.header.HighWord) + " " + answer.data;
  }
  std::string AwaitMessage() {
    TestApp::Message message;
    if (!clients_.back().app->WaitMessage(&message)) return "no message";
    return "message " + std::to_string(message.header.KindWord & 0xFFFFu) + " " +
           std::to_string(message.header.HighWord) + " " + message.data;
  }
  std::string AwaitRundown() {
    return clients_.back().notify->WaitFor("rundown") ? "rundown" : "no rundown";
  }
  // Fires the 4 s reconnect timer until the link is back.
  std::string Reconnect() {
    const auto until = std::chrono::steady_clock::now() + kHostWait;
    while (std::chrono::steady_clock::now() < until) {
      if (!clock_.Fire(COnePALClient::kReconnectPeriod)) break;
      if (zyl::test::WaitUntil([&] { return pal_->IsServerConnected(); }, 2s))
        return "reconnected";
    }
    return "no reconnect";
  }

 private:
  struct Client {
    CServerProxy* server;
    CClientProxy* client;
    TestNotify* notify;
    uint16_t client_id;
    std::unique_ptr<TestApp> app;
  };
  TestClock clock_;
  TestHost host_;
  COnePALClient* pal_ = nullptr;
  std::vector<Client> clients_;
};

ZYL_CHILD(corvale_harbek_client) {
  if (args.empty()) return 2;
  SetClientProtocol();
  ClientComputer computer(args[0]);
  while (auto line = ChildHear(120s)) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "connect") {
      int server_id = 0, connect_id = 0;
      in >> server_id >> connect_id;
      ChildSay(computer.Connect(static_cast<uint16_t>(server_id), static_cast<uint16_t>(connect_id)));
    } else if (cmd == "call") {
      int send_id = 0;
      std::string text;
      in >> send_id >> text;
      ChildSay(computer.Call(static_cast<uint16_t>(send_id), text));
    } else if (cmd == "await-message") {
      ChildSay(computer.AwaitMessage());
    } else if (cmd == "await-rundown") {
      ChildSay(computer.AwaitRundown());
    } else if (cmd == "reconnect") {
      ChildSay(computer.Reconnect());
    }
  }
  return 0;
}

class CorvaleHarbekHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = zyl::test::TestNetwork::Unavailable()) { GTEST_SKIP() << *why; }
    ASSERT_EQ(hosts_.Start(kPort), "");
    ASSERT_EQ(hosts_.StartApp(), "");
    client_ = hosts_.net->StartChild(1, "corvale_harbek_client",
                                     {zyl::test::TestNetwork::Address(0)});
  }
  void TearDown() override {
    if (client_.valid()) {
      client_.CloseInput();
      EXPECT_EQ(client_.Wait(kHostWait), 0);
    }
    hosts_.Stop();
  }
  std::string Ask(const std::string& command) {
    if (!client_.WriteLine(command)) return "";
    return client_.ReadLine(2 * kHostWait).value_or("");
  }

  harbek_test::HarbekHosts hosts_;
  ChildProcess client_;
};

TEST_F(CorvaleHarbekHostTest, ConnectsAndCallsBothWays) {
  ASSERT_EQ(Ask("connect 5 7"), "connected");
  // Client to server: the installed application echoes the call.
  EXPECT_EQ(Ask("call 17 hello"), "answer 0 17 echo:hello");
  EXPECT_EQ(Ask("call 18 again"), "answer 0 18 echo:again");
  // Server to client: the application's message reaches the client's
  // application through its local channel.
  EXPECT_EQ(hosts_.AskApp("send 5 33 ping"), "sent 0");
  EXPECT_EQ(Ask("await-message"), "message 5 33 ping");
}

TEST_F(CorvaleHarbekHostTest, KillingHarbekRunsTheClientDownAndItReconnectsWhenHarbekIsBack) {
  ASSERT_EQ(Ask("connect 5 7"), "connected");
  ASSERT_EQ(Ask("call 1 before"), "answer 0 1 echo:before");
  ::kill(hosts_.harbek.pid(), SIGKILL);
  hosts_.harbek.Wait(kHostWait);
  EXPECT_EQ(Ask("await-rundown"), "rundown");

  // Harbek and its application come back; the reconnect timer restores the
  // link and a new connect and call go through.
  hosts_.app.CloseInput();
  if (!hosts_.app.Wait(kHostWait)) hosts_.app.Kill();
  ASSERT_EQ(hosts_.StartHarbek(), "");
  ASSERT_EQ(hosts_.StartApp(), "");
  ASSERT_EQ(Ask("reconnect"), "reconnected");
  ASSERT_EQ(Ask("connect 6 8"), "connected");
  EXPECT_EQ(Ask("call 2 after"), "answer 0 2 echo:after");
}

}  // namespace
