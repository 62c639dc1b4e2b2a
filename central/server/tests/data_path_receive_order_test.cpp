// The order in which received telegrams reach the application: a
// connection's telegrams arrive in the order the provider received them,
// whether they were handed straight on by the receiving thread or queued
// behind a handler that blocks; and a connection whose application handler
// blocks does not hold up the telegrams of another connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "central/access/channel/ipc_ring.h"
#include "central/server/tests/data_path_fixture.h"
#include "tests/support/wait.h"

namespace harbek_test {
namespace {

using namespace std::chrono_literals;

// Not one of the connection-changing or synchronous kinds: plain data.
constexpr uint16_t kPlainMsg = 0x0010;
constexpr DWORD kFirstClient = 7;

struct Link {
  DWORD client;
  uint32_t client_side;
  uint16_t connect_id;
  uint32_t server_side = QVE_NO_ID;
  uint16_t ClientStub() const { return static_cast<uint16_t>(server_side & 0xFFFF); }
};

class ReceiveOrderTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    InstallApp();
  }
  void TearDown() override {
    // A handler still held would keep the channels' threads for 20 s.
    for (const Link& link : links_)
      if (app_ != nullptr) app_->Hold(link.ClientStub(), false);
    DataPathTest::TearDown();
  }
  // `count` physical connections, each with one logical connection.
  void Open(int count) {
    for (int i = 0; i < count; ++i) {
      Link link{kFirstClient + static_cast<DWORD>(i), 0x00300001u + static_cast<uint32_t>(i),
                static_cast<uint16_t>(0x0050 + i)};
      ASSERT_EQ(Connect(link.client, u"REMOTEPC"), S_OK);
      link.server_side = OpenLogicalConnection(link.client, link.client_side, link.connect_id);
      ASSERT_NE(link.server_side, QVE_NO_ID);
      links_.push_back(link);
    }
  }
  HRESULT Post(const Link& link, uint32_t sequence) {
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &sequence, 4);
    const auto t = Telegram(link.server_side, link.client_side, static_cast<uint16_t>(sequence),
                            link.connect_id, kPlainMsg, data);
    return Deliver(link.client, t.data(), static_cast<uint32_t>(t.size()));
  }
  // Posts sequences [from, to) on `link` from a thread of its own; `posted`
  // counts them.
  std::future<bool> PostFrom(const Link& link, uint32_t from, uint32_t to,
                             std::atomic<uint32_t>* posted = nullptr) {
    return std::async(std::launch::async, [this, link, from, to, posted] {
      for (uint32_t n = from; n < to; ++n) {
        if (FAILED(Post(link, n))) return false;
        if (posted != nullptr) ++*posted;
      }
      return true;
    });
  }
  // The sequence numbers of the plain messages the application got from a
  // client, in the order it got them.
  std::vector<uint32_t> Received(const Link& link) {
    std::vector<uint32_t> sequences;
    for (const AppMessage& m : app_->Messages()) {
      if (m.client_stub_id != link.ClientStub() || (m.header.KindWord & 0xFFFF) != kPlainMsg ||
          m.data.size() != 4)
        continue;
      uint32_t n = 0;
      std::memcpy(&n, m.data.data(), 4);
      sequences.push_back(n);
    }
    return sequences;
  }
  bool AwaitReceived(const Link& link, size_t count) {
    return zyl::test::WaitUntil([&] { return Received(link).size() >= count; }, 10s);
  }
  static std::vector<uint32_t> Run(uint32_t count) {
    std::vector<uint32_t> all(count);
    for (uint32_t n = 0; n < count; ++n) all[n] = n;
    return all;
  }

  std::vector<Link> links_;
};

TEST_F(ReceiveOrderTest, AConnectionBehindABlockedHandlerDoesNotHoldUpAnother) {
  ASSERT_NO_FATAL_FAILURE(Open(2));
  const Link& slow = links_[0];
  const Link& other = links_[1];
  app_->Hold(slow.ClientStub(), true);
  // More than the application's channel holds: the later telegrams have to
  // wait for room behind the held handler. The receiving thread does not.
  constexpr uint32_t kFlood = 3 * kIpcRingBlocks;
  std::future<bool> flood = PostFrom(slow, 0, kFlood);
  const bool flood_returned = flood.wait_for(10s) == std::future_status::ready;
  if (!flood_returned) app_->Hold(slow.ClientStub(), false);
  ASSERT_TRUE(flood_returned) << "the receiving thread waited for the blocked handler";
  ASSERT_TRUE(flood.get());

  // The other connection's call is answered while the first is held.
  const DWORD before = SentCount(other.client);
  const std::string text = "ping";
  const auto call = Telegram(other.server_side, other.client_side, 0x0701, other.connect_id,
                             QVE_RPC_CLIENTSYNCHRON, std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_EQ(Deliver(other.client, call.data(), static_cast<uint32_t>(call.size())), S_OK);
  Sent answer;
  ASSERT_TRUE(SentMessage(other.client, before, &answer)) << "held up behind the other connection";
  ASSERT_EQ(answer.telegrams.size(), 1u);
  const std::vector<uint8_t>& t = answer.telegrams[0];
  EXPECT_EQ(HeaderOf(t).SendID, 0x0701u);
  EXPECT_EQ(std::string(t.begin() + 32, t.end()), "echo:ping");
  EXPECT_TRUE(Received(slow).empty());

  // Released, the held connection's telegrams all arrive, in order.
  app_->Hold(slow.ClientStub(), false);
  ASSERT_TRUE(AwaitReceived(slow, kFlood));
  EXPECT_EQ(Received(slow), Run(kFlood));
}

TEST_F(ReceiveOrderTest, ConcurrentConnectionsKeepTheirOrderWhileOneDrainsItsQueue) {
  ASSERT_NO_FATAL_FAILURE(Open(4));
  constexpr uint32_t kEach = 400;
  constexpr uint32_t kHeldFor = 120;  // more than the channel holds
  const Link& drained = links_[0];
  app_->Hold(drained.ClientStub(), true);
  std::atomic<uint32_t> posted{0};
  std::vector<std::future<bool>> senders;
  senders.push_back(PostFrom(drained, 0, kEach, &posted));
  for (size_t i = 1; i < links_.size(); ++i) senders.push_back(PostFrom(links_[i], 0, kEach));
  // Released while its sender goes on: the queue drains while new
  // telegrams arrive behind it, and then are handed on directly again.
  const bool reached = zyl::test::WaitUntil([&] { return posted.load() >= kHeldFor; }, 10s);
  app_->Hold(drained.ClientStub(), false);
  ASSERT_TRUE(reached);
  for (auto& sender : senders) {
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(sender.get());
  }
  for (const Link& link : links_) {
    ASSERT_TRUE(AwaitReceived(link, kEach)) << "client " << link.client;
    EXPECT_EQ(Received(link), Run(kEach)) << "client " << link.client;
  }
}

// The provider's buffer lasts only until its data callback returns (the
// fake provider overwrites and frees it then): a telegram the channel takes
// at once goes on from that buffer, one that cannot fit the channel's ring
// waits in the queue with a copy of its own. Either way every byte arrives.
TEST_F(ReceiveOrderTest, TelegramsArriveWholeWhetherHandedOnFromTheProvidersBufferOrQueued) {
  ASSERT_NO_FATAL_FAILURE(Open(1));
  const Link& link = links_[0];
  constexpr uint32_t kRing = kIpcRingBlocks * kIpcMaxFragment;
  const struct {
    const char* what;
    uint32_t bytes;
  } cases[] = {
      {"one fragment", 100},
      {"several fragments that fit the ring", 4 * kIpcMaxFragment + 3},
      {"the whole ring", kRing},
      {"larger than the ring", kRing + kIpcMaxFragment + 5},
  };
  std::vector<std::vector<uint8_t>> sent;
  uint16_t send_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data(c.bytes);
    for (uint32_t i = 0; i < c.bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + c.bytes);
    const auto t =
        Telegram(link.server_side, link.client_side, send_id++, link.connect_id, kPlainMsg, data);
    ASSERT_EQ(Deliver(link.client, t.data(), static_cast<uint32_t>(t.size())), S_OK);
    sent.push_back(std::move(data));
  }
  const auto arrived = [&] {
    std::vector<std::vector<uint8_t>> got;
    for (const AppMessage& m : app_->Messages())
      if (m.client_stub_id == link.ClientStub() && (m.header.KindWord & 0xFFFF) == kPlainMsg)
        got.push_back(m.data);
    return got;
  };
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return arrived().size() >= sent.size(); }, 10s));
  const auto got = arrived();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(got[i].size(), sent[i].size());
    EXPECT_TRUE(got[i] == sent[i]) << "damaged bytes";
  }
}

}  // namespace
}  // namespace harbek_test
