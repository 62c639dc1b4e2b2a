// The computer map: records from descriptions, lookups, the resolver
// entries, the life-beat ring and the missing computers.
#include "agent/computer_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent_helpers.h"
#include "agent/tests/map_test_host.h"
#include "discovery/xml/xml_dom.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

using test::ComputerXml;
using test::RecordingMapHost;
using test::TakeText;

class ComputerMapTest : public zyl::test::InstanceTest {
 protected:
  void Start(DWORD ping_count = 3) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"PingCount", REG_DWORD,
                              &ping_count, sizeof ping_count),
              ERROR_SUCCESS);
    map_ = std::make_unique<CComputerMap>(&host_, host_.localName);
    ASSERT_EQ(map_->pingCount(), ping_count);
    ASSERT_EQ(map_->reset(), S_OK);
  }
  HRESULT Join(const std::u16string& name, const std::u16string& ip,
               const std::u16string& extra = u"", bool* is_new = nullptr) {
    xml::xmlNode node;
    EXPECT_EQ(xml::xmlLoad(ComputerXml(name, ip, extra).c_str(), &node), S_OK);
    bool fresh = false;
    return map_->addComputer(name.c_str(), &node, is_new ? is_new : &fresh, nullptr);
  }
  std::u16string Info(const WCHAR* computer, const WCHAR* what, HRESULT expected = S_OK) {
    BSTR text = nullptr;
    EXPECT_EQ(map_->getComputerInfo(computer, what, &text), expected)
        << "asked " << (what ? "" : "nothing");
    return TakeText(text);
  }
  void TearDown() override {
    if (map_) map_->shutdown(false);
    map_.reset();
    EXPECT_TRUE(host_.live.empty());
    InstanceTest::TearDown();
  }

  RecordingMapHost host_;
  std::unique_ptr<CComputerMap> map_;
};

TEST_F(ComputerMapTest, ARecordIsReadFromItsDescription) {
  Start();
  xml::xmlNode node;
  ASSERT_EQ(xml::xmlLoad(ComputerXml(u"PCA", u"192.168.17.5",
                                     u"<Version>V60</Version><SecMode>0x10002</SecMode>"
                                     u"<State>Disconnected</State>")
                             .c_str(),
                         &node),
            S_OK);
  bool is_new = false;
  CComputer* record = nullptr;
  AgentLockGuard guard(AgentLock());
  ASSERT_EQ(map_->addComputer(u"PCA", &node, &is_new, &record), S_OK);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(is_new);
  EXPECT_EQ(record->ipSegmentText, u"192.168.17.0/24");
  EXPECT_TRUE(record->isV60);
  EXPECT_TRUE(record->connected);
  EXPECT_EQ(record->secMode(), 0x10002u);
  EXPECT_EQ(record->m_secModeLow, 2);
  // The Event element is dropped, State says Connected.
  EXPECT_EQ(record->xml.find(u"<Event>"), std::u16string::npos);
  EXPECT_NE(record->xml.find(u"<State>Connected</State>"), std::u16string::npos);
  EXPECT_EQ(host_.resolver.at(u"PCA"), record->ip);

  // setState: only a change of the connected flag rewrites the description.
  EXPECT_EQ(record->setState(u"Reconnected", 5), S_FALSE);
  EXPECT_EQ(record->setState(u"DISCONNECTED", 5), S_OK);
  EXPECT_FALSE(record->connected);
  EXPECT_NE(record->xml.find(u"<State>DISCONNECTED</State>"), std::u16string::npos);
  EXPECT_EQ(record->lastChange, 5u);
}

TEST_F(ComputerMapTest, DescriptionCases) {
  Start();
  struct Case {
    const char* what;
    std::u16string extra;
    std::u16string ip;
    bool isV60;
    DWORD secMode;
    std::u16string segment;
  } cases[] = {
      {"older agent", u"<Version>V60</Version>", u"10.1.2.3", true, 0, u"10.1.2.0/24"},
      {"V60 in lower case is no older agent", u"<Version>v60</Version>", u"10.1.2.3", false, 0,
       u"10.1.2.0/24"},
      {"decimal SecMode", u"<SecMode>65537</SecMode>", u"10.1.2.3", false, 65537, u"10.1.2.0/24"},
      {"unreadable SecMode", u"<SecMode>none</SecMode>", u"10.1.2.3", false, 0, u"10.1.2.0/24"},
      {"empty address", u"", u"", false, 0, u"0.0.0.0"},
      {"short address text", u"", u"1.2.3", false, 0, u"0.0.0.0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"PC" + std::u16string(1, static_cast<char16_t>(u'A' + n++));
    ASSERT_EQ(Join(name, c.ip, c.extra), S_OK);
    AgentLockGuard guard(AgentLock());
    CComputer* record = nullptr;
    ASSERT_EQ(map_->find(name.c_str(), &record), S_OK);
    EXPECT_EQ(record->isV60, c.isV60);
    EXPECT_EQ(record->secMode(), c.secMode);
    EXPECT_EQ(record->ipSegmentText, c.segment);
  }
}

TEST_F(ComputerMapTest, FactsOfOneComputer) {
  Start();
  ASSERT_EQ(Join(u"PCA", u"192.168.17.5",
                 u"<SecMode>3</SecMode><Win32_BIOS_SMBIOSBIOSVersion>1.0"
                 u"</Win32_BIOS_SMBIOSBIOSVersion>"),
            S_OK);
  EXPECT_EQ(Info(u"pca.plant.local", u"IP"), u"192.168.17.5");
  EXPECT_EQ(Info(u"PCA", u"mask"), u"255.255.255.0");
  EXPECT_EQ(Info(u"PCA", u"Domain"), u"WORKGROUP");
  EXPECT_EQ(Info(u"PCA", u"IPSegment"), u"192.168.17.0/24");
  EXPECT_EQ(Info(u"PCA", u"SecMode"), u"3");
  EXPECT_EQ(Info(u"192.168.17.5", u"Win32_BIOS_SMBIOSBIOSVersion"), u"1.0");
  EXPECT_EQ(Info(u"192.168.17.5", u"ResolveIP"), u"PCA");
  EXPECT_EQ(Info(u"localhost", u"IP"), host_.localIp);
  Info(u"PCA", u"NoSuchElement", E_NOTIMPL);
  Info(u"PCX", u"IP", HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  Info(u"192.168.17.9", u"IP", E_POINTER);
  Info(u"192.168.17.9", u"ResolveIP", HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(map_->getComputerInfo(u"PCA", u"IP", nullptr), E_POINTER);
}

TEST_F(ComputerMapTest, ListsNamesAndRemoval) {
  Start();
  ASSERT_EQ(Join(u"PCC", u"10.0.0.3"), S_OK);
  ASSERT_EQ(Join(u"pca", u"10.0.0.1"), S_OK);
  BSTR names = nullptr;
  ASSERT_EQ(map_->getComputerNames(&names), S_OK);
  EXPECT_EQ(TakeText(names), u"PCA;PCB;PCC");

  xml::xmlNode request;
  ASSERT_EQ(
      xml::xmlLoad(u"<GetComputerList><Filter><Computer>PCC pca</Computer><Type>T</Type></Filter>"
                   u"</GetComputerList>",
                   &request),
      S_OK);
  BSTR list = nullptr;
  ASSERT_EQ(map_->getComputerList(&request, &list), S_OK);
  const std::u16string text = TakeText(list);
  EXPECT_EQ(text.rfind(u"<ComputerList><UBXComputer><Computer>pca</Computer>", 0), 0u)
      << "key order";
  EXPECT_NE(text.find(u"<Computer>PCC</Computer>"), std::u16string::npos);
  EXPECT_EQ(text.find(u"<Computer>PCB</Computer>"), std::u16string::npos);

  BSTR removed = nullptr;
  ASSERT_EQ(map_->removeComputer(u"PCC", &removed), S_OK);
  EXPECT_NE(TakeText(removed).find(u"<Computer>PCC</Computer>"), std::u16string::npos);
  EXPECT_EQ(host_.resolver.count(u"PCC"), 0u);
  EXPECT_EQ(map_->removeComputer(u"PCC", nullptr), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(map_->notFoundCount(), 1);

  ASSERT_EQ(map_->removeAllButLocalComputer(), S_OK);
  ASSERT_EQ(map_->getComputerNames(&names), S_OK);
  EXPECT_EQ(TakeText(names), u"PCB");
  EXPECT_EQ(host_.resolver.size(), 1u);

  ASSERT_EQ(map_->shutdown(false), S_OK);
  EXPECT_EQ(map_->getComputerNames(&names), S_FALSE);
  EXPECT_EQ(TakeText(names), u"");
  EXPECT_TRUE(host_.resolver.empty());
  EXPECT_EQ(host_.forgotten, 1);
}

TEST_F(ComputerMapTest, TheRingWatchesTheFollowingComputers) {
  struct Case {
    const char* what;
    DWORD pingCount;
    std::u16string local;
    std::u16string list;
  } cases[] = {
      {"count limited to n-1, wrapping", 3, u"PCB", u"10.0.0.3 10.0.0.1"},
      {"ping count 1, local last", 1, u"PCC", u"10.0.0.1"},
      {"ping count 1, local first", 1, u"PCA", u"10.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_ = RecordingMapHost();
    host_.localName = c.local;
    host_.localIp = c.local == u"PCA" ? u"10.0.0.1" : c.local == u"PCB" ? u"10.0.0.2" : u"10.0.0.3";
    Start(c.pingCount);
    for (const auto& [name, ip] :
         {std::pair{u"PCA", u"10.0.0.1"}, {u"PCB", u"10.0.0.2"}, {u"PCC", u"10.0.0.3"}})
      if (name != c.local) { ASSERT_EQ(Join(name, ip), S_OK); }
    EXPECT_TRUE(host_.registered.empty()) << "the ring is off before tick 60";
    map_->onTimerTick(59);
    EXPECT_TRUE(host_.registered.empty());
    map_->onTimerTick(60);
    ASSERT_EQ(host_.registered.size(), 1u);
    EXPECT_EQ(host_.registered.back(), c.list);
    map_->shutdown(true);
    EXPECT_TRUE(host_.live.empty());
  }
}

TEST_F(ComputerMapTest, TheRingIsRegisteredAgainOnlyWhenItsListChanges) {
  Start(3);
  map_->onTimerTick(60);
  ASSERT_EQ(host_.registered.size(), 1u);
  EXPECT_EQ(host_.registered[0], u"") << "only the local computer: an empty list, once";
  map_->recalcLifeBeatComputers();
  EXPECT_EQ(host_.registered.size(), 1u);

  ASSERT_EQ(Join(u"PCA", u"10.0.0.1"), S_OK);
  ASSERT_EQ(host_.registered.size(), 2u);
  EXPECT_EQ(host_.registered[1], u"10.0.0.1");
  EXPECT_EQ(host_.live.size(), 1u) << "the old registration is given back";

  bool is_new = true;
  ASSERT_EQ(Join(u"PCA", u"10.0.0.1", u"", &is_new), S_OK);
  EXPECT_FALSE(is_new);
  EXPECT_EQ(host_.registered.size(), 2u) << "same address: no new registration";

  ASSERT_EQ(Join(u"PCA", u"10.0.0.9"), S_OK);
  ASSERT_EQ(host_.registered.size(), 3u);
  EXPECT_EQ(host_.registered[2], u"10.0.0.9");
  EXPECT_EQ(host_.resolver.at(u"PCA"), 0x0900000Au);

  ASSERT_EQ(map_->removeAllButLocalComputer(), S_OK);
  EXPECT_TRUE(host_.live.empty());
  ASSERT_EQ(Join(u"PCA", u"10.0.0.9"), S_OK);
  ASSERT_EQ(host_.registered.size(), 4u) << "after a refresh the same list registers anew";
  EXPECT_EQ(host_.registered[3], u"10.0.0.9");
}

TEST_F(ComputerMapTest, AFailedRingRegistrationIsRetriedAtTheNextTick) {
  Start(3);
  ASSERT_EQ(Join(u"PCA", u"10.0.0.1"), S_OK);
  host_.registerResult = E_FAIL;
  map_->onTimerTick(60);
  EXPECT_EQ(host_.registered.size(), 1u);
  EXPECT_TRUE(map_->lastLifeBeatList().empty()) << "a failed list is not kept";
  host_.registerResult = S_OK;
  map_->onTimerTick(61);
  ASSERT_EQ(host_.registered.size(), 2u);
  EXPECT_EQ(map_->lastLifeBeatList(), u"10.0.0.1");
  map_->onTimerTick(62);
  EXPECT_EQ(host_.registered.size(), 2u) << "a registration that holds is not repeated";
}

TEST_F(ComputerMapTest, PingReportsArePostedToTheMainThread) {
  Start();
  map_->onChangePingState(u"10.0.0.1", false);
  host_.postResult = false;
  map_->onChangePingState(u"10.0.0.3", true);
  ASSERT_EQ(host_.posted.size(), 2u);
  EXPECT_EQ(host_.posted[0], std::make_pair(false, std::u16string(u"10.0.0.1")));
  EXPECT_EQ(host_.posted[1], std::make_pair(true, std::u16string(u"10.0.0.3")));
}

TEST_F(ComputerMapTest, MissingComputersAreListedForFiveMinutesAndForgottenAfter321Seconds) {
  Start();
  struct Case {
    const char* what;
    DWORD ageSeconds;
    bool listed;
  } cases[] = {
      {"290 s", 290, true}, {"300 s", 300, true}, {"310 s", 310, false}, {"330 s", 330, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    map_->clearMissingComputers();
    host_.now = 0xFFFF0000u;  // ages are computed across the wrap of the tick count
    ASSERT_TRUE(map_->AddToMissingComputers(u"PCX"));
    host_.now += c.ageSeconds * 1000;
    BSTR names = nullptr;
    EXPECT_EQ(map_->GetMissingComputers(&names), c.listed ? 1u : 0u);
    EXPECT_EQ(TakeText(names), c.listed ? u"PCX" : u"");
    // Reported again: still the old observation until 321 s, a new one after.
    ASSERT_TRUE(map_->AddToMissingComputers(u"PCX"));
    EXPECT_EQ(map_->GetMissingComputers(nullptr), c.ageSeconds >= 321 ? 1u : (c.listed ? 1u : 0u));
  }
  // A computer that joins leaves the list.
  map_->clearMissingComputers();
  ASSERT_TRUE(map_->AddToMissingComputers(u"PCA"));
  ASSERT_EQ(Join(u"PCA", u"10.0.0.1"), S_OK);
  EXPECT_EQ(map_->GetMissingComputers(nullptr), 0u);
  EXPECT_FALSE(map_->RemoveFromMissingComputers(u"PCA"));
}

TEST_F(ComputerMapTest, InventedNamesCannotGrowTheMissingListWithoutEnd) {
  Start();
  for (size_t i = 0; i < CComputerMap::kMaxMissingComputers; ++i)
    ASSERT_TRUE(map_->AddToMissingComputers(
        (u"INVENTED" + std::u16string(1, u'A' + i % 26) + std::u16string(1, u'A' + i / 26))
            .c_str()));
  EXPECT_FALSE(map_->AddToMissingComputers(u"PCREAL"));
  EXPECT_EQ(map_->GetMissingComputers(nullptr), CComputerMap::kMaxMissingComputers);
  host_.now += CComputerMap::kMissingForgottenMs;
  EXPECT_TRUE(map_->AddToMissingComputers(u"PCREAL")) << "the aged names have made room";
  BSTR names = nullptr;
  EXPECT_EQ(map_->GetMissingComputers(&names), 1u);
  EXPECT_EQ(TakeText(names), u"PCREAL");
}

}  // namespace
}  // namespace zyl::agent
