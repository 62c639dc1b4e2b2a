// The connect decision and the settings rules as tables: what protocol a
// connection gets, which connections a settings change drops, and what a
// peer's announcement may do.
#include <gtest/gtest.h>

#include <ostream>

#include "central/client/connect_decision.h"
#include "central/client/settings_watch.h"
#include "platform/base/errors.h"

namespace corvale {
namespace {

// Fills peer_mode in the rows whose peer_known is false, so a row with no known peer mode cannot
// pass for a peer that reported level 0.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// One row drives two steps: the fields up to listed feed DecideRemoteProtocol, and local feeds
// ApplyLocalTarget. note is what the first step alone reports, while expected is the protocol
// after both. Level5_LocalTarget_SharedMemory, for example, asks for 0, is decided as 1 and ends
// as 3.
struct DecisionCase {
  const char* name;
  uint16_t requested;
  uint32_t level;
  uint32_t compat;
  bool address_known;
  bool peer_known;
  uint32_t peer_mode;
  bool listed;
  bool local;  // IsClientLocal answers S_OK for protocols 0 and 1
  uint16_t expected;
  PeerModeNote note;
};

// The row names give the protocol numbers: 0 RPC, 1 TCP, 2 HTTP, 3 shared memory. Level 5 turns a
// requested 0 into 1; with compat 1 and a peer of level 0 it stays 0, but only if the host is
// listed. The peer mode 0x00010000 still counts as level 0, because the level sits in the low
// half. Names must be unique and use only letters, digits and underscores, since they become test
// names.
const DecisionCase kDecisionCases[] = {
    {"Level0_Rpc", 0, 0, 0, true, true, 0, false, false, 0, PeerModeNote::kNone},
    {"Level0_PeerSecured_StillRpc", 0, 0, 0, true, true, 5, false, false, 0, PeerModeNote::kNone},
    {"Level5_Tcp_WhateverPeer", 0, 5, 0, true, true, 0, true, false, 1, PeerModeNote::kNone},
    {"Level5_PeerUnknown_Tcp", 0, 5, 0, true, false, kUnknown, false, false, 1,
     PeerModeNote::kPeerModeMissingTryTcp},
    {"Compat_PeerLevel0_Listed_Rpc", 0, 5, 1, true, true, 0x00010000, true, false, 0,
     PeerModeNote::kRpcForListedHost},
    {"Compat_PeerLevel0_NotListed_StaysTcp", 0, 5, 1, true, true, 0, false, false, 1,
     PeerModeNote::kRpcRefusedHostNotListed},
    {"Compat_PeerLevel3_Tcp", 0, 5, 1, true, true, 3, true, false, 1, PeerModeNote::kNone},
    {"Compat_PeerUnknown_Tcp", 0, 5, 1, true, false, kUnknown, true, false, 1,
     PeerModeNote::kPeerModeMissingTryTcp},
    {"NoAddress_RequestedStays", 0, 5, 0, false, false, kUnknown, false, false, 0,
     PeerModeNote::kNone},
    {"Tcp_Requested_Level0_StaysTcp", 1, 0, 0, true, true, 0, false, false, 1, PeerModeNote::kNone},
    {"Http_Requested_Stays", 2, 5, 0, true, true, 0, false, false, 2, PeerModeNote::kNone},
    {"Rpc_LocalTarget_SharedMemory", 0, 0, 0, true, true, 0, false, true, 3, PeerModeNote::kNone},
    {"Level5_LocalTarget_SharedMemory", 0, 5, 0, true, true, 0, false, true, 3,
     PeerModeNote::kNone},
    {"Tcp_LocalTarget_SharedMemory", 1, 5, 0, true, true, 5, false, true, 3, PeerModeNote::kNone},
    {"Http_LocalTarget_StaysHttp", 2, 0, 0, true, true, 0, false, true, 2, PeerModeNote::kNone},
    {"SharedMemory_Requested", 3, 0, 0, true, true, 0, false, false, 3, PeerModeNote::kNone},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecisionCase; without it a failure would print the struct's raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class ConnectDecisionTable : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(ConnectDecisionTable, GivesTheProtocol) {
  const DecisionCase& c = GetParam();
  ConnectDecisionInput input;
  input.requested_protocol = c.requested;
  input.level = c.level;
  input.compat_mode = c.compat;
  input.address_known = c.address_known;
  input.peer_mode_known = c.peer_known;
  input.peer_mode = c.peer_mode;
  input.host_listed_for_rpc = c.listed;
  const ConnectDecision decision = DecideRemoteProtocol(input);
  EXPECT_EQ(decision.note, c.note);
  // Keeps this value if the callback is never called, which is how the checks below detect that no
  // local test ran.
  uint16_t asked = kProtocolNone;
  // S_FALSE is a success code, so ApplyLocalTarget has to compare with S_OK. A SUCCEEDED test
  // would turn the rows with local false and protocol 0 or 1 into shared memory.
  const uint16_t protocol = ApplyLocalTarget(decision.protocol, [&](uint16_t p) {
    asked = p;
    return c.local ? S_OK : S_FALSE;
  });
  EXPECT_EQ(protocol, c.expected);
  if (decision.protocol <= 1) {
    EXPECT_EQ(asked, decision.protocol) << "the local test runs on the decided protocol";
  } else {
    EXPECT_EQ(asked, kProtocolNone) << "no local test for protocols 2 and 3";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectDecisionTable, ::testing::ValuesIn(kDecisionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Failure codes count as "not local", just like S_FALSE: the protocol passed in comes back
// unchanged.
TEST(ConnectDecision, ProviderNotConfiguredIsNotLocal) {
  EXPECT_EQ(ApplyLocalTarget(0, [](uint16_t) { return static_cast<HRESULT>(0x80008555); }), 0);
  EXPECT_EQ(ApplyLocalTarget(1, [](uint16_t) { return E_FAIL; }), 1);
}

// PLANT0 is a prefix of a listed name and PLANT077 extends one, so a prefix match in either
// direction would fail here. An empty host matches nothing, even when the list holds an empty
// entry.
TEST(ConnectDecision, HostListIgnoresCaseAndNeedsWholeName) {
  const std::vector<std::u16string> listed = {u"Plant07", u"10.0.0.4"};
  EXPECT_TRUE(IsHostListed(u"PLANT07", listed));
  EXPECT_TRUE(IsHostListed(u"10.0.0.4", listed));
  EXPECT_FALSE(IsHostListed(u"PLANT0", listed));
  EXPECT_FALSE(IsHostListed(u"PLANT077", listed));
  EXPECT_FALSE(IsHostListed(u"", {u""}));
}

TEST(ConnectDecision, SecurityModeText) {
  uint32_t mode = 7;
  // 65541 is 65536 + 5, or 0x00010005: the low half gives level 5 and the high half compat mode 1.
  EXPECT_TRUE(ParseSecurityMode(u"65541", &mode));
  EXPECT_EQ(mode, 0x00010005u);
  EXPECT_EQ(LevelOf(mode), 5u);
  EXPECT_EQ(CompatModeOf(mode), 1u);
  EXPECT_TRUE(ParseSecurityMode(u"4294967295", &mode));
  EXPECT_EQ(mode, 0xFFFFFFFFu);
  // 4294967296 is one more than 32 bits hold and would wrap to 0 if the overflow went unnoticed.
  // Signs, leading spaces and trailing letters are refused too.
  for (const char16_t* bad : {u"", u"4294967296", u"-1", u"12a", u" 5", u"99999999999"}) {
    // Set again for each text, so that the check below shows a refused text leaves the caller's
    // value untouched.
    mode = 7;
    EXPECT_FALSE(ParseSecurityMode(bad, &mode));
    EXPECT_EQ(mode, 7u);
  }
}

// changed and remove are separate results: a change can be real and still name no protocol to
// remove, as when compat goes from 0 to 1 at level 5.
struct ChangeCase {
  const char* name;
  uint32_t held_level, held_compat, new_level, new_compat;
  bool changed;
  uint16_t remove;
};

TEST(SettingsRules, SecurityChangeNamesTheProtocolToRemove) {
  const ChangeCase cases[] = {
      {"unchanged", 5, 1, 5, 1, false, kProtocolNone},
      {"level 0 to 5", 0, 0, 5, 0, true, kProtocolRpc},
      {"level 5 to 0", 5, 0, 0, 0, true, kProtocolTcp},
      {"compat 0 to 1 with level 5", 5, 0, 5, 1, true, kProtocolNone},
      {"compat 1 to 0 with level 5", 5, 1, 5, 0, true, kProtocolRpc},
      {"compat set with level 0", 0, 0, 0, 1, true, kProtocolTcp},
  };
  for (const auto& c : cases) {
    const SecurityChange change =
        ComputeSecurityChange(c.held_level, c.held_compat, c.new_level, c.new_compat);
    EXPECT_EQ(change.changed, c.changed) << c.name;
    EXPECT_EQ(change.protocol_to_remove, c.remove) << c.name;
    // new_mode is compared only for rows that report a change; its value in the unchanged row is
    // left open.
    if (c.changed) {
      EXPECT_EQ(change.new_mode, MakeSecurityMode(c.new_level, c.new_compat)) << c.name;
    }
  }
}

TEST(SettingsRules, WhichConnectionsASettingsChangeDrops) {
  using A = SettingsDropAction;
  // With remote off, protocols 0 to 2 drop whatever the other inputs say, and shared memory stays.
  // With remote on, the removed protocol drops. If none is removed, an RPC connection is kept at
  // level 0, but at level 5 its peer has to be asked.
  struct {
    const char* name;
    bool remote;
    uint16_t remove;
    uint32_t level;
    uint16_t protocol;
    A expected;
  } cases[] = {
      {"remote off drops rpc", false, kProtocolNone, 0, 0, A::kDrop},
      {"remote off drops tcp", false, kProtocolNone, 0, 1, A::kDrop},
      {"remote off drops http", false, kProtocolNone, 0, 2, A::kDrop},
      {"remote off keeps shared memory", false, kProtocolNone, 0, 3, A::kKeep},
      {"level up drops rpc", true, kProtocolRpc, 5, 0, A::kDrop},
      {"level up keeps tcp", true, kProtocolRpc, 5, 1, A::kKeep},
      {"level down drops tcp", true, kProtocolTcp, 0, 1, A::kDrop},
      {"level down keeps rpc", true, kProtocolTcp, 0, 0, A::kKeep},
      {"compat on asks each rpc peer", true, kProtocolNone, 5, 0, A::kAskPeer},
      {"compat on keeps tcp", true, kProtocolNone, 5, 1, A::kKeep},
      {"remote on, level 0, nothing removed", true, kProtocolNone, 0, 0, A::kKeep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideOnSettingsChange(c.remote, c.remove, c.level, c.protocol), c.expected)
        << c.name;
  }
}

TEST(SettingsRules, AnAnnouncementNeverDowngradesTcp) {
  using A = AnnouncementAction;
  // The mode packs level and compat as above: 0x00010005 is level 5 with compat 1, which leaves an
  // RPC connection alone, while plain 5 moves it to TCP. The two own-computer rows use inputs that
  // would give a switch or a refusal for a remote peer, so they show that local is decisive.
  struct {
    const char* name;
    bool local;
    uint16_t protocol;
    uint32_t mode;
    A expected;
  } cases[] = {
      {"tcp peer claims level 0", false, 1, 0x00000000, A::kDowngradeRefused},
      {"tcp peer claims level 0 with compat", false, 1, 0x00010000, A::kDowngradeRefused},
      {"tcp peer keeps a level", false, 1, 0x00000005, A::kKeep},
      {"rpc peer gets a level", false, 0, 0x00000005, A::kSwitchRpcToTcp},
      {"rpc peer gets a level with compat", false, 0, 0x00010005, A::kKeep},
      {"rpc peer stays level 0", false, 0, 0x00000000, A::kKeep},
      {"own computer", true, 0, 0x00000005, A::kKeep},
      {"own computer on tcp", true, 1, 0x00000000, A::kKeep},
      {"shared memory", false, 3, 0x00000005, A::kKeep},
  };
  for (const auto& c : cases) {
    // The row's name goes into the message because all rows share one test, and EXPECT lets the
    // later rows run after a failure.
    EXPECT_EQ(DecideAnnouncement(c.local, c.protocol, c.mode), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvale
