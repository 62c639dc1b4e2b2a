// Telegrams of remote clients through the listener, the server stub and the
// client stub to an application over the local channel, and back: connect
// requests, synchronous calls (with and without containers), unknown
// services and stubs, disconnects and rundowns, the client information
// table, malformed telegrams and undeliverable calls in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "central/server/physical_connection.h"
#include "central/server/tests/data_path_fixture.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "tests/support/wait.h"

namespace harbek_test {
namespace {

constexpr DWORD kClient = 7;
constexpr uint32_t kClientSide = 0x00200001;
constexpr uint16_t kConnectID = 0x0042;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> DataOf(const std::vector<uint8_t>& telegram) {
  return std::vector<uint8_t>(telegram.begin() + 32, telegram.end());
}

class RoutingTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    InstallApp();
    ASSERT_EQ(Connect(kClient, u"REMOTEPC"), S_OK);
  }
  // Sends a client synchronous call and returns the telegram that answers
  // it (the next message sent to the client).
  bool Call(uint32_t server_side, uint16_t send_id, const std::vector<uint8_t>& data,
            std::vector<uint8_t>* answer, uint16_t msg_id = QVE_RPC_CLIENTSYNCHRON,
            uint32_t sender = kClientSide) {
    const DWORD before = SentCount(kClient);
    const auto t = Telegram(server_side, sender, send_id, kConnectID, msg_id, data);
    if (FAILED(Deliver(kClient, t.data(), static_cast<uint32_t>(t.size())))) return false;
    Sent sent;
    if (!SentMessage(kClient, before, &sent) || sent.telegrams.size() != 1) return false;
    *answer = sent.telegrams[0];
    return true;
  }
  std::vector<uint16_t> EventCodes() {
    std::vector<uint16_t> codes;
    for (const DiagEvent& e : host_->Events()) codes.push_back(e.code);
    return codes;
  }
};

TEST_F(RoutingTest, ConnectRequestReachesTheApplicationAndIsAnswered) {
  const auto request = ConnectRequest(kClientSide, 0x11, kConnectID, u"station-a", kUuid);
  ASSERT_EQ(Deliver(kClient, request.data(), static_cast<uint32_t>(request.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, 0, &sent));
  // The client accepts containers: the answer travels in one.
  ASSERT_TRUE(sent.container);
  ASSERT_EQ(sent.telegrams.size(), 1u);
  const auto& answer = sent.telegrams[0];
  ASSERT_EQ(answer.size(), 40u);
  const QvETelegramHeader h = HeaderOf(answer);
  const std::vector<AppNotice> notices = app_->Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].what, "connect");
  EXPECT_EQ(notices[0].connect_name, u"station-a");
  EXPECT_EQ(notices[0].network_address, u"REMOTEPC");
  const uint32_t server_side = static_cast<uint32_t>(kServerStubID) << 16 | notices[0].client_stub_id;
  EXPECT_EQ(h.SendToID, kClientSide);
  EXPECT_EQ(h.SenderID, server_side);
  EXPECT_EQ(h.Status, 0u);
  EXPECT_EQ(h.SendID, 0x11u);
  EXPECT_EQ(h.ConnectID, kConnectID);
  EXPECT_EQ(h.MsgID, QVE_RPC_CLIENTCONNECT);
  EXPECT_EQ(h.Flags, QVE_FLAG_CONTAINERS);
  EXPECT_EQ(DataWord(answer, 0), server_side);
  EXPECT_EQ(DataWord(answer, 1), 2u);
  EXPECT_EQ(EventCodes(), (std::vector<uint16_t>{8, 1, 4}));
  EXPECT_EQ(stub_->ClientCount(), 1u);
}

struct PackingCase {
  const char* name;
  uint16_t flags;
  bool container;
};

class SyncCall : public RoutingTest, public ::testing::WithParamInterface<PackingCase> {};

TEST_P(SyncCall, TravelsToTheApplicationAndItsAnswerReturns) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID, GetParam().flags);
  ASSERT_NE(server_side, QVE_NO_ID);
  const DWORD before = SentCount(kClient);
  auto call = Telegram(server_side, kClientSide, 0x0305, kConnectID, QVE_RPC_CLIENTSYNCHRON,
                       Bytes("ping"), GetParam().flags | QVE_FLAG_CALLER_HEADER);
  std::memcpy(call.data() + 28, "\x34\x12", 2);  // AuxWord travels unchanged
  ASSERT_EQ(Deliver(kClient, call.data(), static_cast<uint32_t>(call.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, before, &sent));
  EXPECT_EQ(sent.container, GetParam().container);
  ASSERT_EQ(sent.telegrams.size(), 1u);
  const QvETelegramHeader h = HeaderOf(sent.telegrams[0]);
  EXPECT_EQ(h.SendToID, kClientSide);
  EXPECT_EQ(h.SenderID, server_side);
  EXPECT_EQ(h.SendID, 0x0305u);
  EXPECT_EQ(h.ConnectID, kConnectID);
  EXPECT_EQ(h.MsgID, QVE_RPC_CLIENTSYNCHRON);
  EXPECT_EQ(h.AuxWord, 0x1234);
  EXPECT_EQ(h.Flags, QVE_FLAG_CONTAINERS | QVE_FLAG_CALLER_HEADER);
  EXPECT_EQ(DataOf(sent.telegrams[0]), Bytes("echo:ping"));
  const std::vector<AppMessage> got = app_->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(+(got[0].header.AddressWord), server_side);
  EXPECT_EQ(+(got[0].header.HighWord), 0x0305);
  EXPECT_EQ(+(got[0].header.LowWord), 0x1234);
  EXPECT_EQ(+(got[0].header.KindWord), static_cast<uint32_t>(kConnectID) << 16 | QVE_RPC_CLIENTSYNCHRON);
  EXPECT_EQ(+(got[0].header.FlagWord), 1u);
  EXPECT_EQ(got[0].data, Bytes("ping"));
}

INSTANTIATE_TEST_SUITE_P(Packing, SyncCall,
                         ::testing::Values(PackingCase{"ClientAcceptsContainers", QVE_FLAG_CONTAINERS, true},
                                           PackingCase{"ClientWithoutContainers", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, UnknownServiceGetsTheRefusedAnswerAndADiagnosisEvent) {
  const auto request =
      ConnectRequest(kClientSide, 0x12, kConnectID, u"station-b", u"{00000000-DEAD-BEEF-0000-000000000000}");
  ASSERT_EQ(Deliver(kClient, request.data(), static_cast<uint32_t>(request.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, 0, &sent));
  EXPECT_FALSE(sent.container);
  ASSERT_EQ(sent.bytes.size(), 40u);
  const QvETelegramHeader h = HeaderOf(sent.bytes);
  EXPECT_EQ(h.SendToID, kClientSide);
  EXPECT_EQ(h.SenderID, QVE_NO_ID);
  EXPECT_EQ(h.Status, 0x80004005u);
  EXPECT_EQ(h.SendID, 0x12u);
  EXPECT_EQ(h.ConnectID, kConnectID);
  EXPECT_EQ(DataWord(sent.bytes, 0), QVE_NO_ID);
  EXPECT_EQ(DataWord(sent.bytes, 1), 2u);
  EXPECT_TRUE(app_->Notices().empty());
  const std::vector<DiagEvent> events = host_->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, 5);
  EXPECT_EQ(events.back().application, u"{00000000-DEAD-BEEF-0000-000000000000}");
  EXPECT_EQ(events.back().peer, u"REMOTEPC");
  EXPECT_EQ(events.back().protocol, u"FAKE");
}

TEST_F(RoutingTest, UuidTextWithoutTerminatorIsReadWithinItsField) {
  auto request = ConnectRequest(kClientSide, 0x13, kConnectID, u"station-c", kUuid);
  // Fill the UUID field to its end without a terminator: the text read is
  // the field's 40 characters, which names no installed service.
  for (size_t i = 32 + 134; i < request.size(); i += 2) {
    request[i] = 'A';
    request[i + 1] = 0;
  }
  request.push_back('B');  // a byte past the field, inside the message
  request.push_back(0);
  ASSERT_EQ(Deliver(kClient, request.data(), static_cast<uint32_t>(request.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, 0, &sent));
  EXPECT_EQ(HeaderOf(sent.bytes).Status, 0x80004005u);
  ASSERT_FALSE(host_->Events().empty());
  EXPECT_EQ(host_->Events().back().application, std::u16string(40, u'A'));
}

// The service's UUID text names it in either letter case and with or
// without braces; another UUID names no service.
struct UuidSpellingCase {
  const char* name;
  const char16_t* uuid;
  bool found;
};

class UuidSpelling : public RoutingTest, public ::testing::WithParamInterface<UuidSpellingCase> {};

TEST_P(UuidSpelling, FindsTheServiceByItsValue) {
  const auto request = ConnectRequest(kClientSide, 0x15, kConnectID, u"station-e", GetParam().uuid);
  ASSERT_EQ(Deliver(kClient, request.data(), static_cast<uint32_t>(request.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, 0, &sent));
  // A connect that reaches the application is answered in a container.
  const std::vector<uint8_t>& answer = sent.container ? sent.telegrams.at(0) : sent.bytes;
  EXPECT_EQ(HeaderOf(answer).Status, GetParam().found ? 0u : 0x80004005u);
  EXPECT_EQ(stub_->ClientCount(), GetParam().found ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, UuidSpelling,
    ::testing::Values(UuidSpellingCase{"LowerCaseBraced", u"{6b1a2c3d-0001-4a5b-8c9d-0e1f20314253}", true},
                      UuidSpellingCase{"UpperCasePlain", u"6B1A2C3D-0001-4A5B-8C9D-0E1F20314253", true},
                      UuidSpellingCase{"LowerCasePlain", u"6b1a2c3d-0001-4a5b-8c9d-0e1f20314253", true},
                      UuidSpellingCase{"AnotherUuid", u"6b1a2c3d-0001-4a5b-8c9d-0e1f20314254", false},
                      UuidSpellingCase{"NotAUuid", u"6b1a2c3d-0001-4a5b-8c9d-0e1f2031425", false}),
    [](const ::testing::TestParamInfo<UuidSpellingCase>& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, ConnectRequestWithShortDataIsDroppedUnanswered) {
  auto request = ConnectRequest(kClientSide, 0x14, kConnectID, u"station-d", kUuid);
  request.resize(32 + 200);
  ASSERT_EQ(Deliver(kClient, request.data(), static_cast<uint32_t>(request.size())), S_OK);
  // A following call to an unknown stub is the first thing answered.
  std::vector<uint8_t> answer;
  ASSERT_TRUE(Call(0x00990001, 0x77, {}, &answer));
  EXPECT_EQ(HeaderOf(answer).SendID, 0x77u);
  EXPECT_EQ(SentCount(kClient), 1u);
}

struct UnknownStubCase {
  const char* name;
  uint16_t msg_id;
  uint32_t sender;
  bool answered;
};

class UnknownStub : public RoutingTest, public ::testing::WithParamInterface<UnknownStubCase> {};

TEST_P(UnknownStub, SynchronousCallsGetAnErrorAnswerOthersNone) {
  const auto t = Telegram(0x00990001, GetParam().sender, 0x55, kConnectID, GetParam().msg_id, Bytes("x"));
  ASSERT_EQ(Deliver(kClient, t.data(), static_cast<uint32_t>(t.size())), S_OK);
  // A marker call whose error answer follows whatever the first produced.
  std::vector<uint8_t> marker;
  const auto m = Telegram(0x00990001, kClientSide, 0x66, kConnectID, QVE_RPC_CLIENTSYNCHRON, {});
  ASSERT_EQ(Deliver(kClient, m.data(), static_cast<uint32_t>(m.size())), S_OK);
  Sent first;
  ASSERT_TRUE(SentMessage(kClient, 0, &first));
  const QvETelegramHeader h = HeaderOf(first.bytes);
  if (GetParam().answered) {
    ASSERT_EQ(first.bytes.size(), 32u);
    EXPECT_EQ(h.SendID, 0x55u);
    EXPECT_EQ(h.SendToID, GetParam().sender);
    EXPECT_EQ(h.SenderID, QVE_NO_ID);
    EXPECT_EQ(h.Status, 0x80004005u);
    EXPECT_EQ(h.MsgID, GetParam().msg_id);
    EXPECT_EQ(h.ConnectID, kConnectID);
    Sent second;
    ASSERT_TRUE(SentMessage(kClient, 1, &second));
    EXPECT_EQ(HeaderOf(second.bytes).SendID, 0x66u);
  } else {
    EXPECT_EQ(h.SendID, 0x66u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UnknownStub,
    ::testing::Values(UnknownStubCase{"ClientSynchronousCall", QVE_RPC_CLIENTSYNCHRON, kClientSide, true},
                      UnknownStubCase{"CallWithoutSender", QVE_RPC_CLIENTSYNCHRON, QVE_NO_ID, false},
                      UnknownStubCase{"ApplicationData", 6, kClientSide, false},
                      UnknownStubCase{"ServerCallAnswer", QVE_RPC_SERVERSYNCHRON, kClientSide, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, RefusedSynchronousCallIsAnsweredOnce) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  app_->CloseReceiver(static_cast<uint16_t>(server_side & 0xFFFF));
  // The first message after the receiver closed still fits the free block
  // (the channel reports it sent); the next one is refused.
  const auto lost = Telegram(server_side, kClientSide, 0x0400, kConnectID, 6, Bytes("first"));
  ASSERT_EQ(Deliver(kClient, lost.data(), static_cast<uint32_t>(lost.size())), S_OK);
  const DWORD before = SentCount(kClient);
  const auto call = Telegram(server_side, kClientSide, 0x0401, kConnectID, QVE_RPC_CLIENTSYNCHRON, Bytes("lost"));
  ASSERT_EQ(Deliver(kClient, call.data(), static_cast<uint32_t>(call.size())), S_OK);
  // The marker passes the same server stub (to a client stub it does not
  // have), so its answer follows the call's.
  const uint32_t unknown_client = static_cast<uint32_t>(kServerStubID) << 16 | 0x7777;
  const auto marker = Telegram(unknown_client, kClientSide, 0x0402, kConnectID, QVE_RPC_CLIENTSYNCHRON, {});
  ASSERT_EQ(Deliver(kClient, marker.data(), static_cast<uint32_t>(marker.size())), S_OK);
  std::vector<uint32_t> send_ids;
  for (DWORD i = before;; ++i) {
    Sent sent;
    ASSERT_TRUE(SentMessage(kClient, i, &sent));
    for (const auto& t : sent.telegrams) {
      send_ids.push_back(HeaderOf(t).SendID);
      if (HeaderOf(t).SendID == 0x0401) {
        EXPECT_EQ(HeaderOf(t).Status, 0x80004005u);
      }
    }
    if (send_ids.back() == 0x0402) break;
  }
  EXPECT_EQ(send_ids, (std::vector<uint32_t>{0x0401, 0x0402}));
}

TEST_F(RoutingTest, CallWithAForeignConnectIDIsRefused) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  std::vector<uint8_t> answer;
  const DWORD before = SentCount(kClient);
  const auto call = Telegram(server_side, kClientSide, 0x0501, kConnectID + 1, QVE_RPC_CLIENTSYNCHRON, Bytes("old"));
  ASSERT_EQ(Deliver(kClient, call.data(), static_cast<uint32_t>(call.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, before, &sent));
  EXPECT_EQ(HeaderOf(sent.telegrams[0]).Status, 0x80004005u);
  EXPECT_EQ(HeaderOf(sent.telegrams[0]).SendID, 0x0501u);
  EXPECT_TRUE(app_->Messages().empty());
}

TEST_F(RoutingTest, ApplicationThatRefusesGetsNoConnectedEntry) {
  app_->SetAccept(false);
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  EXPECT_EQ(server_side, QVE_NO_ID);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, 0, &sent));
  EXPECT_EQ(HeaderOf(sent.telegrams[0]).Status, 0u);
  EXPECT_EQ(HeaderOf(sent.telegrams[0]).SenderID, QVE_NO_ID);
  const std::vector<uint16_t> codes = EventCodes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 4), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 5), 1);
  EXPECT_EQ(stub_->ClientCount(), 0u);
}

struct EndCase {
  const char* name;
  uint16_t msg_id;
  const char* notice;
  uint16_t diag_code;
};

class ClientEnd : public RoutingTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ClientEnd, ReachesTheApplication) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  const auto t = QvEBuildEndTelegram(GetParam().msg_id, server_side, kClientSide, kConnectID);
  ASSERT_EQ(Deliver(kClient, t, 32), S_OK);
  QvETransportFree(t);
  ASSERT_TRUE(app_->WaitForNotices(2, 10000));
  const auto notices = app_->Notices();
  EXPECT_EQ(notices[1].what, GetParam().notice);
  EXPECT_EQ(notices[1].client_stub_id, server_side & 0xFFFF);
  EXPECT_EQ(stub_->ClientCount(), 0u);
  // The diagnosis event follows the notification on the stub's thread.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return EventCodes().back() == GetParam().diag_code; },
                                   zyl::test::kDefaultWait));
  // The client stub is gone: a call to it gets the error answer.
  std::vector<uint8_t> answer;
  ASSERT_TRUE(Call(server_side, 0x0601, Bytes("late"), &answer));
  EXPECT_EQ(HeaderOf(answer).Status, 0x80004005u);
}

INSTANTIATE_TEST_SUITE_P(
    Telegrams, ClientEnd,
    ::testing::Values(EndCase{"OrderlyDisconnect", QVE_RPC_CLIENTDISCONNECT, "disconnect", 6},
                      EndCase{"ClientRundown", QVE_RPC_CLIENTRUNDOWN, "rundown", 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, LossOfAPhysicalConnectionRunsDownItsClientsOnly) {
  ASSERT_EQ(Connect(8, u"OTHERPC"), S_OK);
  const uint32_t a = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  const uint32_t b = OpenLogicalConnection(kClient, kClientSide + 1, kConnectID + 1);
  const uint32_t c = OpenLogicalConnection(8, 0x00300001, 1);
  ASSERT_NE(a, QVE_NO_ID);
  ASSERT_NE(b, QVE_NO_ID);
  ASSERT_NE(c, QVE_NO_ID);
  ASSERT_EQ(event_(kClient, 3, nullptr), S_OK);
  ASSERT_TRUE(app_->WaitForNotices(5, 10000));
  std::vector<uint16_t> rundowns;
  for (const AppNotice& n : app_->Notices())
    if (n.what == "rundown") rundowns.push_back(n.client_stub_id);
  std::sort(rundowns.begin(), rundowns.end());
  EXPECT_EQ(rundowns, (std::vector<uint16_t>{static_cast<uint16_t>(a), static_cast<uint16_t>(b)}));
  EXPECT_EQ(stub_->ClientCount(), 1u);
  // The other client still reaches the application.
  const DWORD before = SentCount(8);
  const auto call = Telegram(c, 0x00300001, 0x0701, 1, QVE_RPC_CLIENTSYNCHRON, Bytes("alive"));
  ASSERT_EQ(Deliver(8, call.data(), static_cast<uint32_t>(call.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(8, before, &sent));
  EXPECT_EQ(DataOf(sent.telegrams[0]), Bytes("echo:alive"));
}

TEST_F(RoutingTest, DisconnectOfAPhysicalConnectionIsARundownForTheApplication) {
  const uint32_t a = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(a, QVE_NO_ID);
  ASSERT_EQ(event_(kClient, PAL_SERVER_DISCONNECTED, nullptr), S_OK);
  ASSERT_TRUE(app_->WaitForNotices(2, 10000));
  EXPECT_EQ(app_->Notices()[1].what, "rundown");
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return EventCodes().back() == 6; }, zyl::test::kDefaultWait));
}

TEST_F(RoutingTest, RemovingTheApplicationRunsDownItsClients) {
  const uint32_t a = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(a, QVE_NO_ID);
  const DWORD before = SentCount(kClient);
  ASSERT_EQ(stub_->Rundown(), S_OK);
  stub_->Release();
  stub_ = nullptr;
  // The listener was idle and is gone; the rundown telegram left before it.
  EXPECT_FALSE(listening_());
  ASSERT_EQ(SentCount(kClient), before + 1);
  Sent sent;
  ASSERT_TRUE(SentMessage(kClient, before, &sent));
  ASSERT_EQ(sent.telegrams.size(), 1u);
  const QvETelegramHeader h = HeaderOf(sent.telegrams[0]);
  EXPECT_EQ(sent.telegrams[0].size(), 32u);
  EXPECT_EQ(h.MsgID, QVE_RPC_CLIENTRUNDOWN);
  EXPECT_EQ(h.SendToID, kClientSide);
  EXPECT_EQ(h.SenderID, QVE_NO_ID);
  EXPECT_EQ(h.ConnectID, kConnectID);
}

TEST_F(RoutingTest, UndeliverableServerCallIsAnsweredToTheApplication) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  const auto client_id = static_cast<uint16_t>(server_side & 0xFFFF);
  set_send_result_(static_cast<HRESULT>(0x80008501u));
  ASSERT_EQ(app_->Send(client_id, QVE_RPC_SERVERSYNCHRON, 0x0801, Bytes("call")), S_OK);
  ASSERT_TRUE(app_->WaitForMessages(1, 10000));
  const AppMessage answer = app_->Messages()[0];
  EXPECT_EQ(+(answer.header.AddressWord), 0xFFFFFFFFu);
  EXPECT_EQ(+(answer.header.HighWord), 0x0801);
  EXPECT_EQ(+(answer.header.KindWord & 0xFFFF), QVE_RPC_SERVERSYNCHRON);
  ASSERT_EQ(answer.data.size(), 4u);
  uint32_t status = 0;
  std::memcpy(&status, answer.data.data(), 4);
  EXPECT_EQ(status, 0x80004005u);
  set_send_result_(S_OK);
}

// Every buffer given to the provider is released exactly once: by the
// provider, or by the binding when the provider refused it before taking it
// (the sanitizer's leak and double-free checks watch both).
TEST_F(RoutingTest, SendsTheProviderRefusesLeaveNoBufferBehind) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  const DWORD before = SentCount(kClient);
  auto send_calls = reinterpret_cast<PFN_FakePal_SendCalls>(GetProcAddress(library_, "FakePal_SendCalls"));
  ASSERT_NE(send_calls, nullptr);
  DWORD calls_before = send_calls();
  for (HRESULT refusal : {PAL_E_INVALID_ARG, static_cast<HRESULT>(0x80008501u)}) {
    set_send_result_(refusal);
    const auto call = Telegram(server_side, kClientSide, 0x0A01, kConnectID, QVE_RPC_CLIENTSYNCHRON, Bytes("x"));
    ASSERT_EQ(Deliver(kClient, call.data(), static_cast<uint32_t>(call.size())), S_OK);
    ASSERT_TRUE(app_->WaitForMessages(refusal == PAL_E_INVALID_ARG ? 1 : 2, 10000));
    // The application's answer has been handed to the provider (and refused).
    EXPECT_TRUE(zyl::test::WaitUntil([&] { return send_calls() > calls_before; }, zyl::test::kDefaultWait));
    calls_before = send_calls();
  }
  set_send_result_(S_OK);
  std::vector<uint8_t> answer;
  ASSERT_TRUE(Call(server_side, 0x0A02, Bytes("y"), &answer));
  EXPECT_EQ(HeaderOf(answer).SendID, 0x0A02u);
  EXPECT_EQ(DataOf(answer), Bytes("echo:y"));
  EXPECT_EQ(SentCount(kClient), before + 1);
}

TEST_F(RoutingTest, ServerCallThatCannotBeQueuedIsAnsweredAtOnce) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  COnePALServer* listener = host_->GetOnePALServer(kProtocol);
  ASSERT_NE(listener, nullptr);
  COnePhysPALConnection* connection = listener->GetOnePhysPALConnectionRef(0, kClient);
  ASSERT_NE(connection, nullptr);
  connection->SetActive(0);
  const auto client_id = static_cast<uint16_t>(server_side & 0xFFFF);
  ASSERT_EQ(app_->Send(client_id, QVE_RPC_SERVERSYNCHRON, 0x0802, Bytes("call")), S_OK);
  ASSERT_TRUE(app_->WaitForMessages(1, 10000));
  const AppMessage answer = app_->Messages()[0];
  EXPECT_EQ(+answer.header.AddressWord, 0xFFFFFFFFu);
  EXPECT_EQ(+answer.header.HighWord, 0x0802);
  ASSERT_EQ(answer.data.size(), 4u);
  connection->SetActive(1);
  connection->Release();
  listener->Release();
}

TEST_F(RoutingTest, ApplicationSendsFailAtOnceWhenItsClientIsGone) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  ASSERT_EQ(event_(kClient, PAL_SERVER_DISCONNECTED, nullptr), S_OK);
  ASSERT_TRUE(app_->WaitForNotices(2, 10000));
  // The client stub has closed its channels: the application's call fails
  // instead of waiting for an answer that cannot come.
  EXPECT_EQ(app_->Send(static_cast<uint16_t>(server_side & 0xFFFF), QVE_RPC_SERVERSYNCHRON, 0x0803,
                       Bytes("call")),
            E_ABORT);
}

struct InfoCase {
  const char* name;
  uint32_t flag;
  VARTYPE vt;
  std::u16string text;
  uint32_t number;
};

class ClientInfo : public RoutingTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(ClientInfo, AnswersTheFlagTable) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  const InfoCase& c = GetParam();
  VARIANT v;
  VariantInit(&v);
  const HRESULT hr = stub_->GetClientInfo(static_cast<uint16_t>(server_side), c.flag, &v);
  if (c.vt == VT_ERROR) {
    EXPECT_EQ(hr, E_FAIL);
    return;
  }
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(v.vt, c.vt);
  if (c.vt == VT_BSTR) {
    EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), c.text);
  } else {
    EXPECT_EQ(v.ulVal, c.number);
  }
  VariantClear(&v);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ClientInfo,
    ::testing::Values(
        InfoCase{"Uuid", 1, VT_BSTR, kAppUuid, 0},
        InfoCase{"UuidLength", 0x8001, VT_UI4, u"", 38},
        InfoCase{"ProtocolName", 2, VT_BSTR, u"FAKE", 0},
        InfoCase{"PeerName", 3, VT_BSTR, u"REMOTEPC", 0},
        InfoCase{"PeerNameAgain", 6, VT_BSTR, u"REMOTEPC", 0},
        InfoCase{"PeerNameLength", 0x8006, VT_UI4, u"", 8},
        InfoCase{"Empty4", 4, VT_BSTR, u"", 0},
        InfoCase{"Empty5Length", 0x8005, VT_UI4, u"", 0},
        InfoCase{"InfoCode4", 7, VT_UI4, u"", 74},
        InfoCase{"InfoCode5", 8, VT_UI4, u"", 75},
        InfoCase{"NumberLength", 0x8007, VT_UI4, u"", 4},
        InfoCase{"ProtocolFlag", 9, VT_UI4, u"", 0x8},
        InfoCase{"InstalledProtocols", 10, VT_UI4, u"", 0x8},
        InfoCase{"ConnectName", 255, VT_BSTR, u"station-a", 0},
        InfoCase{"ZeroUnknown", 0, VT_ERROR, u"", 0},
        InfoCase{"ElevenUnknown", 11, VT_ERROR, u"", 0},
        InfoCase{"ConnectNameLengthUnknown", 0x80FF, VT_ERROR, u"", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, ClientInfoOfAnUnknownClientIsEmpty) {
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(stub_->GetClientInfo(0x1234, 255, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(stub_->GetClientInfo(0x1234, 1, nullptr), E_FAIL);
}

struct MalformedCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Header(uint16_t version, uint16_t offset, size_t total) {
  std::vector<uint8_t> b(total, 0);
  if (total >= 2) std::memcpy(b.data(), &version, 2);
  if (total >= 4) std::memcpy(b.data() + 2, &offset, 2);
  return b;
}

class Malformed : public RoutingTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, IsRefusedWithoutHarmToOtherClients) {
  ASSERT_EQ(Connect(8, u"OTHERPC"), S_OK);
  const uint32_t good = OpenLogicalConnection(8, 0x00300001, 1);
  ASSERT_NE(good, QVE_NO_ID);
  const auto& bytes = GetParam().bytes;
  EXPECT_EQ(Deliver(kClient, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())),
            E_FAIL);
  const DWORD before = SentCount(8);
  const auto call = Telegram(good, 0x00300001, 0x0901, 1, QVE_RPC_CLIENTSYNCHRON, Bytes("still"));
  ASSERT_EQ(Deliver(8, call.data(), static_cast<uint32_t>(call.size())), S_OK);
  Sent sent;
  ASSERT_TRUE(SentMessage(8, before, &sent));
  EXPECT_EQ(DataOf(sent.telegrams[0]), Bytes("echo:still"));
  EXPECT_EQ(SentCount(kClient), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Telegrams, Malformed,
    ::testing::Values(MalformedCase{"Empty", {}},
                      MalformedCase{"ShorterThan20", Header(0x1020, 32, 19)},
                      MalformedCase{"ShorterThanHeader", Header(0x1020, 20, 24)},
                      MalformedCase{"HeaderSizeAboveDataOffset", Header(0x1020, 16, 48)},
                      MalformedCase{"DataOffsetBeyondEnd", Header(0x1020, 40, 36)},
                      MalformedCase{"Container", Header(0x2008, 8, 64)},
                      MalformedCase{"UnknownVersion", Header(0x3020, 32, 40)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, StatusLinesShowClientsAndConnections) {
  const uint32_t server_side = OpenLogicalConnection(kClient, kClientSide, kConnectID);
  ASSERT_NE(server_side, QVE_NO_ID);
  std::u16string text;
  stub_->DumpClients(&text);
  EXPECT_NE(text.find(u" 1 Registered clients:\r\n ClientId: "), std::u16string::npos);
  EXPECT_NE(text.find(u" ->  Computer: REMOTEPC -> PAL: FAKE -> connection: station-a\r\n"),
            std::u16string::npos);
  COnePALServer* listener = host_->GetOnePALServer(kProtocol);
  ASSERT_NE(listener, nullptr);
  std::u16string status;
  listener->WriteStatus(&status);
  listener->Release();
  EXPECT_EQ(status.substr(0, 44), u" PAL FAKE server listening: has 1 connection");
}

}  // namespace
}  // namespace harbek_test
