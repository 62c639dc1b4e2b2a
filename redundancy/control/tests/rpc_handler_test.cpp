// The RPC handler's decisions on what reaches it over RPC: who becomes the
// partner client, the multi-client entries with their names, versions and
// cap, the state messages in the form each client's version asks for, and
// what the driver is told when links come and go.
#include "redundancy/control/rpc_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/utf.h"
#include "redundancy/control/telegram/partner_info.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/rpc/rpc_server_dll.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 30s;

struct Log {
  std::mutex lock;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(std::move(line));
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
};

class FakeOwner : public IRPCHandlerOwner, public IRPCDriverPort {
 public:
  CDiagnosisBase* Diagnosis() override { return nullptr; }
  bool PostToMain(UINT message, WPARAM, LPARAM lparam) override {
    log.Add("main " + std::to_string(message) + " " + std::to_string(lparam));
    return true;
  }
  bool ApplicationString(std::u16string* out) override {
    *out = u"HOSTA\\!Ostlin!";
    return true;
  }
  IRPCDriverPort* DriverPort() override { return this; }
  DWORD PartnerVersion() override { return 0x07030000; }
  void AdapterState(const WCHAR* mac, DWORD state) override {
    log.Add("adapter " + zyl::platform::Utf16ToUtf8Lossy(mac) + " " + std::to_string(state));
  }
  void Lock() override {}
  void Unlock() override {}
  // Keeps the network flag, as the driver does.
  void RPCInput(int c2p, int s2p, int count, bool network) override {
    log.Add("rpc " + std::to_string(c2p) + " " + std::to_string(s2p) + " " + std::to_string(count) +
            " " + std::to_string(network));
    this->network = network;
  }
  void PartnerInput(const WCHAR* text, size_t, int source) override {
    log.Add("partner " + std::to_string(source) + " " + zyl::platform::Utf16ToUtf8Lossy(text));
  }
  void ResetPending() override { log.Add("reset"); }
  void SetPending() override { log.Add("pending"); }
  void CounselorUpdate(bool lost) override { log.Add("counselor " + std::to_string(lost)); }
  int ExtendedState(DWORD) override { return 2; }
  bool FaultPostponed() override { return postponed; }
  bool NetworkInput() override { return network; }

  Log log;
  bool postponed = false;
  std::atomic<bool> network{true};
};

// The server wrapper without the library: sends are recorded, the peers of
// the clients are set by the test.
class FakeServer : public CRPCServerDLL {
 public:
  FakeServer() : CRPCServerDLL(1, 0, nullptr) {}
  BOOL Connect() override { return TRUE; }
  BOOL SendData(const RPCDataRecord* record, DWORD client, int) override {
    std::lock_guard<std::mutex> hold(lock);
    sent.push_back({client, record->kind,
                    std::vector<BYTE>(record->data, record->data + record->length)});
    return TRUE;
  }
  BOOL GetClientText(DWORD client, WCHAR* buffer, DWORD size) override {
    std::lock_guard<std::mutex> hold(lock);
    auto it = peers.find(client);
    if (it == peers.end() || it->second.size() + 1 > size) return FALSE;
    std::copy(it->second.begin(), it->second.end(), buffer);
    buffer[it->second.size()] = 0;
    return TRUE;
  }
  struct Sent {
    DWORD client;
    DWORD kind;
    std::vector<BYTE> bytes;
  };
  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> hold(lock);
    return sent;
  }
  std::mutex lock;
  std::vector<Sent> sent;
  std::map<DWORD, std::u16string> peers;
};

class TestHandler : public CRPCHandler {
 public:
  TestHandler(FakeOwner* owner, std::shared_ptr<FakeServer> server)
      : CRPCHandler(u"HOSTB", owner), fake_(std::move(server)) {}
  bool PingGatewayReachable() override { return gateway; }
  std::atomic<bool> gateway{true};

 protected:
  std::shared_ptr<CRPCServerDLL> CreateServer() override { return fake_; }

 private:
  std::shared_ptr<FakeServer> fake_;
};

RPCMessage Text(DWORD id, DWORD kind, const std::u16string& text) {
  RPCMessage m;
  m.id = id;
  m.kind = kind;
  m.has_data = true;
  m.text = text;
  return m;
}

RPCMessage Event(DWORD id, DWORD kind) {
  RPCMessage m;
  m.id = id;
  m.kind = kind;
  return m;
}

RPCMessage Version(DWORD id, std::vector<BYTE> bytes) {
  RPCMessage m;
  m.id = id;
  m.kind = RPC_IS_RS_VERSION;
  m.has_data = true;
  m.bytes = std::move(bytes);
  return m;
}

std::vector<BYTE> Le(DWORD v) {
  return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}

std::u16string Ping(const std::u16string& sender, bool update) {
  return WriteBareTelegram(kUnsequencedTelegram, u'p', update, sender);
}

class TandrelRpcHandlerTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    server_ = std::make_shared<FakeServer>();
    handler_ = std::make_unique<TestHandler>(&owner_, server_);
    ASSERT_TRUE(handler_->Start());
    ASSERT_TRUE(handler_->StartServer());
  }
  void TearDown() override {
    handler_.reset();
    InstanceTest::TearDown();
  }
  void SetPeer(DWORD client, const std::u16string& peer) {
    std::lock_guard<std::mutex> hold(server_->lock);
    server_->peers[client] = peer;
  }
  // The texts sent to `client` of kind `kind`, decoded.
  std::vector<std::u16string> TextsTo(DWORD client, DWORD kind, bool* unicode = nullptr) {
    std::vector<std::u16string> out;
    for (const auto& sent : server_->Sends()) {
      if (sent.client != client || sent.kind != kind) continue;
      std::u16string text;
      const HRESULT hr = DecodeTelegram(sent.bytes.data(), sent.bytes.size(), &text);
      if (unicode) *unicode = hr == S_OK;
      out.push_back(std::u16string(text.c_str()));
    }
    return out;
  }

  FakeOwner owner_;
  std::shared_ptr<FakeServer> server_;
  std::unique_ptr<TestHandler> handler_;
};

TEST_F(TandrelRpcHandlerTest, APartnerClientMustNameThePartnerAndComeFromItsComputer) {
  struct Case {
    const char* what;
    std::u16string sender;
    std::u16string peer;
    bool adopted;
  };
  const Case cases[] = {
      {"partner from its computer", u"HOSTB", u"hostb", true},
      {"partner's name from another computer", u"HOSTB", u"HOSTC", false},
      {"another name from the partner's computer", u"HOSTC", u"HOSTB", false},
      {"partner's name, peer unknown", u"HOSTB", u"", false},
  };
  DWORD client = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handler_ = std::make_unique<TestHandler>(&owner_, server_);
    ASSERT_TRUE(handler_->Start());
    ASSERT_TRUE(handler_->StartServer());
    ++client;
    if (!c.peer.empty()) SetPeer(client, c.peer);
    const std::u16string state = WriteStateTelegram(client, false, c.sender, 3, 2, 1);
    EXPECT_EQ(handler_->ServerHandler(Text(client, RPC_IS_PARTNER, state)), c.adopted ? TRUE : FALSE);
    EXPECT_EQ(handler_->partner_client_id(), c.adopted ? client : kNoRpcLink);
    EXPECT_EQ(owner_.log.Has("partner 1 " + zyl::platform::Utf16ToUtf8Lossy(state)), c.adopted);
  }
}

// Every adapter event reaches the owner (the plant-bus adapters are not
// the system's own); only the system's own adapter is the network input.
TEST_F(TandrelRpcHandlerTest, EveryAdapterEventReachesTheOwner) {
  handler_->AdapterEvent(u"00-11-22-33-44-55", 2);
  handler_->AdapterEvent(u"00-11-22-33-44-66", 7);
  handler_->AdapterEvent(nullptr, 1);
  EXPECT_EQ(owner_.log.Count("adapter 00-11-22-33-44-55 2"), 1u);
  EXPECT_EQ(owner_.log.Count("adapter 00-11-22-33-44-66 7"), 1u);
  EXPECT_EQ(owner_.log.Count("adapter "), 2u);
}

TEST_F(TandrelRpcHandlerTest, ASecondClientNamingThePartnerIsDropped) {
  SetPeer(5, u"HOSTB");
  SetPeer(6, u"HOSTB");
  ASSERT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, Ping(u"hostb", false))));
  EXPECT_TRUE(owner_.log.Has("rpc 1 -1 -1 1"));
  const std::u16string state = WriteStateTelegram(7, false, u"hostb", 3, 2, 1);
  EXPECT_FALSE(handler_->ServerHandler(Text(6, RPC_IS_PARTNER, state)));
  EXPECT_EQ(handler_->partner_client_id(), 5u);
  EXPECT_EQ(owner_.log.Count("partner "), 0u);
  // The partner itself is still heard.
  EXPECT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, state)));
  EXPECT_EQ(owner_.log.Count("partner 1 "), 1u);
}

TEST_F(TandrelRpcHandlerTest, APingThatAsksForAnUpdateIsAnsweredToThePartnerClient) {
  SetPeer(5, u"HOSTB");
  ASSERT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, Ping(u"hostb", true))));
  const auto answers = TextsTo(5, RPC_IS_PARTNER);
  ASSERT_EQ(answers.size(), 1u);
  CPartnerInfo answer(answers[0].c_str(), answers[0].size());
  EXPECT_EQ(answer.Type(), RQ_TYPE_PING);
  EXPECT_FALSE(answer.UpdateWanted());
  EXPECT_TRUE(owner_.log.Has("reset"));
  EXPECT_TRUE(owner_.log.Has("counselor 0"));
}

TEST_F(TandrelRpcHandlerTest, LosingThePartnerClientTellsTheDriverAndTheCounselor) {
  SetPeer(5, u"HOSTB");
  ASSERT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, Ping(u"hostb", false))));
  handler_->ServerHandler(Event(5, RPC_CS_DISCONNECT));
  EXPECT_EQ(handler_->partner_client_id(), kNoRpcLink);
  EXPECT_TRUE(owner_.log.Has("rpc 0 -1 0 1"));
  EXPECT_TRUE(owner_.log.Has("counselor 1"));
}

// The gateway check and the partner's telegrams judge the network
// differently: a telegram finds it up whenever it arrives. A check that
// keeps failing must not turn the network input off at every announcement
// or end of a redundancy state server, only to have the next telegram turn
// it on again: a multi-client's input passes the check's first result and
// each change of it, and otherwise keeps the driver's network flag. Losing
// the partner passes the check as it is.
TEST_F(TandrelRpcHandlerTest, AMultiClientPassesOnlyAChangeOfTheGatewayCheck) {
  SetPeer(5, u"HOSTB");
  handler_->gateway = false;
  const auto partner_ping = [&] {
    ASSERT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, Ping(u"hostb", false))));
  };
  const auto announce = [&](DWORD client) {
    ASSERT_TRUE(handler_->ServerHandler(Text(client, RPC_IS_MC, u"MOSSHOST")));
  };
  announce(21);  // the check's first result
  partner_ping();
  announce(21);  // repeated, as while the pair has no master
  announce(21);
  announce(22);
  handler_->ServerHandler(Event(22, RPC_CS_DISCONNECT));
  announce(23);
  handler_->ServerHandler(Event(23, RPC_CS_S_CLIENT_RUNDOWN));
  handler_->gateway = true;
  announce(21);
  handler_->gateway = false;  // the gateway lost
  announce(21);
  announce(21);
  partner_ping();
  announce(21);
  handler_->ServerHandler(Event(5, RPC_CS_DISCONNECT));
  const std::vector<std::string> expected{
      "rpc -1 -1 1 0", "rpc 1 -1 -1 1", "rpc -1 -1 1 1", "rpc -1 -1 1 1", "rpc -1 -1 2 1",
      "rpc -1 -1 1 1", "rpc -1 -1 2 1", "rpc -1 -1 1 1", "rpc -1 -1 1 1", "rpc -1 -1 1 0",
      "rpc -1 -1 1 0", "rpc 1 -1 -1 1", "rpc -1 -1 1 1", "rpc 0 0 1 0"};
  EXPECT_EQ(owner_.log.Starting("rpc "), expected);
}

// The partner's quit telegram goes to the driver like any other, but does
// not take back the shutdown it announces, as every other telegram does.
TEST_F(TandrelRpcHandlerTest, TheQuitTelegramLeavesTheCounselorAlone) {
  SetPeer(5, u"HOSTB");
  ASSERT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, Ping(u"hostb", false))));
  EXPECT_EQ(owner_.log.Count("counselor 0"), 1u);
  ASSERT_TRUE(handler_->ServerHandler(Text(5, RPC_IS_PARTNER, u"32768>q!hostb")));
  EXPECT_EQ(owner_.log.Count("partner 1 "), 1u);
  EXPECT_EQ(owner_.log.Count("counselor 0"), 1u);
  ASSERT_TRUE(
      handler_->ServerHandler(Text(5, RPC_IS_PARTNER, WriteStateTelegram(8, false, u"hostb", 3, 2, 1))));
  EXPECT_EQ(owner_.log.Count("counselor 0"), 2u);
}

TEST_F(TandrelRpcHandlerTest, MultiClientsAreCappedBySetting) {
  handler_->set_max_multi_clients(2);
  for (DWORD client : {21u, 22u, 23u})
    handler_->ServerHandler(Text(client, RPC_IS_MC, u"MC" + std::u16string(1, u'0' + client % 10)));
  EXPECT_EQ(handler_->MultiClientCount(), 2u);
  std::u16string name;
  DWORD version = 0;
  EXPECT_FALSE(handler_->MultiClient(23, &name, &version));
  const std::vector<std::pair<DWORD, std::u16string>> listed = {{21, u"MC1"}, {22, u"MC2"}};
  EXPECT_EQ(handler_->MultiClients(), listed) << "in arrival order, for the state document";
  EXPECT_TRUE(owner_.log.Has("rpc -1 -1 2 1"));
  EXPECT_TRUE(owner_.log.Has("main 32770 22"));
  EXPECT_FALSE(owner_.log.Has("main 32770 23"));
}

TEST_F(TandrelRpcHandlerTest, VersionsComeInFourBytesAndNameTheEntryLater) {
  EXPECT_FALSE(handler_->ServerHandler(Version(31, {0x00, 0x00, 0x03})));
  EXPECT_EQ(handler_->MultiClientCount(), 0u);
  ASSERT_TRUE(handler_->ServerHandler(Version(31, Le(0x07030000))));
  std::u16string name;
  DWORD version = 0;
  ASSERT_TRUE(handler_->MultiClient(31, &name, &version));
  EXPECT_EQ(name, u"");
  EXPECT_EQ(version, 0x07030000u);
  ASSERT_TRUE(handler_->ServerHandler(Text(31, RPC_IS_MC, u"A-NAME-LONGER-THAN-15")));
  ASSERT_TRUE(handler_->MultiClient(31, &name, &version));
  EXPECT_EQ(name, u"A-NAME-LONGER-T");
  EXPECT_EQ(version, 0x07030000u);
}

TEST_F(TandrelRpcHandlerTest, StateMessagesFollowEachClientsVersion) {
  struct Client {
    DWORD client;
    std::optional<DWORD> version;  // none: the client never sent one
    bool unicode;
  };
  const Client clients[] = {
      {41, 0x0701FFFF, false},  // no postponed states
      {42, 0x07020000, false},  // postponed states, ANSI text
      {43, 0x07030000, true},   // UTF-16 telegram
      {44, std::nullopt, false},
  };
  // The digit each client gets, in the order of `clients`.
  struct Round {
    const char* name;
    int state;
    bool postponed;
    const char16_t* digits;
  };
  const Round rounds[] = {
      {"master, fault postponed", 2, true, u"2882"},
      {"standby, fault postponed", 3, true, u"3993"},
      {"master", 2, false, u"2222"},
      {"fault, fault postponed", 4, true, u"4444"},
  };
  for (const Client& c : clients) {
    if (c.version) { ASSERT_TRUE(handler_->ServerHandler(Version(c.client, Le(*c.version)))); }
    ASSERT_TRUE(handler_->ServerHandler(Text(c.client, RPC_IS_MC, u"MC")));
    if (c.version) { ASSERT_TRUE(handler_->ServerHandler(Version(c.client, Le(*c.version)))); }
  }
  ASSERT_EQ(handler_->MultiClientCount(), 4u) << "a repeated version names no new client";
  for (size_t r = 0; r < std::size(rounds); ++r) {
    SCOPED_TRACE(rounds[r].name);
    owner_.postponed = rounds[r].postponed;
    handler_->SendState(rounds[r].state, kNoRpcLink, false);
    for (size_t i = 0; i < std::size(clients); ++i) {
      const Client& c = clients[i];
      SCOPED_TRACE(c.client);
      bool unicode = false;
      ASSERT_TRUE(zyl::test::WaitUntil([&] { return TextsTo(c.client, RPC_IS_MC).size() == r + 1; },
                                       kWait));
      const auto texts = TextsTo(c.client, RPC_IS_MC, &unicode);
      EXPECT_EQ(texts.back(), std::u16string(1, rounds[r].digits[i]) + u"HOSTA\\!Ostlin!");
      EXPECT_EQ(unicode, c.unicode);
    }
  }
  // Only changes: nothing new for the same state. An entry remembers a state
  // once it has sent it; each entry sends in order, so a version message
  // sent after the state message shows that it is remembered, and one
  // queued behind a wrongly repeated state would come after it.
  auto versions_sent = [&] {
    size_t n = 0;
    for (const auto& sent_one : server_->Sends()) {
      if (sent_one.kind != RPC_IS_MC_VERSION) continue;
      EXPECT_EQ(sent_one.bytes, Le(0x07030000));
      ++n;
    }
    return n;
  };
  handler_->SendVersion(0x07030000);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return versions_sent() == 4; }, kWait));
  handler_->SendState(4, kNoRpcLink, true);
  handler_->SendVersion(0x07030000);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return versions_sent() == 8; }, kWait));
  for (const Client& c : clients)
    EXPECT_EQ(TextsTo(c.client, RPC_IS_MC).size(), std::size(rounds)) << c.client;
}

TEST_F(TandrelRpcHandlerTest, AnnouncementsAndTelegramsArriveThroughTheRpcThread) {
  // What the library would deliver: bytes in the older (ANSI) form.
  const std::string name = "MOSSHOST";
  RPCDataRecord record{RPC_IS_MC, static_cast<DWORD>(name.size() + 1),
                       reinterpret_cast<const BYTE*>(name.c_str())};
  server_->ReceiveData(51, record.data, record.length, record.kind);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return handler_->MultiClientCount() == 1; }, kWait));
  std::u16string seen;
  DWORD version = 0;
  ASSERT_TRUE(handler_->MultiClient(51, &seen, &version));
  EXPECT_EQ(seen, u"MOSSHOST");
  // A block that claims the current form but is malformed is dropped.
  const std::string bad = "zyl_v03_garbage";
  server_->ReceiveData(52, reinterpret_cast<const BYTE*>(bad.data()),
                       static_cast<DWORD>(bad.size()), RPC_IS_MC);
  server_->ReceiveData(53, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>(name.size() + 1), RPC_IS_MC);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return handler_->MultiClientCount() == 2; }, kWait));
  EXPECT_FALSE(handler_->MultiClient(52, &seen, &version));
}

// A server wrapper whose sends hang until the test lets them go.
class StuckServer : public FakeServer {
 public:
  BOOL SendData(const RPCDataRecord* record, DWORD client, int flag) override {
    {
      std::unique_lock<std::mutex> hold(gate_lock);
      entered = true;
      gate.notify_all();
      gate.wait(hold, [this] { return released; });
    }
    return FakeServer::SendData(record, client, flag);
  }
  void Release() {
    std::lock_guard<std::mutex> hold(gate_lock);
    released = true;
    gate.notify_all();
  }
  std::mutex gate_lock;
  std::condition_variable gate;
  bool entered = false;
  bool released = false;
};

TEST(TandrelMultiClientTest, AnEntryWhoseSendHangsIsFreedWithinItsWaitAndItsThreadEndsLater) {
  auto server = std::make_shared<StuckServer>();
  CMCMap::set_thread_wait_ms_for_tests(200);
  auto entry = std::make_unique<CMCMap>(server, nullptr, 61, u"MC");
  OutMessage message;
  message.text = u"2HOSTA";
  ASSERT_TRUE(entry->Send2Client(message, true));
  {
    std::unique_lock<std::mutex> hold(server->gate_lock);
    ASSERT_TRUE(server->gate.wait_for(hold, kWait, [&] { return server->entered; }));
  }
  const auto before = std::chrono::steady_clock::now();
  entry.reset();  // the send thread is still inside the wrapper
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // The thread keeps the wrapper until it ends, after its send.
  EXPECT_GT(server.use_count(), 1);
  server->Release();
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return server.use_count() == 1; }, kWait));
  EXPECT_EQ(server->Sends().size(), 1u);
  CMCMap::set_thread_wait_ms_for_tests(10000);
}

}  // namespace
}  // namespace zyl::redundancy
