// The monitor pipe from a raw client in another process: the replies to
// messages that are too short, unknown or not served.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "monitor/vigrem/monitor_telegram.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using vigrem::test::RawPipeClient;

using vigrem::test::Telegram;

std::vector<uint8_t> Word(HRESULT hr) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &hr, 4);
  return bytes;
}

class MonitorPipeTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    monitor_ = vigrem::test::StartMonitor();
    ASSERT_TRUE(monitor_.valid());
  }
  void TearDown() override {
    if (monitor_.valid()) { EXPECT_EQ(vigrem::test::StopMonitor(monitor_), 0); }
    InstanceTest::TearDown();
  }
  zyl::test::ChildProcess monitor_;
};

TEST_F(MonitorPipeTest, GoldenRepliesToShortUnknownAndUnservedMessages) {
  RawPipeClient client;
  ASSERT_TRUE(client.Connect());
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    HRESULT reply;
  };
  const Case cases[] = {
      {"one byte", {0x01}, E_INVALIDARG},
      {"4-byte adapter count", Telegram(vigrem::OPCODE_GET_ADAPTER_COUNT, 4), E_INVALIDARG},
      {"register of 311 bytes", Telegram(vigrem::OPCODE_REGISTER_APP, 311), E_INVALIDARG},
      {"ping of 312 bytes", Telegram(vigrem::OPCODE_PING_HOST, 312), E_INVALIDARG},
      {"adapter status of 16 bytes", Telegram(vigrem::OPCODE_GET_ADAPTER_STATUS, 16), E_INVALIDARG},
      {"reply-app-status as request", Telegram(vigrem::OPCODE_REPLY_APP_STATUS, 312), E_NOTIMPL},
      {"adapter-by-ifc", Telegram(vigrem::OPCODE_GET_ADAPTER_BY_IFC, 1396), E_NOTIMPL},
      {"notification code", Telegram(vigrem::APP_NOTIF_REGISTER, 312), E_NOTIMPL},
      {"unlisted", Telegram(12345, 16), E_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = client.Exchange(c.message);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, Word(c.reply));
  }
}

TEST_F(MonitorPipeTest, PingRequestsAreAnsweredWithTheirResult) {
  RawPipeClient client;
  ASSERT_TRUE(client.Connect());
  vigrem::CPingHost request{};
  request.m_dwOpcode = vigrem::OPCODE_PING_HOST;
  request.m_dwAddress = 0x0100007F;  // 127.0.0.1
  request.m_dwKeepTime = 1000;
  std::vector<uint8_t> message(sizeof(request));
  std::memcpy(message.data(), &request, sizeof(request));
  auto reply = client.Exchange(message);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Word(S_OK));
  request.m_dwOpcode = vigrem::OPCODE_STOP_HOST_LB;
  request.m_dwAddress = 0x0200007F;  // 127.0.0.2, never pinged
  std::memcpy(message.data(), &request, sizeof(request));
  reply = client.Exchange(message);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, Word(E_INVALIDARG));
}

TEST_F(MonitorPipeTest, ClientsAreServedSideBySide) {
  RawPipeClient a, b;
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  ASSERT_TRUE(a.Write(Telegram(12345, 16)));
  ASSERT_TRUE(b.Write({0x01, 0x02}));
  auto reply_b = b.Read(zyl::test::kDefaultWait);
  auto reply_a = a.Read(zyl::test::kDefaultWait);
  ASSERT_TRUE(reply_a && reply_b);
  EXPECT_EQ(*reply_a, Word(E_NOTIMPL));
  EXPECT_EQ(*reply_b, Word(E_INVALIDARG));
}

}  // namespace
