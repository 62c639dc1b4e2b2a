// The send path of a physical connection: a telegram that finds nothing
// ahead of it leaves on the caller's thread; telegrams queued behind a send
// in progress leave one by one, or packed into containers for a client
// that accepts them (the packing table: elements below 4000 bytes together,
// a large telegram alone, at most 16 per container), in the order they
// came; the send statistics count the containers; an inactive connection
// refuses telegrams; the connect state of a peer computer in the
// information map follows all of its connections, not only the latest.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "central/info/ketterly.h"
#include "central/server/physical_connection.h"
#include "central/server/tests/data_path_fixture.h"
#include "platform/base/guid.h"
#include "platform/base/memory.h"

namespace harbek_test {
namespace {

constexpr DWORD kConnectionClient = 9;

std::vector<uint8_t> MakeTelegram(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> t(length);
  QvETelegramHeader h{QVE_TELEGRAM_VERSION_HEADER, 32, 0x00010002, 0x00030004, QVE_NO_ID, 0,
                      seed, 7, 6, 0, QVE_FLAG_CONTAINERS};
  std::memcpy(t.data(), &h, sizeof(h));
  for (uint32_t i = sizeof(h); i < length; ++i) t[i] = static_cast<uint8_t>(seed + i);
  return t;
}

void* ToTransport(const std::vector<uint8_t>& t) {
  void* block = QvETransportAlloc(static_cast<uint32_t>(t.size()));
  std::memcpy(block, t.data(), t.size());
  return block;
}

class PhysicalConnectionTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    InstallApp();
    ASSERT_EQ(Connect(kConnectionClient, u"PACKER"), S_OK);
    listener_ = host_->GetOnePALServer(kProtocol);
    ASSERT_NE(listener_, nullptr);
    connection_ = listener_->GetOnePhysPALConnectionRef(0, kConnectionClient);
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override {
    if (hold_) hold_(FALSE);
    if (holder_.joinable()) holder_.join();
    if (connection_) connection_->Release();
    if (listener_) listener_->Release();
    DataPathTest::TearDown();
  }
  // Holds a send inside the provider with one telegram (sent on a thread of
  // its own, which finds nothing ahead of it), so that the telegrams queued
  // next wait and are taken together by the send thread.
  void HoldSendThread() {
    hold_(TRUE);
    holder_ = std::thread(
        [this] { hold_result_ = connection_->QueueSend(ToTransport(MakeTelegram(32, 0xEE)), 32); });
    ASSERT_TRUE(wait_held_(10000));
  }
  // Lets the held send go on; the holding telegram was taken.
  void LetGo() {
    hold_(FALSE);
    holder_.join();
    EXPECT_EQ(hold_result_.load(), S_OK);
  }
  COnePALServer* listener_ = nullptr;
  std::thread holder_;
  std::atomic<HRESULT> hold_result_{E_PENDING};
  COnePhysPALConnection* connection_ = nullptr;
};

struct ConnectionPackingCase {
  const char* name;
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> container_sizes;
  std::vector<uint16_t> container_counts;
};

class PackingTable : public PhysicalConnectionTest,
                     public ::testing::WithParamInterface<ConnectionPackingCase> {};

TEST_P(PackingTable, TelegramsLeaveInContainersOfTheTable) {
  const ConnectionPackingCase& c = GetParam();
  connection_->SetContainerMode(true);
  uint32_t before[COnePhysPALConnection::kStatisticsSlots + 1] = {};
  for (int n = 1; n <= COnePhysPALConnection::kStatisticsSlots; ++n)
    before[n] = COnePhysPALConnection::ContainersSent(n);
  HoldSendThread();
  std::vector<std::vector<uint8_t>> queued;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    queued.push_back(MakeTelegram(c.lengths[i], static_cast<uint8_t>(i + 1)));
    ASSERT_EQ(connection_->QueueSend(ToTransport(queued.back()), c.lengths[i]), S_OK);
  }
  LetGo();
  // Message 0 is the holding telegram (a container of one).
  std::vector<std::vector<uint8_t>> received;
  for (size_t k = 0; k < c.container_sizes.size(); ++k) {
    Sent sent;
    ASSERT_TRUE(SentMessage(kConnectionClient, static_cast<DWORD>(k + 1), &sent)) << "container " << k;
    ASSERT_TRUE(sent.container);
    EXPECT_EQ(sent.bytes.size(), c.container_sizes[k]) << "container " << k;
    EXPECT_EQ(sent.count, c.container_counts[k]) << "container " << k;
    QvEContainerHeader h;
    std::memcpy(&h, sent.bytes.data(), sizeof(h));
    EXPECT_EQ(h.VersionAndHeaderSize, 0x2008);
    EXPECT_EQ(h.DataOffset, 8);
    EXPECT_EQ(h.Flags, 0x0010);
    received.insert(received.end(), sent.telegrams.begin(), sent.telegrams.end());
  }
  EXPECT_EQ(received, queued);
  EXPECT_EQ(SentCount(kConnectionClient), c.container_sizes.size() + 1);
  std::vector<uint32_t> grew(COnePhysPALConnection::kStatisticsSlots + 1, 0);
  for (uint16_t count : c.container_counts) ++grew[count];
  ++grew[1];  // the holding telegram
  for (int n = 1; n <= COnePhysPALConnection::kStatisticsSlots; ++n)
    EXPECT_EQ(COnePhysPALConnection::ContainersSent(n) - before[n], grew[n]) << n << " telegrams";
}

INSTANTIATE_TEST_SUITE_P(
    Containers, PackingTable,
    ::testing::Values(
        ConnectionPackingCase{"ThreeOf100", {100, 100, 100}, {320}, {3}},
        ConnectionPackingCase{"LargeTelegramAlone", {5000, 100}, {5012, 112}, {1, 1}},
        ConnectionPackingCase{"SeventeenTakenAsSixteenAndOne",
                    std::vector<uint32_t>(17, 50),
                    {8 + 16 * 54, 8 + 54},
                    {16, 1}},
        ConnectionPackingCase{"ElementsReachingTheLimitSplit", {1996, 1996}, {2008, 2008}, {1, 1}},
        ConnectionPackingCase{"ElementsBelowTheLimitShare", {1995, 1996}, {8 + 1999 + 2000}, {2}}),
    [](const ::testing::TestParamInfo<ConnectionPackingCase>& info) { return std::string(info.param.name); });

TEST_F(PhysicalConnectionTest, WithoutContainerModeEveryTelegramLeavesAlone) {
  HoldSendThread();
  std::vector<std::vector<uint8_t>> queued;
  for (uint8_t i = 0; i < 3; ++i) {
    queued.push_back(MakeTelegram(100 + i, i));
    ASSERT_EQ(connection_->QueueSend(ToTransport(queued.back()), 100 + i), S_OK);
  }
  LetGo();
  for (DWORD k = 0; k < 3; ++k) {
    Sent sent;
    ASSERT_TRUE(SentMessage(kConnectionClient, k + 1, &sent));
    EXPECT_FALSE(sent.container);
    EXPECT_EQ(sent.bytes, queued[k]);
  }
}

TEST_F(PhysicalConnectionTest, ATelegramWithNothingAheadLeavesBeforeQueueSendReturns) {
  for (bool containers : {false, true}) {
    connection_->SetContainerMode(containers);
    const size_t before = SentCount(kConnectionClient);
    const std::vector<uint8_t> telegram = MakeTelegram(64, containers ? 1 : 2);
    ASSERT_EQ(connection_->QueueSend(ToTransport(telegram), 64), S_OK);
    // No wait: the provider has it already.
    ASSERT_EQ(SentCount(kConnectionClient), before + 1) << containers;
    Sent sent;
    ASSERT_TRUE(SentMessage(kConnectionClient, static_cast<DWORD>(before), &sent));
    EXPECT_EQ(sent.container, containers);
    if (containers) {
      EXPECT_EQ(sent.telegrams, (std::vector<std::vector<uint8_t>>{telegram}));
    } else {
      EXPECT_EQ(sent.bytes, telegram);
    }
    EXPECT_EQ(connection_->QueuedCount(), 0u);
    EXPECT_TRUE(connection_->Flush(0));
  }
}

TEST_F(PhysicalConnectionTest, SendersOfSeveralThreadsBehindASlowPeerKeepEachThreadsOrder) {
  // Each thread's telegrams carry its number and a running count; while
  // the provider holds a send, the others queue behind it for the send
  // thread; once it lets go, a telegram that finds nothing ahead leaves on
  // its sender's thread again.
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  HoldSendThread();
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  std::atomic<int> queued{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<uint8_t> telegram = MakeTelegram(40, static_cast<uint8_t>(t));
        telegram[36] = static_cast<uint8_t>(i);
        if (FAILED(connection_->QueueSend(ToTransport(telegram), 40))) ++failed;
        // Half of them queue behind the held send, the rest come after.
        if (i == kEach / 2 - 1 && ++queued == kThreads) LetGo();
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(connection_->Flush(10000));
  const size_t total = SentCount(kConnectionClient);
  ASSERT_EQ(total, 1u + kThreads * kEach);
  int next[kThreads] = {};
  for (size_t k = 1; k < total; ++k) {
    Sent sent;
    ASSERT_TRUE(SentMessage(kConnectionClient, static_cast<DWORD>(k), &sent));
    ASSERT_EQ(sent.bytes.size(), 40u);
    const int t = static_cast<int>(HeaderOf(sent.bytes).SendID);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(sent.bytes[36], next[t]) << "thread " << t << " message " << k;
    next[t] = sent.bytes[36] + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << t;
}

TEST_F(PhysicalConnectionTest, InactiveConnectionRefusesAndLeavesTheBufferWithTheCaller) {
  connection_->SetActive(0);
  void* block = ToTransport(MakeTelegram(40, 1));
  EXPECT_EQ(connection_->QueueSend(block, 40), E_FAIL);
  QvETransportFree(block);
  connection_->SetActive(1);
  EXPECT_EQ(connection_->QueueSend(ToTransport(MakeTelegram(40, 2)), 40), S_OK);
  Sent sent;
  EXPECT_TRUE(SentMessage(kConnectionClient, 0, &sent));
}

TEST_F(PhysicalConnectionTest, StateChangesAreWrittenToTheDiagnosisFile) {
  connection_->SetActive(0);
  connection_->SetActive(0);
  connection_->SetActive(1);
  std::vector<uint16_t> codes;
  for (const DiagEvent& e : host_->Events()) {
    if (e.code == 1 || e.code == 3) {
      codes.push_back(e.code);
      EXPECT_EQ(e.peer, u"PACKER");
      EXPECT_EQ(e.protocol, u"FAKE");
    }
  }
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 3, 1}));
}

TEST_F(PhysicalConnectionTest, StatusShowsPeerAndQueueLength) {
  std::u16string text;
  connection_->WriteStatus(&text);
  EXPECT_EQ(text, u"  PACKER: Send to client queue size:0\r\n");
  uint32_t flag = 0;
  EXPECT_EQ(connection_->GetProtocolFlag(&flag), S_OK);
  EXPECT_EQ(flag, 0x8u);
}

// The information map's entry of computer PACKER, made as the client stub
// of its application connection makes it, with 3 active hosts.
class PeerConnectStateTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    ASSERT_TRUE(zyl::platform::ParseGuid(std::u16string_view(kPhysicalGuid), &physical_));
    InstallApp();
    ASSERT_EQ(KetterlyS_ClientAdd(u"PACKER", &physical_, u"FAKE"), S_OK);
    ASSERT_EQ(KetterlyS_ClientUseAsActiveHost(u"PACKER", 3), S_OK);
  }
  void TearDown() override {
    KetterlyS_ClientRemove(u"PACKER", &physical_);
    DataPathTest::TearDown();
  }
  // "<physical-connection state> <computer's state> <active hosts>" of
  // PACKER, or the error of the look-up.
  std::string Entry() {
    KetterlySClient* records = nullptr;
    uint16_t count = 0;
    const HRESULT hr = KetterlyS_GetClientInfoArray(u"PACKER", &records, &count);
    std::string text = "hr " + std::to_string(hr);
    uint16_t physical = 0, computer = 0;
    if (SUCCEEDED(hr) && count == 1 && SUCCEEDED(records[0].GetConnectState(&physical_, &physical)) &&
        SUCCEEDED(records[0].GetConnectState(nullptr, &computer)))
      text = std::to_string(physical) + " " + std::to_string(computer) + " " +
             std::to_string(records[0].GetActiveHostCount());
    CoTaskMemFree(records);
    return text;
  }
  static constexpr const char16_t* kPhysicalGuid = u"F7529914-2A57-4C7A-9B18-614BE73C9276";
  GUID physical_{};
};

// One provider event and the entry it leaves.
struct PeerStep {
  DWORD event;  // PAL_SERVER_CONNECTED, PAL_SERVER_DISCONNECTED, or 0: the application goes
  DWORD client;
  const char16_t* computer;
  const char* entry;
};

struct PeerConnectCase {
  const char* name;
  std::vector<PeerStep> steps;
};

void PrintTo(const PeerConnectCase& c, std::ostream* os) { *os << c.name; }

class PeerConnectTable : public PeerConnectStateTest,
                         public ::testing::WithParamInterface<PeerConnectCase> {};

TEST_P(PeerConnectTable, ComputerIsConnectedWhileAnyOfItsConnectionsLives) {
  EXPECT_EQ(Entry(), "0 0 3");
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const PeerStep& step = GetParam().steps[i];
    if (step.event == 0) {
      // Removing the only application leaves the listener idle: it runs
      // down with its connections.
      ASSERT_EQ(stub_->Rundown(), S_OK);
      stub_->Release();
      stub_ = nullptr;
      ASSERT_FALSE(listening_());
    } else {
      ASSERT_EQ(event_(step.client, step.event, step.computer), S_OK) << "step " << i;
    }
    EXPECT_EQ(Entry(), step.entry) << "step " << i;
  }
}

constexpr DWORD kUp = PAL_SERVER_CONNECTED;
constexpr DWORD kDown = PAL_SERVER_DISCONNECTED;

INSTANTIATE_TEST_SUITE_P(
    Connections, PeerConnectTable,
    ::testing::Values(
        PeerConnectCase{"OneConnection", {{kUp, 1, u"PACKER", "2 2 3"}, {kDown, 1, nullptr, "1 1 0"}}},
        PeerConnectCase{"FirstOfTwoEnds",
                        {{kUp, 1, u"PACKER", "2 2 3"},
                         {kUp, 2, u"PACKER", "2 2 3"},
                         {kDown, 1, nullptr, "2 2 3"},
                         {kDown, 2, nullptr, "1 1 0"}}},
        PeerConnectCase{"LatestOfTwoEnds",
                        {{kUp, 1, u"PACKER", "2 2 3"},
                         {kUp, 2, u"PACKER", "2 2 3"},
                         {kDown, 2, nullptr, "2 2 3"},
                         {kDown, 1, nullptr, "1 1 0"}}},
        PeerConnectCase{"AnotherComputersConnectionsDoNotCount",
                        {{kUp, 1, u"PACKER", "2 2 3"},
                         {kUp, 2, u"STACKER", "2 2 3"},
                         {kDown, 1, nullptr, "1 1 0"},
                         {kDown, 2, nullptr, "1 1 0"}}},
        PeerConnectCase{"ConnectedAgainAfterTheLastEnded",
                        {{kUp, 1, u"PACKER", "2 2 3"},
                         {kDown, 1, nullptr, "1 1 0"},
                         {kUp, 2, u"PACKER", "2 2 0"},
                         {kUp, 3, u"PACKER", "2 2 0"},
                         {kDown, 3, nullptr, "2 2 0"}}},
        PeerConnectCase{"ListenerRundownEndsThemAll",
                        {{kUp, 1, u"PACKER", "2 2 3"},
                         {kUp, 2, u"PACKER", "2 2 3"},
                         {0, 0, nullptr, "1 1 0"}}}),
    [](const ::testing::TestParamInfo<PeerConnectCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harbek_test
