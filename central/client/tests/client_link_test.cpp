// The central communication client's physical connection, server proxy and
// client proxy inside one test process, over a loopback transport provider
// built by the test: what the provider sees, the connect answer, a
// synchronous call between an application's local channel and the server
// side, rundown and reconnect (with a clock the test drives), idle close,
// E_HANDLE, stale callbacks, shared links and disconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "central/access/channel/handler_pool.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/client/client_proxy.h"
#include "central/client/corvale_clock.h"
#include "central/client/corvale_counters.h"
#include "central/client/corvale_host.h"
#include "central/client/corvale_notify_sink.h"
#include "central/client/corvale_pal_wrapper.h"
#include "central/client/one_pal_client.h"
#include "central/client/qve_client_messages.h"
#include "central/client/server_proxy.h"
#include "central/client/tests/corvale_link_doubles.h"
#include "central/client/tests/loopback_pal.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace corvale_test;

// The server computer's side: answers connects and echoes calls reversed.
class TestPeer {
 public:
  static void OnBlock(void* context, ULONG64 connection, const uint8_t* block, uint32_t length) {
    static_cast<TestPeer*>(context)->Handle(connection, block, length);
  }
  bool WaitKind(uint16_t kind, size_t count) {
    return WaitCv(m_, cv_, [&] { return CountKind(kind) >= count; });
  }
  std::vector<uint8_t> Block(uint16_t kind, size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& b : blocks_)
      if (Kind(b) == kind && index-- == 0) return b;
    return {};
  }
  size_t Blocks(uint16_t kind) {
    std::lock_guard<std::mutex> lock(m_);
    return CountKind(kind);
  }
  void Refuse() { refuse_ = true; }
  // Blocks of `kind` wait in the provider's send until Release (at most
  // 10 s), as a slow connection does; Held tells that one waits.
  void Hold(uint16_t kind) { held_kind_ = kind; }
  bool Held() {
    return WaitCv(m_, cv_, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_);
    held_kind_ = 0;
    cv_.notify_all();
  }
  void Silence() { silent_ = true; }
  uint32_t last_harbek_id() const { return next_harbek_ - 1; }

 private:
  static uint16_t Kind(const std::vector<uint8_t>& b) {
    if (b.size() < 32) return 0;
    uint16_t k;
    std::memcpy(&k, b.data() + 26, 2);
    return k;
  }
  size_t CountKind(uint16_t kind) {
    return static_cast<size_t>(std::count_if(blocks_.begin(), blocks_.end(),
                                             [&](const auto& b) { return Kind(b) == kind; }));
  }
  void Handle(ULONG64 connection, const uint8_t* block, uint32_t length) {
    // Recorded before the answer goes out: a test that saw the answer finds
    // the block.
    {
      std::lock_guard<std::mutex> lock(m_);
      blocks_.emplace_back(block, block + length);
      cv_.notify_all();
    }
    QvETelegramHeader h{};
    if (length >= 32) std::memcpy(&h, block, 32);
    if (h.MsgID != 0 && h.MsgID == held_kind_.load()) {
      std::unique_lock<std::mutex> lock(m_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return held_kind_.load() == 0; });
      holding_ = false;
    }
    if (h.MsgID == QVE_RPC_CLIENTCONNECT && !silent_) {
      QvETelegramHeader* answer = QvEBuildConnectAnswer(
          h.SenderID, refuse_ ? QVE_NO_ID : next_harbek_++, 0, h.SendID, h.ConnectID);
      Loopback_Deliver(connection, reinterpret_cast<uint8_t*>(answer), QVE_CONNECT_ANSWER_SIZE);
      QvETransportFree(answer);
    } else if (h.MsgID == QVE_RPC_CLIENTSYNCHRON) {
      std::vector<uint8_t> reply(block, block + length);
      QvETelegramHeader r = h;
      r.SendToID = h.SenderID;
      r.SenderID = h.SendToID;
      std::memcpy(reply.data(), &r, 32);
      std::reverse(reply.begin() + 32, reply.end());
      Loopback_Deliver(connection, reply.data(), length);
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> blocks_;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> silent_{false};
  std::atomic<uint16_t> held_kind_{0};
  bool holding_ = false;
  std::atomic<uint32_t> next_harbek_{0x00AB0001};
};

void SetProtocol(uint16_t id, const WCHAR* name, DWORD reconnect, DWORD rundown) {
  const std::u16string key = std::u16string(kPalRegistryBase) + u"\\Protocols\\" +
                             std::u16string(1, static_cast<char16_t>(u'0' + id));
  const std::string path = LOOPBACK_PAL_PATH;
  const std::u16string dll(path.begin(), path.end());
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ClientDLL64", REG_SZ, dll.c_str(),
                            static_cast<DWORD>((dll.size() + 1) * 2)),
            ERROR_SUCCESS);
  std::u16string n = name;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"Name", REG_SZ, n.c_str(),
                            static_cast<DWORD>((n.size() + 1) * 2)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ReconnectAllowed", REG_DWORD,
                            &reconnect, 4),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ConnectionRundownAllowed", REG_DWORD,
                            &rundown, 4),
            ERROR_SUCCESS);
}

class CorvaleLinkTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    Loopback_Reset();
    Loopback_SetPeer(&TestPeer::OnBlock, &peer_);
    SetProtocol(kProtocol, u"LOOP", 1, 1);
    CorvaleSetHost(&host_);
  }
  void TearDown() override {
    // What the singleton does at its end: every client still mapped leaves.
    for (auto& c : clients_) {
      BOOL released = FALSE;
      for (CServerProxy* s : servers_)
        if (s->ServerID() == c.client->GetCorvaleID() >> 16)
          s->ClientDisconnect(c.client_id, c.client->GetConnectID(), TRUE, FALSE, TRUE, &released);
    }
    for (auto& c : clients_) {
      c.client->Release();
      c.notify->Release();
    }
    clients_.clear();
    for (CServerProxy* s : servers_) s->Release();
    servers_.clear();
    host_.RundownAll();
    Loopback_Drain(10000);
    // Threads that are still finishing hold their objects; every proxy goes
    // away once they have ended.
    EXPECT_TRUE(zyl::test::WaitUntil(
        [] {
          return Corvale_Counters().client_proxies == 0 && Corvale_Counters().server_proxies == 0;
        },
        zyl::test::kDefaultWait));
    CorvaleSetHost(nullptr);
    Loopback_SetPeer(nullptr, nullptr);
    InstanceTest::TearDown();
  }

  CServerProxy* NewServer(uint16_t server_id, uint16_t pal_id) {
    auto* s = new CServerProxy(server_id, &host_, kGuid.c_str(), pal_id);
    s->AddRef();
    servers_.push_back(s);
    return s;
  }
  struct Client {
    CClientProxy* client;
    TestNotify* notify;
    uint16_t client_id;
  };
  // A client proxy mapped into the server proxy, with its application's
  // channel halves opened.
  Client NewClient(CServerProxy* server, uint16_t connect_id, TestApp* app) {
    auto* notify = new TestNotify;
    auto* client = new CClientProxy(server, notify, connect_id);
    client->AddRef();
    uint16_t client_id = 0xFFFF;
    BOOL released = FALSE;
    EXPECT_EQ(server->AddClientProxy(client, &client_id, &released), S_OK);
    if (app) app->Open(server->ServerID(), client_id, connect_id);
    clients_.push_back(Client{client, notify, client_id});
    return clients_.back();
  }

  // A client proxy as above whose connect has been started.
  Client ConnectedClient(CServerProxy* server, uint16_t connect_id, TestApp* app) {
    Client c = NewClient(server, connect_id, app);
    EXPECT_EQ(c.client->Connect(u"app", 1), S_OK);
    return c;
  }

  // The answers to calls 1..count, in that order, each the peer's reversal
  // of text(id).
  template <typename Text>
  static void ExpectAnswersInOrder(TestApp& app, uint16_t count, Text text) {
    for (uint16_t id = 1; id <= count; ++id) {
      TestApp::Message answer;
      ASSERT_TRUE(app.WaitMessage(&answer)) << id;
      EXPECT_EQ(answer.header.HighWord, id);
      std::string expected = text(id);
      std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(answer.data, expected);
    }
  }

  TestClock clock_;
  TestHost host_;
  TestPeer peer_;
  std::vector<Client> clients_;
  std::vector<CServerProxy*> servers_;
};

TEST_F(CorvaleLinkTest, ConnectMessageAndAnswerAndSynchronousCall) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app;
  Client c = NewClient(server, 7, &app);
  EXPECT_EQ(c.client_id, 1);
  ASSERT_TRUE(c.notify->WaitFor("ids"));

  ASSERT_EQ(c.client->Connect(u"my application", 1), S_OK);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  EXPECT_TRUE(c.client->IsConnected());
  EXPECT_EQ(c.client->GetHarbekID(), peer_.last_harbek_id());

  // The connect message as the provider got it, read by the server side.
  const LoopbackStats stats = Loopback_GetStats();
  EXPECT_EQ(stats.connects, 1u);
  EXPECT_EQ(std::u16string(stats.last_server), u"server1");
  EXPECT_EQ(std::u16string(stats.last_endpoint), u"4711");
  const std::vector<uint8_t> connect = peer_.Block(QVE_RPC_CLIENTCONNECT, 0);
  ASSERT_EQ(connect.size(), QVE_CONNECT_REQUEST_SIZE);
  QvETelegramHeader h;
  std::memcpy(&h, connect.data(), 32);
  EXPECT_EQ(h.SendToID, QVE_NO_ID);
  EXPECT_EQ(h.SenderID, QvECorvaleID(5, 1));
  EXPECT_EQ(h.ConnectID, 7);
  uint32_t corvale_id = 0;
  WCHAR name[QVE_CONNECT_NAME_UNITS];
  WCHAR uuid[QVE_CONNECT_UUID_UNITS];
  ASSERT_EQ(
      QvEReadConnectRequest(connect.data() + 32, QVE_CONNECT_REQUEST_DATA, &corvale_id, name, uuid),
      S_OK);
  EXPECT_EQ(corvale_id, QvECorvaleID(5, 1));
  EXPECT_EQ(std::u16string(name), u"my application");
  EXPECT_EQ(std::u16string(uuid), kGuid);
  EXPECT_TRUE(pal->IsServerConnected());

  // A synchronous call of the application and the server's answer.
  ASSERT_EQ(app.Call(0x42, "hello"), S_OK);
  TestApp::Message answer;
  ASSERT_TRUE(app.WaitMessage(&answer));
  EXPECT_EQ(answer.data, "olleh");
  EXPECT_EQ(answer.header.AddressWord, QvECorvaleID(5, 1));
  EXPECT_EQ(answer.header.HighWord, 0x42);
  EXPECT_EQ(answer.header.LowWord, 1);
  EXPECT_EQ(answer.header.KindWord, (7u << 16) | QVE_RPC_CLIENTSYNCHRON);
  const std::vector<uint8_t> call = peer_.Block(QVE_RPC_CLIENTSYNCHRON, 0);
  ASSERT_EQ(call.size(), 32u + 5u);
  std::memcpy(&h, call.data(), 32);
  EXPECT_EQ(h.SendToID, peer_.last_harbek_id());
  EXPECT_EQ(h.SenderID, QvECorvaleID(5, 1));
  EXPECT_EQ(h.SendID, 0x42u);
  EXPECT_EQ(h.ConnectID, 7);
  EXPECT_EQ(h.AuxWord, 1);
  EXPECT_EQ(h.Flags, 0x0010);
}

TEST_F(CorvaleLinkTest, RefusedConnectEndsWithConnectFailed) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  peer_.Refuse();
  Client c = NewClient(server, 7, nullptr);
  ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  ASSERT_TRUE(c.notify->WaitFor("connect failed"));
  EXPECT_FALSE(c.client->IsConnected());
  EXPECT_TRUE(host_.WaitDiag(kDiagLogConnectFailed));
  EXPECT_TRUE(host_.WaitServerRemoved(5));
}

TEST_F(CorvaleLinkTest, NoConnectAnswerTimesOut) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  peer_.Silence();
  Client c = NewClient(server, 7, nullptr);
  c.client->SetConnectTimeout(200);
  ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  ASSERT_TRUE(c.notify->WaitFor("connect failed"));
  EXPECT_EQ(peer_.Blocks(QVE_RPC_CLIENTCONNECT), 1u);
  EXPECT_TRUE(host_.WaitServerRemoved(5));
}

// A proxy stopped while its connect waits for the answer fails the connect:
// the application hears it and the proxy leaves its server proxy.
TEST_F(CorvaleLinkTest, StopWhileTheConnectWaitsForItsAnswerFailsTheConnect) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  peer_.Silence();
  Client c = NewClient(server, 7, nullptr);
  ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_CLIENTCONNECT, 1));
  c.client->StopCommunicationToServer();
  EXPECT_TRUE(c.notify->WaitFor("connect failed"));
  EXPECT_TRUE(host_.WaitServerRemoved(5));
  EXPECT_FALSE(c.client->IsConnected());
}

// More applications connect at once than the handler pool has workers. A
// connect that waits for its answer holds no worker, so the delivery of the
// answers (a role of the same pool) is not held back behind the waits, which
// would end only at the 120 s connect time-out.
TEST_F(CorvaleLinkTest, MoreConnectsAtOnceThanHandlerWorkersAllComplete) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  constexpr int kConnects = 80;
  static_assert(kConnects > static_cast<int>(kHandlerMaxWorkers));
  std::vector<Client> clients;
  for (int i = 0; i < kConnects; ++i)
    clients.push_back(NewClient(server, static_cast<uint16_t>(7 + i), nullptr));
  const auto start = std::chrono::steady_clock::now();
  for (const Client& c : clients) ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  const auto all_connected = [&] {
    return std::all_of(clients.begin(), clients.end(),
                       [](const Client& c) { return c.notify->Count("connected") == 1; });
  };
  ASSERT_TRUE(zyl::test::WaitUntil(all_connected, 30s));
  std::printf("%d connects at once: %lld ms\n", kConnects,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_EQ(peer_.Blocks(QVE_RPC_CLIENTCONNECT), static_cast<size_t>(kConnects));
  for (const Client& c : clients) {
    EXPECT_TRUE(c.client->IsConnected());
    EXPECT_EQ(c.notify->Count("connect failed"), 0);
  }
}

TEST_F(CorvaleLinkTest, SecondInstallOfTheSameServerIdFails) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* first = NewServer(5, 1);
  CServerProxy* twin = NewServer(5, 1);
  EXPECT_EQ(pal->Connect(first, 1, 1), S_OK);
  EXPECT_EQ(pal->Connect(twin, 1, 1), E_FAIL);
  EXPECT_EQ(pal->ServerProxyCount(), 1);
  EXPECT_EQ(Loopback_GetStats().connects, 1u);
}

TEST_F(CorvaleLinkTest, DisconnectDoesNotWaitForAConnectInProgress) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* connecting = NewServer(5, 1);
  CServerProxy* leaving = NewServer(6, 1);
  Loopback_HoldConnects(true);
  std::atomic<HRESULT> result{E_PENDING};
  std::thread caller([&] { result = pal->Connect(connecting, 1, 1); });
  const bool waiting =
      zyl::test::WaitUntil([] { return Loopback_ConnectWaiting(); }, zyl::test::kDefaultWait);
  // While the provider connects, a disconnect and the statistics line go
  // through.
  std::atomic<bool> done{false};
  std::thread other([&] {
    pal->Disconnect(leaving, FALSE);
    std::u16string text;
    pal->GetDiagnosisText(&text);
    done = true;
  });
  const bool passed = zyl::test::WaitUntil([&] { return done.load(); }, zyl::test::kDefaultWait);
  const bool still_connecting = Loopback_ConnectWaiting();
  Loopback_HoldConnects(false);
  other.join();
  caller.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(passed);
  EXPECT_TRUE(still_connecting);
  EXPECT_EQ(result.load(), S_OK);
  EXPECT_TRUE(pal->IsServerConnected());
}

TEST_F(CorvaleLinkTest, AThreadLeftRunningFinishesOnLiveObjects) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client c = NewClient(server, 7, nullptr);
  c.client->SetStopTimeout(100);
  c.notify->HoldInOnConnect(true);
  ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  // The delivery thread hangs in the application; the disconnect gives up
  // waiting for it and every outside reference goes.
  BOOL released = FALSE;
  EXPECT_EQ(server->ClientDisconnect(c.client_id, 7, TRUE, FALSE, TRUE, &released), S_OK);
  EXPECT_TRUE(released);
  c.client->Release();
  clients_.clear();
  EXPECT_EQ(Corvale_Counters().client_proxies.load(), 1);
  // The application returns: the thread ends and the proxy goes with it.
  c.notify->HoldInOnConnect(false);
  EXPECT_TRUE(zyl::test::WaitUntil([] { return Corvale_Counters().client_proxies == 0; },
                                   zyl::test::kDefaultWait));
  c.notify->Release();
}

TEST_F(CorvaleLinkTest, IdMismatchSendsNothing) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client c = NewClient(server, 7, nullptr);
  c.notify->SkewConnectId();
  ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  ASSERT_TRUE(c.notify->WaitFor("connect failed"));
  EXPECT_EQ(peer_.Blocks(QVE_RPC_CLIENTCONNECT), 0u);
  EXPECT_EQ(Loopback_GetStats().connect_attempts, 0u);
}

TEST_F(CorvaleLinkTest, CallBeforeTheConnectIsAnsweredAtOnce) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app;
  Client c = NewClient(server, 7, &app);
  // The provider's connect is held: whenever the client's channel thread
  // takes the call, the link is not up. The EventToClientThread starts with
  // the connect; the refused call's answer waits in its queue until then and
  // not for the connect's end.
  Loopback_HoldConnects(true);
  ASSERT_EQ(app.Call(0x11, "early"), S_OK);
  ASSERT_EQ(c.client->Connect(u"app", 1), S_OK);
  TestApp::Message answer;
  const bool answered = app.WaitMessage(&answer);
  // The connect, under way meanwhile, ends only once released.
  const bool held =
      zyl::test::WaitUntil([] { return Loopback_ConnectWaiting(); }, zyl::test::kDefaultWait);
  Loopback_HoldConnects(false);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(held);
  EXPECT_TRUE(answer.data.empty());
  EXPECT_EQ(static_cast<HRESULT>(answer.header.StatusWord), E_FAIL);
  EXPECT_EQ(answer.header.HighWord, 0x11);
  EXPECT_EQ(answer.header.KindWord & 0xFFFFu, QVE_RPC_CLIENTSYNCHRON);
  // Once connected, the refused call is not sent after all.
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  EXPECT_EQ(peer_.Blocks(QVE_RPC_CLIENTSYNCHRON), 0u);
}

TEST_F(CorvaleLinkTest, ProviderRundownRunsClientsDownAndReconnectsEveryFourSeconds) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client c = ConnectedClient(server, 7, nullptr);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  const ULONG64 first = pal->ConnectionHandle();

  Loopback_SetConnectResult(PAL_E_NOT_REACHABLE);
  Loopback_Rundown(first);
  ASSERT_TRUE(c.notify->WaitFor("rundown"));
  EXPECT_TRUE(host_.WaitDiag(kDiagPhysRundown));
  EXPECT_TRUE(host_.WaitServerRemoved(5));
  EXPECT_FALSE(pal->IsServerConnected());

  // The reconnect timer: due after 4 s, then every 4 s.
  for (int i = 0; i < 2; ++i) {
    const uint32_t attempts = Loopback_GetStats().connect_attempts;
    ASSERT_TRUE(clock_.Fire(COnePALClient::kReconnectPeriod));
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] { return Loopback_GetStats().connect_attempts > attempts; }, zyl::test::kDefaultWait));
    EXPECT_TRUE(pal->IsInReconnect());
  }
  // A connection that the server ends before its connect returned is a
  // failed attempt, never a link connected without a connection.
  Loopback_SetConnectResult(S_OK);
  Loopback_EndNextConnect();
  const uint32_t disconnects = Loopback_GetStats().disconnects;
  ASSERT_TRUE(clock_.Fire(COnePALClient::kReconnectPeriod));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Loopback_GetStats().disconnects > disconnects; },
                                   zyl::test::kDefaultWait));
  EXPECT_FALSE(pal->IsServerConnected());
  EXPECT_TRUE(pal->IsInReconnect());
  const ULONG64 ended = Loopback_GetStats().last_connection;

  ASSERT_TRUE(clock_.Fire(COnePALClient::kReconnectPeriod));
  ASSERT_TRUE(clock_.WaitDisarmed(COnePALClient::kReconnectPeriod));
  EXPECT_TRUE(pal->IsServerConnected());
  EXPECT_FALSE(pal->IsInReconnect());
  EXPECT_NE(pal->ConnectionHandle(), first);
  EXPECT_NE(pal->ConnectionHandle(), ended);
  EXPECT_EQ(Loopback_GetStats().connects, 3u);

  // A new application connects over the restored link.
  CServerProxy* again = NewServer(6, 1);
  Client d = ConnectedClient(again, 8, nullptr);
  ASSERT_TRUE(d.notify->WaitFor("connected"));
  EXPECT_EQ(Loopback_GetStats().connects, 3u);
}

// The protocol's "ReconnectPeriod" replaces the 4 s (the test above shows
// them without it).
TEST_F(CorvaleLinkTest, TheProtocolsReconnectPeriodSetsTheRetries) {
  const std::u16string key = std::u16string(kPalRegistryBase) + u"\\Protocols\\" +
                             std::u16string(1, static_cast<char16_t>(u'0' + kProtocol));
  const DWORD period = 250;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ReconnectPeriod", REG_DWORD,
                            &period, 4),
            ERROR_SUCCESS);
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client c = ConnectedClient(server, 7, nullptr);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  Loopback_SetConnectResult(PAL_E_NOT_REACHABLE);
  Loopback_Rundown(pal->ConnectionHandle());
  ASSERT_TRUE(c.notify->WaitFor("rundown"));
  ASSERT_TRUE(host_.WaitServerRemoved(5));
  EXPECT_FALSE(clock_.IsArmed(COnePALClient::kReconnectPeriod));
  const uint32_t attempts = Loopback_GetStats().connect_attempts;
  ASSERT_TRUE(clock_.Fire(period));
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] { return Loopback_GetStats().connect_attempts > attempts; }, zyl::test::kDefaultWait));
  Loopback_SetConnectResult(S_OK);
  ASSERT_TRUE(clock_.Fire(period));
  ASSERT_TRUE(clock_.WaitDisarmed(period));
  EXPECT_TRUE(pal->IsServerConnected());
}

TEST_F(CorvaleLinkTest, ReconnectNotAllowedMeansNoRetries) {
  SetProtocol(kProtocol, u"LOOP", 0, 1);
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client c = ConnectedClient(server, 7, nullptr);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  Loopback_Rundown(pal->ConnectionHandle());
  ASSERT_TRUE(c.notify->WaitFor("rundown"));
  ASSERT_TRUE(host_.WaitServerRemoved(5));
  EXPECT_FALSE(clock_.IsArmed(COnePALClient::kReconnectPeriod));
  EXPECT_FALSE(pal->IsInReconnect());
  EXPECT_EQ(Loopback_GetStats().connect_attempts, 1u);

  // The next application connect connects anew.
  CServerProxy* again = NewServer(6, 1);
  Client d = ConnectedClient(again, 8, nullptr);
  ASSERT_TRUE(d.notify->WaitFor("connected"));
  EXPECT_EQ(Loopback_GetStats().connects, 2u);
}

TEST_F(CorvaleLinkTest, IdleLinkClosesAfterOneWatchdogPeriodAndAUsedOneStays) {
  COnePALClient* pal = host_.Add(1, &clock_);
  pal->AddRef();
  CServerProxy* server = NewServer(5, 1);
  Client c = ConnectedClient(server, 7, nullptr);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  BOOL released = FALSE;
  ASSERT_EQ(server->ClientDisconnect(c.client_id, 7, TRUE, FALSE, TRUE, &released), S_OK);
  EXPECT_TRUE(released);
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_CLIENTDISCONNECT, 1));
  EXPECT_EQ(pal->ServerProxyCount(), 0);

  // The disconnect was a use in this period: the link stays.
  ASSERT_TRUE(clock_.Fire(COnePALClient::kWatchDogPeriod));
  ASSERT_TRUE(
      zyl::test::WaitUntil([&] { return pal->WatchDogTicks() == 1; }, zyl::test::kDefaultWait));
  EXPECT_TRUE(host_.HasPal(1));
  EXPECT_TRUE(pal->IsServerConnected());
  // The next period passes unused: the link closes.
  ASSERT_TRUE(clock_.Fire(COnePALClient::kWatchDogPeriod));
  ASSERT_TRUE(host_.WaitPalRemoved(1));
  EXPECT_FALSE(host_.HasPal(1));
  ASSERT_TRUE(zyl::test::WaitUntil([] { return Loopback_GetStats().disconnects == 1; },
                                   zyl::test::kDefaultWait));
  EXPECT_FALSE(pal->IsServerConnected());
  EXPECT_TRUE(pal->IsInvalid());
  EXPECT_EQ(Loopback_GetStats().disconnects, 1u);
  // A late connect does not revive it.
  EXPECT_EQ(pal->Connect(server, 1, 1), E_POINTER);
  pal->Rundown();
  pal->Release();
}

TEST_F(CorvaleLinkTest, SendFailingWithEHandleAnswersTheCallAndRunsDown) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app;
  Client c = ConnectedClient(server, 7, &app);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  Loopback_SetSendResult(E_HANDLE);
  ASSERT_EQ(app.Call(0x21, "lost"), S_OK);
  TestApp::Message answer;
  ASSERT_TRUE(app.WaitMessage(&answer));
  EXPECT_TRUE(answer.data.empty());
  EXPECT_EQ(static_cast<HRESULT>(answer.header.StatusWord), E_FAIL);
  EXPECT_EQ(answer.header.HighWord, 0x21);
  ASSERT_TRUE(c.notify->WaitFor("rundown"));
  EXPECT_FALSE(pal->IsServerConnected());
  EXPECT_TRUE(clock_.Fire(COnePALClient::kReconnectPeriod));
}

TEST_F(CorvaleLinkTest, CallbackWithAStaleHandleIsDropped) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app;
  Client c = ConnectedClient(server, 7, &app);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  const ULONG64 handle = pal->ConnectionHandle();
  // A server message for the client, claimed by another (old) handle.
  QvETelegramHeader* h = CreateQvEMessageHeader(6);
  std::vector<uint8_t> message(36, 0x5A);
  h->SendToID = QvECorvaleID(5, c.client_id);
  h->SenderID = c.client->GetHarbekID();
  h->ConnectID = 7;
  std::memcpy(message.data(), h, 32);
  QvETransportFree(h);
  Loopback_DeliverAs(handle, handle + 1000, message.data(), 36);
  ASSERT_TRUE(Loopback_Drain(10000));
  EXPECT_EQ(Loopback_GetStats().last_callback_result, E_INVALIDARG);
  // The same message with the live handle arrives.
  Loopback_Deliver(handle, message.data(), 36);
  TestApp::Message got;
  ASSERT_TRUE(app.WaitMessage(&got));
  EXPECT_EQ(got.data, std::string(4, '\x5A'));
  EXPECT_EQ(got.header.KindWord, (7u << 16) | 6u);
}

TEST_F(CorvaleLinkTest, CallsKeepTheirOrderBehindATelegramTheProviderHoldsUp) {
  // The second client's connect waits in a slow provider on the send
  // thread: the first application's calls queue behind it, and calls made
  // while that queue drains stay behind the queued ones.
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app1, app2;
  Client a = ConnectedClient(server, 7, &app1);
  ASSERT_TRUE(a.notify->WaitFor("connected"));
  Client b = NewClient(server, 8, &app2);
  peer_.Hold(QVE_RPC_CLIENTCONNECT);
  ASSERT_EQ(b.client->Connect(u"second", 1), S_OK);
  ASSERT_TRUE(peer_.Held());
  constexpr uint16_t kCalls = 40;
  for (uint16_t id = 1; id <= kCalls / 2; ++id)
    ASSERT_EQ(app1.Call(id, "call " + std::to_string(id)), S_OK);
  peer_.Release();
  for (uint16_t id = kCalls / 2 + 1; id <= kCalls; ++id)
    ASSERT_EQ(app1.Call(id, "call " + std::to_string(id)), S_OK);
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_CLIENTSYNCHRON, kCalls));
  for (uint16_t id = 1; id <= kCalls; ++id) {
    const std::vector<uint8_t> call = peer_.Block(QVE_RPC_CLIENTSYNCHRON, id - 1);
    ASSERT_GE(call.size(), 32u);
    QvETelegramHeader h;
    std::memcpy(&h, call.data(), 32);
    EXPECT_EQ(h.SendID, id);
    EXPECT_EQ(std::string(call.begin() + 32, call.end()), "call " + std::to_string(id));
  }
  for (uint16_t id = 1; id <= kCalls; ++id) {
    TestApp::Message answer;
    ASSERT_TRUE(app1.WaitMessage(&answer)) << id;
  }
  ASSERT_TRUE(b.notify->WaitFor("connected"));
}

TEST_F(CorvaleLinkTest, AnswersKeepTheirOrderWhileTheApplicationReadsLate) {
  // The application stops reading after the first answer: the next ones
  // fill its channel, the rest wait in the proxy's queue, and all arrive in
  // order once it reads again.
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app;
  Client c = ConnectedClient(server, 7, &app);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  app.HoldReading();
  constexpr uint16_t kCalls = 48;
  const auto text = [](uint16_t id) { return "answer " + std::to_string(id); };
  ASSERT_EQ(app.Call(1, text(1)), S_OK);
  ASSERT_TRUE(app.ReadingHeld());
  for (uint16_t id = 2; id <= kCalls; ++id) ASSERT_EQ(app.Call(id, text(id)), S_OK);
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_CLIENTSYNCHRON, kCalls));
  ASSERT_TRUE(Loopback_Drain(10000));
  app.ReleaseReading();
  ExpectAnswersInOrder(app, kCalls, text);
}

TEST_F(CorvaleLinkTest, AnswersKeepTheirOrderWhileOtherEventsTakeTheLinksEventThread) {
  // Server proxies joining and leaving the link keep its event thread busy
  // (their events go through its queue): the answers are handled now on the
  // provider's thread while that queue is empty, now behind such events,
  // and all reach the application in order.
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app;
  Client c = ConnectedClient(server, 7, &app);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  std::vector<CServerProxy*> others;
  for (uint16_t id = 20; id < 24; ++id) others.push_back(NewServer(id, 1));
  std::atomic<bool> done{false};
  std::atomic<int> joined{0};
  std::thread churn([&] {
    while (!done) {
      for (CServerProxy* other : others) {
        if (SUCCEEDED(pal->Connect(other, 1, 1))) ++joined;
        pal->Disconnect(other, FALSE);
      }
    }
  });
  constexpr uint16_t kCalls = 120;
  const auto text = [](uint16_t id) { return "answer " + std::to_string(id); };
  bool sent = true;
  for (uint16_t id = 1; id <= kCalls && sent; ++id) sent = app.Call(id, text(id)) == S_OK;
  EXPECT_TRUE(sent);
  if (sent) ExpectAnswersInOrder(app, kCalls, text);
  done = true;
  churn.join();
  EXPECT_GT(joined.load(), 0);
}

TEST_F(CorvaleLinkTest, TwoApplicationsShareOneLinkAndOneServerProxy) {
  host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  TestApp app1, app2;
  Client a = NewClient(server, 7, &app1);
  Client b = NewClient(server, 8, &app2);
  EXPECT_EQ(a.client_id, 1);
  EXPECT_EQ(b.client_id, 2);
  ASSERT_EQ(a.client->Connect(u"first", 1), S_OK);
  ASSERT_TRUE(a.notify->WaitFor("connected"));
  ASSERT_EQ(b.client->Connect(u"second", 1), S_OK);
  ASSERT_TRUE(b.notify->WaitFor("connected"));
  EXPECT_EQ(Loopback_GetStats().connects, 1u);
  EXPECT_EQ(peer_.Blocks(QVE_RPC_CLIENTCONNECT), 2u);
  EXPECT_EQ(server->ConnectedClients(), 2);
  EXPECT_NE(a.client->GetHarbekID(), b.client->GetHarbekID());

  // Each call comes back to its own application.
  ASSERT_EQ(app1.Call(1, "abc"), S_OK);
  ASSERT_EQ(app2.Call(1, "xyz"), S_OK);
  TestApp::Message m1, m2;
  ASSERT_TRUE(app1.WaitMessage(&m1));
  ASSERT_TRUE(app2.WaitMessage(&m2));
  EXPECT_EQ(m1.data, "cba");
  EXPECT_EQ(m2.data, "zyx");

  // A disconnect with another ConnectID fails and changes nothing.
  BOOL released = FALSE;
  EXPECT_EQ(server->ClientDisconnect(a.client_id, 8, TRUE, FALSE, TRUE, &released), E_FAIL);
  EXPECT_FALSE(released);
  EXPECT_TRUE(a.client->IsConnected());
  EXPECT_EQ(server->ConnectedClients(), 2);
  EXPECT_EQ(peer_.Blocks(QVE_RPC_CLIENTDISCONNECT), 0u);
  ASSERT_EQ(app1.Call(2, "still"), S_OK);
  ASSERT_TRUE(app1.WaitMessage(&m1));
  EXPECT_EQ(m1.data, "llits");

  // The right one ends only that client; the link and proxy stay.
  ASSERT_EQ(server->ClientDisconnect(a.client_id, 7, TRUE, FALSE, TRUE, &released), S_OK);
  EXPECT_FALSE(released);
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_CLIENTDISCONNECT, 1));
  std::vector<uint8_t> end = peer_.Block(QVE_RPC_CLIENTDISCONNECT, 0);
  QvETelegramHeader h;
  std::memcpy(&h, end.data(), 32);
  EXPECT_EQ(h.SendToID, a.client->GetHarbekID());
  EXPECT_EQ(h.SenderID, QvECorvaleID(5, 1));
  EXPECT_EQ(h.ConnectID, 7);
  EXPECT_EQ(server->ConnectedClients(), 1);
  EXPECT_TRUE(b.client->IsConnected());
}

TEST_F(CorvaleLinkTest, AClientStillConnectingKeepsTheLinkOfTheLastOneThatLeaves) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client a = NewClient(server, 7, nullptr);
  ASSERT_EQ(a.client->Connect(u"first", 1), S_OK);
  ASSERT_TRUE(a.notify->WaitFor("connected"));
  // A second application joins the proxy; before its connect goes out, the
  // only connected client leaves.
  Client b = NewClient(server, 8, nullptr);
  BOOL released = TRUE;
  ASSERT_EQ(server->ClientDisconnect(a.client_id, 7, TRUE, FALSE, TRUE, &released), S_OK);
  EXPECT_FALSE(released);
  EXPECT_TRUE(pal->IsServerConnected());
  ASSERT_EQ(b.client->Connect(u"second", 1), S_OK);
  ASSERT_TRUE(b.notify->WaitFor("connected"));
  EXPECT_EQ(server->ConnectedClients(), 1);
  EXPECT_EQ(Loopback_GetStats().connects, 1u) << "the link stayed";
  // The last one leaving releases the proxy.
  ASSERT_EQ(server->ClientDisconnect(b.client_id, 8, TRUE, FALSE, TRUE, &released), S_OK);
  EXPECT_TRUE(released);
}

TEST_F(CorvaleLinkTest, ServerDisconnectOfOneClient) {
  COnePALClient* pal = host_.Add(1, &clock_);
  CServerProxy* server = NewServer(5, 1);
  Client c = ConnectedClient(server, 7, nullptr);
  ASSERT_TRUE(c.notify->WaitFor("connected"));
  QvETelegramHeader* end = QvEBuildEndTelegram(
      QVE_RPC_CLIENTDISCONNECT, QvECorvaleID(5, c.client_id), c.client->GetHarbekID(), 7);
  Loopback_Deliver(pal->ConnectionHandle(), reinterpret_cast<uint8_t*>(end), 32);
  QvETransportFree(end);
  ASSERT_TRUE(c.notify->WaitFor("disconnected"));
  ASSERT_TRUE(host_.WaitServerRemoved(5));
  EXPECT_FALSE(c.client->IsConnected());
  EXPECT_EQ(c.notify->Count("rundown"), 0);

  // A later message for the gone client is answered with a disconnect.
  QvETelegramHeader* late = CreateQvEMessageHeader(QVE_RPC_SERVERSYNCHRON);
  late->SendToID = QvECorvaleID(5, c.client_id);
  late->SenderID = 0x00CC0001;
  late->SendID = 9;
  late->ConnectID = 7;
  Loopback_Deliver(pal->ConnectionHandle(), reinterpret_cast<uint8_t*>(late), 32);
  QvETransportFree(late);
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_SERVERSYNCHRON, 1));
  ASSERT_TRUE(peer_.WaitKind(QVE_RPC_CLIENTDISCONNECT, 1));
  QvETelegramHeader h;
  std::memcpy(&h, peer_.Block(QVE_RPC_SERVERSYNCHRON, 0).data(), 32);
  EXPECT_EQ(h.SendToID, 0x00CC0001u);
  EXPECT_EQ(h.SenderID, QVE_NO_ID);
  EXPECT_EQ(h.SendID, 9u);
  EXPECT_EQ(static_cast<HRESULT>(h.Status), E_FAIL);
}

TEST(CorvalePALWrapper, ConfigurationAndOwnAnswers) {
  zyl::test::TempInstance instance;
  // No key: exists, not loaded, every call fails.
  auto* missing = new CorvalePALWrapper(7);
  missing->AddRef();
  EXPECT_EQ(missing->IsLoaded(), CORVALE_E_PAL_NOT_CONFIGURED);
  ULONG64 handle = 0;
  EXPECT_EQ(missing->Connect(u"a", u"b", nullptr, nullptr, nullptr, 0, &handle), E_FAIL);
  DWORD length = 0;
  EXPECT_EQ(missing->NormalizeName(u"a", nullptr, &length), E_NOTIMPL);
  EXPECT_EQ(missing->NormalizeName(nullptr, nullptr, &length), E_INVALIDARG);
  VARIANT v;
  EXPECT_EQ(missing->GetConnectionInfo(1, kPalInfoProtocolId, &v), S_OK);
  EXPECT_EQ(V_VT(&v), VT_I4);
  EXPECT_EQ(v.lVal, 7);
  EXPECT_EQ(missing->IsConnectionRundownAllowed(), 1);
  EXPECT_TRUE(missing->ReconnectAllowed());
  missing->Release();

  SetProtocol(kProtocol, u"LOOP", 0, 0);
  auto* loop = new CorvalePALWrapper(kProtocol);
  loop->AddRef();
  EXPECT_EQ(loop->IsLoaded(), S_OK);
  EXPECT_FALSE(loop->ReconnectAllowed());
  EXPECT_EQ(loop->IsConnectionRundownAllowed(), 0);
  EXPECT_EQ(loop->GetConnectionInfo(1, kPalInfoProtocolName, &v), S_OK);
  EXPECT_EQ(std::u16string(v.bstrVal), u"LOOP");
  VariantClear(&v);
  EXPECT_EQ(loop->GetConnectionInfo(1, kPalInfoProtocolName, nullptr), E_FAIL);
  EXPECT_EQ(loop->GetConnectionInfo(3, 2, &v), S_OK);
  EXPECT_EQ(v.ulVal, 302u);
  // Read anew at each question.
  DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                            (std::u16string(kPalRegistryBase) + u"\\Protocols\\1").c_str(),
                            u"ConnectionRundownAllowed", REG_DWORD, &one, 4),
            ERROR_SUCCESS);
  EXPECT_EQ(loop->IsConnectionRundownAllowed(), 1);
  WCHAR buffer[16];
  length = 16;
  EXPECT_EQ(loop->NormalizeName(u"host-a", buffer, &length), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"HOST-A");
  loop->Release();
}

}  // namespace
