// The statistics page of the listener and the client, with both roles in
// this process on loopback: each connection record names the security its
// handshake settled on.
#include <gtest/gtest.h>

#include <string>

#include "common/security/bcrypt_api.h"
#include "common/security/psk_setting.h"
#include "platform/base/utf.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/client.h"
#include "transport/tcp/listener.h"
#include "transport/tcp/ping_server.h"
#include "transport/tcp/security/tests/security_test_support.h"
#include "transport/tcp/tests/pal_harness.h"

namespace grendam_test {
namespace {

// The WOW6432Node branch is spelled out in the path, so the tests write to this key directly
// instead of relying on registry redirection.
constexpr const char16_t* kSecurityKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";

struct SecurityCase {
  const char* name;
  bool with_key;
  bool server_certificate;
  // The text that must stand between "Encryption: " and " - ZYL: " on the pages of both roles.
  const char* encryption;
};

// SetUp puts the registry level, the stored key and the certificates in place before the body
// creates either role, so one case differs from the next only by its parameter.
class StatisticsTest : public ::testing::TestWithParam<SecurityCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(grendam::BindPingServer()); }
  static void TearDownTestSuite() { grendam::UnbindPingServer(); }
  void SetUp() override {
    // The recorder is shared by all cases; without clearing it, a connected event of the previous
    // case would satisfy the wait in the next one at once.
    Recorder::Get().Clear();
    SetDword(kSecurityKey, u"Level", GetParam().with_key ? 1 : 0);
    zyl::tcp::SecretBytes psk;
    if (GetParam().with_key) {
      zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
      ASSERT_TRUE(zyl::tcp::DerivePreSharedKey(api, u"plant pass phrase", &psk));
    }
    // Written in the case without a key too: psk is then still empty and replaces whatever key an
    // earlier test left behind.
    ASSERT_EQ(zyl::tcp::WritePreSharedKey(psk), S_OK);
    if (GetParam().server_certificate) {
      // A certificate of this computer that also names "localhost", the
      // name the client connects to.
      ASSERT_NO_FATAL_FAILURE(zyl::tcp::test::SetComputerDnsName(u"node1", u"example.test"));
      zyl::test::TestPki pki("Plant Root CA");
      // The root goes into ROOT so that the chain of the certificate issued below ends in a
      // trusted one.
      pki.WriteCa("ROOT", "plant_ca");
      pki.WriteCa("MY", "plant_ca");
      zyl::test::LeafOptions leaf;
      leaf.common_name = "node1.example.test";
      leaf.dns_names = {"node1.example.test", "localhost"};
      pki.Issue("MY", "node1", leaf);
    }
  }
  void TearDown() override {
    zyl::test::RemoveTree(zyl::test::StoreDir("MY"));
    zyl::tcp::WritePreSharedKey({});
    SetDword(kSecurityKey, u"Level", 0);
  }
};

TEST_P(StatisticsTest, RecordsNameTheEncryptionOfTheirConnection) {
  const zyl::test::HeldTcpPort held;
  ASSERT_NE(held.number(), 0);
  const std::u16string port = held.u16text();
  auto* listener = new CListener();
  auto* client = new CClient();
  ASSERT_EQ(listener->Start(port.c_str(), &ServerCallback, nullptr, nullptr, 0), S_OK);
  ULONG64 handle = 0;
  ASSERT_EQ(client->Connect(u"localhost", port.c_str(), &ClientCallback, nullptr, nullptr, 0, &handle),
            S_OK);
  // Connect returning S_OK speaks for the client only. The listener reports its side through the
  // callback, so its page is read after that event has been recorded.
  ASSERT_TRUE(Recorder::Get().WaitFor(
      [](const Event& e) { return e.server && e.event == PAL_SERVER_CONNECTED; }, nullptr));

  // For the PreSharedKey case this is "Encryption: BCrypt with PSK - ZYL: ". Including the text
  // behind the name keeps a longer name that merely starts the same from matching.
  const std::string expected = std::string("Encryption: ") + GetParam().encryption + " - ZYL: ";
  const std::string incoming = zyl::platform::Utf16ToUtf8Lossy(listener->StatisticsText());
  const std::string outgoing = zyl::platform::Utf16ToUtf8Lossy(client->StatisticsText());
  // The blank behind the 1 matters: without it a count of 10 would match as well.
  EXPECT_NE(incoming.find("# Incoming connections: 1 "), std::string::npos) << incoming;
  EXPECT_NE(incoming.find(expected), std::string::npos) << incoming;
  EXPECT_NE(outgoing.find("# Outgoing connections: 1 "), std::string::npos) << outgoing;
  EXPECT_NE(outgoing.find(" - Address: "), std::string::npos) << outgoing;
  EXPECT_NE(outgoing.find(expected), std::string::npos) << outgoing;

  bool last = false;
  EXPECT_EQ(client->Disconnect(static_cast<DWORD>(handle), &last), S_OK);
  client->Release();
  listener->Stop();
  listener->Release();
}

// The Certificate case has the key stored as well and still expects SSPI, so it also proves that
// the certificate wins over the key. The names become the suffixes of the test names, for which
// gtest wants unique words of letters and digits.
INSTANTIATE_TEST_SUITE_P(Modes, StatisticsTest,
                         ::testing::Values(SecurityCase{"Plain", false, false, "No encryption"},
                                           SecurityCase{"PreSharedKey", true, false,
                                                        "BCrypt with PSK"},
                                           SecurityCase{"Certificate", true, true,
                                                        "SSPI with server certificate"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grendam_test
