// The agent's security settings: registry combinations -> codecs, cipher and
// level in use (a secure level that cannot be honoured fails closed), the
// storing of new settings, and the key read by the TCP transport's reader
// in another process.
#include "agent/agent_security.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "agent/agent_helpers.h"
#include "agent/agent_network.h"
#include "common/security/psk_setting.h"
#include "platform/base/errors.h"
#include "platform/registry/registry_api.h"
#include "platform/service/event_log.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

// Both sides of the key checks start from this phrase: StoreKey and the saved request use it in
// the agent, and the child process derives its own key from it.
constexpr const WCHAR* kPhrase = u"harbour lamp seven";

// Reads the stored key as the TCP transport does and compares it with the
// phrase's derivation, computed here independently of the agent.
ZYL_CHILD(transport_reads_psk) {
  tcp::SecuritySetting setting;
  // The exit codes tell the failures apart: 2 when the setting cannot be read, 3 when the
  // derivation fails. The parent test expects 0.
  if (tcp::ReadSecuritySetting(&setting) != S_OK) return 2;
  tcp::CBCryptApi api(tcp::CBCryptApi::kModeGcm);
  tcp::SecretBytes expected;
  if (!tcp::DerivePreSharedKey(api, kPhrase, &expected)) return 3;
  // Only the verdict is printed, not the key. The parent waits for this exact text, so the two
  // must change together.
  std::printf("secured=%d psk=%s\n", setting.secured ? 1 : 0,
              setting.psk == expected ? "match" : "differs");
  std::fflush(stdout);
  return 0;
}

// A value that is missing or not a DWORD gives the fallback. 0xDEAD differs from each value the
// tests expect, so an absent value cannot pass for a stored 0.
DWORD Stored(const WCHAR* key, const WCHAR* name, DWORD fallback = 0xDEAD) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  return value;
}

// ASSERT_EQ needs a void function and leaves only this helper; the calling test records the
// failure and runs on.
void Put(const WCHAR* key, const WCHAR* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value),
            ERROR_SUCCESS);
}

// Asks for the size alone, without a buffer. True means that a binary value exists, not that it
// can be read as a key.
bool PskStored() {
  DWORD size = 0;
  return RegGetValueW(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, u"PSK", RRF_RT_REG_BINARY,
                      nullptr, nullptr, &size) == ERROR_SUCCESS;
}

// A log file that cannot be opened gives an empty string.
std::string EventLog() {
  std::ifstream in(zyl::platform::EventLogFilePath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helpers only write to the registry, so a test calls them before InitializeSecurity, which
// turns the stored values into codecs and a level.
class AgentSecurityTest : public zyl::test::InstanceTest {
 protected:
  void AddAccount() { Put(kLocalAclKey, u"operator", 1); }
  void StoreKey() {
    tcp::SecretBytes key;
    ASSERT_EQ(DeriveTelegramKey(kPhrase, 2, 2, &key), S_OK);
    ASSERT_EQ(tcp::WritePreSharedKey(key), S_OK);
  }
  // Writes the registry directly instead of through WritePreSharedKey. The value is present and of
  // the right type, so this case differs from having no key at all.
  void StoreUnreadableKey() {
    const BYTE garbage[40] = {1, 2, 3};
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, u"PSK", REG_BINARY,
                              garbage, sizeof garbage),
              ERROR_SUCCESS);
  }
};

struct Combination {
  const char* name;
  DWORD level;
  bool account;
  int key;  // 0 none, 1 stored, 2 stored but unreadable
  DWORD compat;
  // Expected:
  bool succeeds;
  // Can differ from `level`: a stored 0 with an account and a key present comes into use as 1.
  WORD level_in_use;
  bool offline;
  bool v1;
  bool v2;
  bool decoder_cipher;
};

// The account and the key decide together. Level 0 with an account alone stays 0, but with both it
// rises to 1 and has V2 only. CompatMode 1 adds the V1 encoder beside V2. Level 1 lacking either
// one keeps reporting 1 and goes offline without codecs, rather than dropping to 0.
const Combination kCombinations[] = {
    {"Insecure", 0, false, 0, 0, true, 0, false, true, false, false},
    {"InsecureWithAccountNoKey", 0, true, 0, 0, true, 0, false, true, false, false},
    {"RestoredFromAccountAndKey", 0, true, 1, 0, true, 1, false, false, true, true},
    {"SecureOnly", 1, true, 1, 0, true, 1, false, false, true, true},
    {"SecureWithCompat", 1, true, 1, 1, true, 1, false, true, true, true},
    {"SecureWithoutAccountFailsClosed", 1, false, 1, 0, false, 1, true, false, false, false},
    {"SecureWithoutKeyFailsClosed", 1, true, 0, 1, false, 1, true, false, false, false},
    {"SecureWithUnreadableKeyFailsClosed", 1, true, 2, 0, false, 1, true, false, false, false},
};

class SecurityCombination : public AgentSecurityTest,
                            public ::testing::WithParamInterface<Combination> {};

TEST_P(SecurityCombination, GivesCodecsAndLevel) {
  const Combination& c = GetParam();
  Put(kDiscoverySecurityKey, u"Level", c.level);
  Put(kDiscoverySecurityKey, u"CompatMode", c.compat);
  if (c.account) AddAccount();
  if (c.key == 1) StoreKey();
  if (c.key == 2) StoreUnreadableKey();

  CAgentSecurity security;
  const HRESULT hr = security.InitializeSecurity();
  EXPECT_EQ(SUCCEEDED(hr), c.succeeds) << std::hex << hr;
  EXPECT_EQ(security.Level(), c.level_in_use);
  EXPECT_EQ(security.Offline(), c.offline);
  EXPECT_EQ(security.EncoderV1() != nullptr, c.v1);
  EXPECT_EQ(security.EncoderV2() != nullptr, c.v2);
  // A decoder exists whenever the agent is not offline, at level 0 too; there it merely has no
  // cipher.
  EXPECT_EQ(security.Decoder() != nullptr, !c.offline);
  if (security.Decoder() != nullptr) {
    EXPECT_EQ(security.Decoder()->Crypto() != nullptr, c.decoder_cipher);
  }
  if (security.EncoderV2() != nullptr) { EXPECT_NE(security.EncoderV2()->Crypto(), nullptr); }
  // The registry keeps what the administrator configured.
  EXPECT_EQ(Stored(kDiscoverySecurityKey, u"Level"), c.level);
  if (c.offline) {
    EXPECT_NE(EventLog().find("Ostrig::InitializeSecurity - "), std::string::npos);
  }
}

// The row names become part of the test names, so they must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Registry, SecurityCombination, ::testing::ValuesIn(kCombinations),
                         [](const auto& info) { return std::string(info.param.name); });

// No Level is stored here, so the 1 in the answer comes from the account and the key alone.
TEST_F(AgentSecurityTest, RestoredLevelIsAnsweredAndTheSecuredPairTalks) {
  AddAccount();
  StoreKey();
  CAgentSecurity a, b;
  ASSERT_EQ(a.InitializeSecurity(), S_OK);
  ASSERT_EQ(b.InitializeSecurity(), S_OK);
  EXPECT_EQ(a.ReadSecSettings(),
            u"<SecSettings><Allow>1</Allow><Level>1</Level><CompatMode>0</CompatMode>"
            u"<PSKAvailable>1</PSKAvailable><PortInbound>8910</PortInbound>"
            u"<PortOutbound>0</PortOutbound></SecSettings>");
  DWORD length = 0;
  ASSERT_EQ(a.EncoderV2()->Encode(u"<UBXComputer/>", u"*", &length, 1, 1), S_OK);
  std::vector<BYTE> telegram(a.EncoderV2()->Data(), a.EncoderV2()->Data() + length);
  const WCHAR* text = nullptr;
  // The two objects share nothing but the registry, so decoding succeeds only if both took the
  // same key from it.
  ASSERT_EQ(b.Decoder()->Decode(telegram.data(), length, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"<UBXComputer/>");
}

// An adapter the sockets are never opened on.
class UnopenedAdapter : public ILocalAdapter {
 public:
  HRESULT initIP(DWORD*) override { return E_FAIL; }
  HRESULT isNetworkIdentificationFinished() override { return S_FALSE; }
};

// The main thread builds the security state anew at every full restart
// while client threads read it: every answer is of a whole state, the
// secured level with its key material, never one half built.
TEST_F(AgentSecurityTest, SettingsReadDuringRestartsShowTheLevelWithItsKey) {
  AddAccount();
  StoreKey();
  CAgentSecurity security;
  UnopenedAdapter adapter;
  CAgentNetwork network(&adapter, &security);
  ASSERT_EQ(network.InitializeSecurity(), S_OK);
  // The registry does not change from here on, so each rebuild must lead to this same text and any
  // other answer is a state caught halfway.
  const std::u16string whole = network.SecSettingsText();
  ASSERT_NE(whole.find(u"<Level>1</Level><CompatMode>0</CompatMode><PSKAvailable>1</PSKAvailable>"),
            std::u16string::npos)
      << testing::PrintToString(whole);

  std::atomic<bool> stop{false};
  // Fulfilled after one complete restart, so the reads cannot all be over before the other thread
  // has begun. A promise can be set only once, which is why the first restart stands outside the
  // loop.
  std::promise<void> restarting;
  std::thread restarts([&] {
    network.InitializeSecurity();
    restarting.set_value();
    while (!stop) network.InitializeSecurity();
  });
  std::u16string seen = whole;
  if (restarting.get_future().wait_for(30s) == std::future_status::ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Stops at the first differing answer and keeps it in `seen` for the final comparison; the
    // deadline bounds the loop on a slow machine.
    for (int i = 0; i < 2000 && seen == whole && std::chrono::steady_clock::now() < deadline; ++i)
      seen = network.SecSettingsText();
  } else {
    // Differs from `whole`, so the test fails at the end, after the thread has been joined.
    seen = u"the restarts did not begin";
  }
  // Destroying a joinable thread ends the process, so nothing between its start and the join may
  // leave the test early, an ASSERT included.
  stop = true;
  restarts.join();
  EXPECT_EQ(seen, whole);
}

TEST_F(AgentSecurityTest, PortInboundIsCappedWhenStoredAndWhenRead) {
  CAgentSecurity security;
  ASSERT_EQ(security.InitializeSecurity(), S_OK);
  SecSettingsRequest request;
  // 70000 does not fit in 16 bits: cut off it would become 4464, while capped it is 65535.
  request.port_inbound = 70000;
  ASSERT_EQ(security.SaveSecSettings(request, nullptr), S_OK);
  EXPECT_EQ(Stored(kDiscoverySecurityKey, u"PortInbound"), 65535u);

  // Goes past SaveSecSettings, so the cap on reading is tested apart from the one on storing.
  Put(kDiscoverySecurityKey, u"PortInbound", 70000);
  ASSERT_EQ(security.InitializeSecurity(), S_OK);
  EXPECT_EQ(security.PortInbound(), 65535u);
  EXPECT_NE(security.ReadSecSettings().find(u"<PortInbound>65535</PortInbound>"),
            std::u16string::npos);
}

TEST_F(AgentSecurityTest, NewPassPhraseIsStoredForTheTransportInAnotherProcess) {
  AddAccount();
  CAgentSecurity security;
  ASSERT_EQ(security.InitializeSecurity(), S_OK);
  SecSettingsRequest request;
  request.level = 1;
  request.compat_mode = 1;
  request.new_psk = kPhrase;
  ASSERT_EQ(security.SaveSecSettings(request, nullptr), S_OK);
  EXPECT_EQ(Stored(kDiscoverySecurityKey, u"Level"), 1u);
  EXPECT_EQ(Stored(kDiscoveryKey, u"SecureCommunication"), 1u);
  EXPECT_EQ(Stored(kDiscoverySecurityKey, u"CompatMode"), 1u);

  // The child has only the registry to go by, so a match shows that the stored key is complete and
  // usable outside this process.
  auto child = zyl::test::ChildProcess::Start("transport_reads_psk");
  EXPECT_TRUE(child.WaitForLine("secured=1 psk=match", 20s));
  EXPECT_EQ(child.Wait(20s), 0);

  ASSERT_EQ(security.InitializeSecurity(), S_OK);
  EXPECT_NE(security.EncoderV1(), nullptr);
  EXPECT_NE(security.EncoderV2(), nullptr);
  // One word of the phrase is enough to look for, so a partly logged phrase is found too.
  EXPECT_EQ(EventLog().find("harbour"), std::string::npos);
}

TEST_F(AgentSecurityTest, OnlyTheCompatibilityModeChanged) {
  AddAccount();
  StoreKey();
  Put(kDiscoverySecurityKey, u"Level", 1);
  Put(kDiscoverySecurityKey, u"CompatMode", 1);
  CAgentSecurity security;
  ASSERT_EQ(security.InitializeSecurity(), S_OK);

  const struct {
    const char* name;
    std::optional<std::u16string> phrase;
    std::optional<DWORD> port;
    DWORD expected;
  } cases[] = {
      {"no phrase", std::nullopt, std::nullopt, 1},
      {"same phrase", std::u16string(kPhrase), std::nullopt, 1},
      {"other phrase", std::u16string(u"other"), std::nullopt, 0},
      {"other port", std::nullopt, 9000, 0},
  };
  for (const auto& c : cases) {
    SecSettingsRequest request;
    request.compat_mode = 0;
    request.new_psk = c.phrase;
    request.port_inbound = c.port;
    // Neither 0 nor 1, so a call that leaves the output untouched fails the comparison.
    DWORD only_compat = 99;
    CAgentSecurity fresh;
    ASSERT_EQ(fresh.InitializeSecurity(), S_OK);
    ASSERT_EQ(fresh.SaveSecSettings(request, &only_compat), S_OK) << c.name;
    EXPECT_EQ(only_compat, c.expected) << c.name;
    // Back to the starting point for the next case.
    StoreKey();
    // Without this the next request for mode 0 would change nothing.
    Put(kDiscoverySecurityKey, u"CompatMode", 1);
    Put(kDiscoverySecurityKey, u"PortInbound", kDefaultDiscoveryPort);
  }
}

TEST_F(AgentSecurityTest, LevelZeroDeletesTheKeyAndClearsCompatMode) {
  AddAccount();
  StoreKey();
  Put(kDiscoverySecurityKey, u"Level", 1);
  Put(kDiscoverySecurityKey, u"CompatMode", 1);
  CAgentSecurity security;
  ASSERT_EQ(security.InitializeSecurity(), S_OK);
  SecSettingsRequest request;
  request.level = 0;
  ASSERT_EQ(security.SaveSecSettings(request, nullptr), S_OK);
  // The account is still there, so a key left behind would bring level 1 back at the next
  // InitializeSecurity, as in the RestoredFromAccountAndKey row.
  EXPECT_FALSE(PskStored());
  EXPECT_EQ(Stored(kDiscoverySecurityKey, u"CompatMode"), 0u);
  EXPECT_EQ(Stored(kDiscoverySecurityKey, u"Level"), 0u);
  EXPECT_EQ(Stored(kDiscoveryKey, u"SecureCommunication"), 0u);
  ASSERT_EQ(security.InitializeSecurity(), S_OK);
  EXPECT_EQ(security.Level(), 0);
  EXPECT_NE(security.EncoderV1(), nullptr);
  EXPECT_EQ(security.EncoderV2(), nullptr);
}

}  // namespace
}  // namespace zyl::agent
