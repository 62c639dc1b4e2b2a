// The redundancy LAN: ports from the discovery security settings, the MAC
// setting, and what a received datagram may change: only the pair's own
// announcements from the LAN's subnet, never a live or fixed partner's
// address; foreign, unknown and garbled datagrams are dropped with a trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "redundancy/control/rc_settings_watcher.h"
#include "redundancy/control/redu_lan.h"
#include "redundancy/control/tests/recording_diagnosis.h"
#include "redundancy/control/telegram/partner_info.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using namespace std::chrono_literals;

// Records what the LAN tells its owner, in order of arrival, so a test can compare whole sequences
// and notice a repeated or an extra report.
class FakeLanOwner : public IReduLanOwner {
 public:
  CDiagnosisBase* Diagnosis() override { return &diagnosis; }
  void ReduLanStatus(bool available) override {
    statuses.push_back(available);
    // Kept so that ReduLanInput answers with the last status the LAN reported itself.
    lan_input = available;
  }
  bool ReduLanInput() override { return lan_input; }
  // The length is ignored: the text is read up to its terminator and stored as UTF-8, so it
  // compares directly with the strings the tests send.
  void PartnerInput(const WCHAR* text, size_t) override {
    telegrams.push_back(zyl::platform::Utf16ToUtf8Lossy(text));
  }
  DWORD PartnerVersion() override { return 0; }

  RecordingDiagnosis diagnosis;
  bool lan_input = false;
  std::vector<bool> statuses;
  std::vector<std::string> telegrams;
};

DWORD Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The ASSERT leaves only this helper. A failed write is recorded as a failure, but the calling
// test runs on.
void SetDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
}

constexpr const WCHAR* kSecurity = u"Software\\Halvorn\\ZYL\\Discovery\\Security";
constexpr const WCHAR* kTandrel = u"SOFTWARE\\Halvorn\\Redundancy\\Tandrel\\Settings";

// lan_ stays null until Start, so a test can write its registry settings first. Tests of the
// settings alone build their own CReduLan and never call Start.
class TandrelReduLanTest : public zyl::test::InstanceTest {
 protected:
  void Start() {
    lan_ = std::make_unique<CReduLan>(&owner_);
    lan_->readConfig();
    ASSERT_EQ(lan_->init(u"HOSTB"), S_OK);
    lan_->SetLocal(Ip("10.213.0.1"), Ip("255.255.255.0"), u"HOSTA");
  }
  void TearDown() override {
    // The LAN must be gone before the base class takes down the instance it was running in.
    lan_.reset();
    InstanceTest::TearDown();
  }
  // Hands the datagram straight to the LAN on the test's own thread, so its effect can be checked
  // right after the call. The size includes the terminating null.
  void Receive(const std::string& text, const char* from, WORD port = 1765) {
    lan_->OnDatagram(reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1, Ip(from), port);
  }
  static std::string Hello(const std::string& sender, const std::string& receiver) {
    return "UdpStatus HELLO Sender:" + sender + ":10.213.0.2 Receiver:" + receiver + ":234.5.6.7";
  }

  // Declared before lan_, which keeps a pointer to it, and so destroyed after it.
  FakeLanOwner owner_;
  std::unique_ptr<CReduLan> lan_;
};

TEST_F(TandrelReduLanTest, DiscoverySecuritySettingsChooseTheBoundPortAndTheDestinations) {
  // shared: the agent of this computer receives on the bound port too (its
  // inbound port while secure, its "MulticastPort" while V1 is received).
  struct Case {
    DWORD level, compat, inbound, multicast_port;
    WORD bound;
    std::vector<WORD> destinations;
    bool shared;
  };
  // A nonzero level with mode 0 binds the inbound port: {2, 0, 9000, 8910} gives 9000. The other
  // rows bind 1765. With a nonzero level and mode 1 the inbound port becomes a second destination,
  // listed once if it is 1765 too. At level 0 the mode changes nothing. The last two rows differ
  // only in level: multicast port 1765 is shared at level 0 because 1765 is bound, while at level
  // 1 the shared port is the inbound one, 8910.
  const Case cases[] = {
      {0, 0, 8910, 8910, 1765, {1765}, false},
      {1, 0, 8910, 8910, 8910, {8910}, true},
      {1, 1, 8910, 8910, 1765, {1765, 8910}, false},
      {0, 1, 8910, 8910, 1765, {1765}, false},
      {2, 0, 9000, 8910, 9000, {9000}, true},
      {1, 1, 1765, 8910, 1765, {1765}, true},
      {0, 0, 8910, 1765, 1765, {1765}, true},
      {1, 0, 8910, 1765, 8910, {8910}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " compat " << c.compat << " inbound "
                                    << c.inbound << " multicast port " << c.multicast_port);
    // All four values are written in each round, so no case inherits a setting from the one
    // before.
    SetDword(kSecurity, u"Level", c.level);
    SetDword(kSecurity, u"CompatMode", c.compat);
    SetDword(kSecurity, u"PortInbound", c.inbound);
    SetDword(u"Software\\Halvorn\\ZYL\\Discovery", u"MulticastPort", c.multicast_port);
    CReduLan lan(&owner_);
    lan.readConfig();
    EXPECT_EQ(lan.ports().bound, c.bound);
    EXPECT_EQ(lan.ports().Destinations(), c.destinations);
    EXPECT_EQ(lan.ports().shared, c.shared);
  }
}

// Either separator and either case will do, but the separators must be there. An empty setting
// does not match even an address of length 0.
TEST_F(TandrelReduLanTest, TheMacSettingMatchesTheAdapterAddress) {
  const BYTE address[] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
  EXPECT_TRUE(MacSettingMatches("00-1b-21-aa-bb-cc", address, 6));
  EXPECT_TRUE(MacSettingMatches("00:1B:21:AA:BB:CC", address, 6));
  EXPECT_FALSE(MacSettingMatches("00-1b-21-aa-bb-cd", address, 6));
  EXPECT_FALSE(MacSettingMatches("001b21aabbcc", address, 6));
  EXPECT_FALSE(MacSettingMatches("", address, 0));
}

TEST_F(TandrelReduLanTest, AHelloFromThePartnerMakesItAvailableAtItsSourcePort) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Receive(Hello("HOSTB", "HOSTC"), "10.213.0.2", 4000);  // another receiver
  EXPECT_EQ(lan_->partner_ip(), "");
  EXPECT_TRUE(owner_.statuses.empty());
  // Names are compared without regard to case: "hostb" and "hosta" stand for HOSTB and HOSTA.
  Receive(Hello("hostb", "hosta"), "10.213.0.2", 4000);
  EXPECT_TRUE(lan_->partner_available());
  EXPECT_EQ(lan_->partner_ip(), "10.213.0.2");
  // The port is the one the datagram came from, 4000, not the 1765 this side uses by default.
  EXPECT_EQ(lan_->partner_port(), 4000);
  EXPECT_EQ(owner_.statuses, std::vector<bool>{true});
  // A live partner is not moved by a HELLO from elsewhere on the LAN.
  Receive(Hello("HOSTB", "HOSTA"), "10.213.0.7", 4000);
  EXPECT_EQ(lan_->partner_ip(), "10.213.0.2");
  EXPECT_TRUE(owner_.diagnosis.Traced("-> discarded"));
  // GOODBYE: lost once.
  Receive("UdpStatus GOODBYE Sender:HOSTB:10.213.0.2 Receiver:HOSTA:10.213.0.1", "10.213.0.2");
  // The GOODBYE came from port 1765 while the partner was known at 4000, so its source port need
  // not match.
  EXPECT_FALSE(lan_->partner_available());
  EXPECT_EQ((owner_.statuses), (std::vector<bool>{true, false}));
}

TEST_F(TandrelReduLanTest, AFixedPartnerKeepsItsAddress) {
  SetDword(kTandrel, u"ReduLanIpMode", 1);
  const std::u16string fixed = u"10.213.0.9";
  // REG_SZ sizes count bytes with the terminator: 10 characters give (10 + 1) * 2 = 22.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kTandrel, u"ReduLanIpAddress", REG_SZ, fixed.c_str(),
                            static_cast<DWORD>((fixed.size() + 1) * 2)),
            ERROR_SUCCESS);
  // All three values must be in place before Start, which reads the settings once before it
  // initializes the LAN.
  SetDword(kTandrel, u"ReduLanPort", 1999);
  ASSERT_NO_FATAL_FAILURE(Start());
  Receive(Hello("HOSTB", "HOSTA"), "10.213.0.2", 4000);
  EXPECT_EQ(lan_->partner_ip(), "10.213.0.9");
  EXPECT_EQ(lan_->partner_port(), 1999);
  Receive(Hello("HOSTB", "HOSTA"), "10.213.0.9", 4000);
  EXPECT_EQ(lan_->partner_ip(), "10.213.0.9");
  EXPECT_EQ(lan_->partner_port(), 1999);
  EXPECT_EQ(owner_.statuses, std::vector<bool>{true});
}

TEST_F(TandrelReduLanTest, ForeignUnknownAndGarbledDatagramsAreDroppedWithATrace) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string state =
      zyl::platform::Utf16ToUtf8Lossy(WriteStateTelegram(12, false, u"hostb", 3, 2, 1));
  struct Case {
    const char* what;
    std::string text;
    const char* from;
    const char* trace;
  };
  const Case cases[] = {
      {"sender outside the LAN's subnet", Hello("HOSTB", "HOSTA"), "192.0.2.5",
       "outside the redundancy LAN"},
      {"telegram from outside the subnet", state, "10.213.1.2", "outside the redundancy LAN"},
      {"unknown tag", "UdpStatus HOWDY Sender:HOSTB:10.213.0.2 Receiver:HOSTA:x", "10.213.0.2",
       "Unknown Tag"},
      {"telegram of another sender",
       zyl::platform::Utf16ToUtf8Lossy(WriteStateTelegram(13, false, u"hostc", 3, 2, 1)),
       "10.213.0.2", "unknown sender"},
      {"unknown type", "14>xhostb", "10.213.0.2", "discarded"},
      {"no sequence", "garbage without a number", "10.213.0.2", "cnt missing"},
      {"malformed current form", "zyl_v03_ct1_garbage", "10.213.0.2", "undecodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a trace left by the previous case, such as the subnet message both of the first
    // two expect, could satisfy the check.
    owner_.diagnosis.Clear();
    Receive(c.text, c.from);
    EXPECT_TRUE(owner_.diagnosis.Traced(c.trace));
    EXPECT_EQ(lan_->partner_ip(), "");
  }
  EXPECT_TRUE(owner_.telegrams.empty());
  EXPECT_TRUE(owner_.statuses.empty());
  // The partner's own telegram goes to the driver.
  Receive(state, "10.213.0.2");
  // The telegram is passed on unchanged, and no HELLO has to come first.
  EXPECT_EQ(owner_.telegrams, std::vector<std::string>{state});
}

// On a port shared with the agent the agents' telegrams (V1 and V2 headers,
// any case) reach the LAN: dropped and counted, traced once, changing
// nothing; a malformed telegram of the LAN's own form is still an error.
TEST_F(TandrelReduLanTest, DiscoveryTelegramsAreDroppedWithOneTraceForAll) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The last entry is a bare prefix: "Zyl_Ver" with nothing after it is enough to be recognized.
  const std::string telegrams[] = {"zyl_ver01_xml_compressed_body", "ZYL_V~$02_secure_body",
                                   "zyl_v~$02", "Zyl_Ver"};
  for (const std::string& text : telegrams) {
    Receive(text, "10.213.0.2", 8910);
    Receive(text, "192.0.2.5", 8910);  // from the terminal bus
  }
  // Four texts, each from two addresses.
  EXPECT_EQ(lan_->discovery_dropped(), 8u);
  size_t traced = 0;
  for (const std::string& line : owner_.diagnosis.lines) {
    EXPECT_EQ(line.find("outside the redundancy LAN"), std::string::npos) << line;
    EXPECT_EQ(line.find("undecodable"), std::string::npos) << line;
    if (line.find("discovery telegram") != std::string::npos) ++traced;
  }
  EXPECT_EQ(traced, 1u);
  EXPECT_TRUE(owner_.telegrams.empty());
  EXPECT_TRUE(owner_.statuses.empty());
  EXPECT_EQ(lan_->partner_ip(), "");
  owner_.diagnosis.Clear();
  // Shares the beginning "zyl_v" with the discovery telegrams above, yet is taken as the LAN's own
  // form: it is traced as undecodable and the counter stays at 8.
  Receive("zyl_v03_ct1_garbage", "10.213.0.2", 8910);
  EXPECT_TRUE(owner_.diagnosis.Traced("undecodable"));
  EXPECT_EQ(lan_->discovery_dropped(), 8u);
}

// A change counts only if it alters the ports in use. At level 0 port 1765 is bound whatever the
// inbound port is, so going from 8910 to 9000 there is not relevant; at level 1 with mode 0 the
// same step is.
TEST_F(TandrelReduLanTest, OnlyRelevantDiscoverySettingChangesRebuildTheSocket) {
  struct Case {
    const char* what;
    DWORD level, compat, inbound;
    DWORD new_level, new_compat, new_inbound;
    bool relevant;
  };
  const Case cases[] = {
      {"nothing changed", 1, 0, 8910, 1, 0, 8910, false},
      {"level changed", 0, 0, 8910, 1, 0, 8910, true},
      {"mode changed", 1, 0, 8910, 1, 1, 8910, true},
      {"inbound port changed while used", 1, 0, 8910, 1, 0, 9000, true},
      {"inbound port changed while unused", 0, 0, 8910, 0, 0, 9000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDword(kSecurity, u"Level", c.level);
    SetDword(kSecurity, u"CompatMode", c.compat);
    SetDword(kSecurity, u"PortInbound", c.inbound);
    CReduLan lan(&owner_);
    // Takes the old values as the basis; the check below compares them with what the registry
    // holds by then.
    lan.readConfig();
    SetDword(kSecurity, u"Level", c.new_level);
    SetDword(kSecurity, u"CompatMode", c.new_compat);
    SetDword(kSecurity, u"PortInbound", c.new_inbound);
    EXPECT_EQ(lan.CheckForRelevantDiscoverySettingsChanges(), c.relevant);
  }
}

TEST_F(TandrelReduLanTest, ARevisedDiscoverySettingReachesTheRunningLan) {
  const std::u16string mac = u"02-00-00-00-00-01";  // no adapter: the socket never opens
  // Registry key names ignore case, so this is a subkey of kTandrel.
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                            u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan", u"MAC",
                            REG_SZ, mac.c_str(), static_cast<DWORD>((mac.size() + 1) * 2)),
            ERROR_SUCCESS);
  // The revision needs a starting value before Start, so that the later 2 is seen as a change.
  SetDword(u"Software\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings", u"Revision", 1);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(lan_->ports().bound, 1765);
  // The setting is written before the revision: a LAN that reacts to the new revision at once must
  // already find the new level.
  SetDword(kSecurity, u"Level", 1);
  SetDword(u"Software\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings", u"Revision", 2);
  // The change is picked up in the background, hence the wait. With level 1 and no mode or inbound
  // port written by this test, the bound port becomes 8910.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return lan_->ports().bound == 8910; }, 30s));
  EXPECT_TRUE(owner_.diagnosis.Traced("Relevant changes: yes"));
}

TEST_F(TandrelReduLanTest, TheSettingsSignalMakesTheLanReadItsSettingsAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Local to the test, so it is destroyed before TearDown resets the lan_ its callback uses.
  CRCSettingsWatcher watcher([this] { lan_->SettingsChanged(); });
  ASSERT_TRUE(watcher.running());
  SetDword(kSecurity, u"Level", 1);
  // Writing the level is not enough by itself. No revision is written in this test, so the event
  // below is what makes the LAN read again.
  EXPECT_EQ(lan_->ports().bound, 1765);
  // Opens the event without creating it, so a handle also proves that the event already exists
  // under this name. SetEvent needs the modify right.
  HANDLE change = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\RC-Settings-Change");
  ASSERT_NE(change, nullptr);
  ASSERT_TRUE(SetEvent(change));
  CloseHandle(change);
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return lan_->ports().bound == 8910; }, 30s));
}

}  // namespace
}  // namespace zyl::redundancy
