// Sending: versions and ports by the security state and the destination's
// announcement, one counter for both copies, proxy copies with cast "pc",
// nothing sent before the sockets stand or when security failed closed.
#include "agent/telegram_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/tests/agent_test_util.h"
#include "common/security/psk_setting.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

constexpr DWORD kLocal = 0x0A00000Au;  // 10.0.0.10 in network byte order

using test::RecordingSocket;

class TelegramSenderTest : public zyl::test::InstanceTest {
 protected:
  // A secure agent that speaks V1 as well, and a receiver of the same plant.
  void SetUp() override {
    InstanceTest::SetUp();
    test::ConfigureSecureAgent();
    ASSERT_EQ(security_.InitializeSecurity(), S_OK);
    ASSERT_EQ(receiver_.InitializeSecurity(), S_OK);
  }
  // Decodes a recorded datagram as the receiving agent does.
  std::u16string Decoded(RecordingSocket::Sent sent, WORD* version, ULONGLONG* counter) {
    const WCHAR* text = nullptr;
    CTeleBuffer2* decoder = receiver_.Decoder();
    EXPECT_EQ(decoder->Decode(sent.bytes.data(), static_cast<DWORD>(sent.bytes.size()), &text),
              S_OK);
    *version = decoder->Version();
    *counter = decoder->Counter();
    return text != nullptr ? text : u"";
  }
  static std::string Cast(const RecordingSocket::Sent& sent) {
    return std::string(sent.bytes.begin() + 10, sent.bytes.begin() + 12);
  }

  CAgentSecurity security_, receiver_;
  RecordingSocket socket_{kLocal};
};

TEST_F(TelegramSenderTest, MulticastGoesOutAsV1ThenV2WithOneCounterAndProxyCopies) {
  CTelegramSender sender(&socket_, &security_);
  sender.SetProxyList(u"plant-b;10.0.0.5");
  ASSERT_EQ(sender.sendMulticast(u"<UBXComputer/>", kSendAll), S_OK);
  ASSERT_EQ(socket_.sent.size(), 4u);
  const char* how[] = {"list", "group", "list", "group"};
  const WORD ports[] = {8910, 8910, 8911, 8911};
  const char* casts[] = {"pc", "mc", "pc", "mc"};
  const WORD versions[] = {1, 1, 2, 2};
  for (size_t i = 0; i < 4; ++i) {
    const auto& sent = socket_.sent[i];
    EXPECT_EQ(sent.how, how[i]) << i;
    EXPECT_EQ(sent.port, ports[i]) << i;
    EXPECT_EQ(Cast(sent), casts[i]) << i;
    if (sent.how == "list") { EXPECT_EQ(sent.to, u"plant-b;10.0.0.5"); }
    WORD version = 0;
    ULONGLONG counter = 0;
    EXPECT_EQ(Decoded(sent, &version, &counter), u"<UBXComputer/>") << i;
    EXPECT_EQ(version, versions[i]);
    if (version == 2) { EXPECT_EQ(counter, static_cast<ULONGLONG>(kLocal) << 32 | 1); }
  }
  EXPECT_EQ(sender.SentCount(), 1u);

  // Without proxies only the group copies leave; the count moves on.
  sender.SetProxyList(u" ; ");
  socket_.sent.clear();
  ASSERT_EQ(sender.sendMulticast(u"<UBXComputer/>", kSendV2), S_OK);
  ASSERT_EQ(socket_.sent.size(), 1u);
  WORD version = 0;
  ULONGLONG counter = 0;
  Decoded(socket_.sent[0], &version, &counter);
  EXPECT_EQ(counter, static_cast<ULONGLONG>(kLocal) << 32 | 2);
}

TEST_F(TelegramSenderTest, NothingLeavesBeforeTheSocketsStand) {
  CTelegramSender sender(&socket_, &security_);
  socket_.up = false;
  EXPECT_EQ(sender.sendMulticast(u"<UBXComputer/>", kSendAll), S_FALSE);
  EXPECT_EQ(sender.SentCount(), 0u);
  EXPECT_TRUE(socket_.sent.empty());
}

TEST_F(TelegramSenderTest, UnicastVersionsFollowWhatTheDestinationAnnounced) {
  CTelegramSender sender(&socket_, &security_);
  const struct {
    const char* name;
    std::optional<HostSecurity> known;
    HRESULT result;
    std::vector<WORD> versions;
  } cases[] = {
      {"insecure computer", HostSecurity{0, false}, S_OK, {1}},
      {"secure computer speaking V2", HostSecurity{1, true}, S_OK, {2}},
      {"secure computer without V2 yet", HostSecurity{1, false}, S_OK, {1, 2}},
      {"unknown computer", std::nullopt, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), {}},
  };
  for (const auto& c : cases) {
    socket_.sent.clear();
    EXPECT_EQ(sender.sendToHost(u"10.0.0.7", c.known, u"<UBXCommand/>", kSendAll), c.result)
        << c.name;
    ASSERT_EQ(socket_.sent.size(), c.versions.size()) << c.name;
    for (size_t i = 0; i < c.versions.size(); ++i) {
      const auto& sent = socket_.sent[i];
      EXPECT_EQ(sent.how, "ip");
      EXPECT_EQ(sent.to, u"10.0.0.7");
      EXPECT_EQ(Cast(sent), "uc");
      EXPECT_EQ(sent.port, c.versions[i] == 1 ? 8910 : 8911);
      WORD version = 0;
      ULONGLONG counter = 0;
      EXPECT_EQ(Decoded(sent, &version, &counter), u"<UBXCommand/>");
      EXPECT_EQ(version, c.versions[i]) << c.name;
    }
  }
  // One version asked for goes without looking at the destination.
  socket_.sent.clear();
  EXPECT_EQ(sender.sendToHost(u"10.0.0.8", std::nullopt, u"<UBXCommand/>", kSendV1), S_OK);
  EXPECT_EQ(socket_.sent.size(), 1u);
}

TEST_F(TelegramSenderTest, AnAgentWhoseSecurityFailedClosedSendsNothing) {
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kLocalAclKey, u"operator");
  CAgentSecurity closed;
  EXPECT_TRUE(FAILED(closed.InitializeSecurity()));
  ASSERT_TRUE(closed.Offline());
  CTelegramSender sender(&socket_, &closed);
  EXPECT_EQ(sender.sendMulticast(u"<UBXComputer/>", kSendAll), E_POINTER);
  EXPECT_EQ(sender.sendToHost(u"10.0.0.7", HostSecurity{1, true}, u"<UBXComputer/>", kSendAll),
            E_POINTER);
  EXPECT_TRUE(socket_.sent.empty());
}

}  // namespace
}  // namespace zyl::agent
