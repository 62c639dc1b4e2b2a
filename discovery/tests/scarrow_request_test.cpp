// The requests against the real agent program of the test's instance: the
// object and computer lists and their enumerations, lookups by name, the
// computer information and name resolution, CODIRequest forwarding its
// caller id, and the failures that come before or instead of the agent.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"

namespace {

using zyl::discovery::Text;
using zyl::test::Narrow;

const std::u16string Local() { return zyl::discovery::getLocalComputerName(); }

class ScarrowRequestTest : public zyl::test::ScarrowAgentTest {};

// Collects what an enumeration hands over.
class Collector : public CODIRequest {
 public:
  using CODIRequest::CODIRequest;
  void onEnumObject(void* record, const WCHAR* name, const WCHAR* data) override {
    objects.push_back(Narrow(name ? name : u"(null)") + " " + Narrow(odi_getObjectState(record)) + " " +
                      Narrow(data ? data : u""));
    ids.push_back(odi_getObjectID(record));
  }
  void onEnumComputer(void* record, const WCHAR* computer) override {
    computers.push_back(Narrow(computer ? computer : u"(null)") + " " +
                        Narrow(odi_getComputerIP(record) ? odi_getComputerIP(record) : u"(null)"));
  }
  std::vector<std::string> objects, computers;
  std::vector<LONG> ids;
};

TEST_F(ScarrowRequestTest, WithoutTheAgentCreationFailsAndABadFilterFailsFirst) {
  Text list;
  const HRESULT unregistered = odi_getObjectList(u"TestCaller", nullptr, list.out());
  EXPECT_TRUE(FAILED(unregistered));
  // The filter is parsed before the agent is asked.
  const HRESULT bad = odi_getComputerList(u"TestCaller", u"<Filter><Computer>", list.out());
  EXPECT_TRUE(FAILED(bad));
  EXPECT_NE(bad, unregistered);
  Collector collector(u"TestCaller");
  EXPECT_EQ(collector.enumComputerList(u"<Filter><Computer>"), bad);
  EXPECT_EQ(odi_resolveComputerIP(u"TestCaller", 0, nullptr), E_POINTER);
  EXPECT_EQ(odi_resolveComputerName(u"TestCaller", u"PC", nullptr, nullptr), E_POINTER);
}

TEST_F(ScarrowRequestTest, ObjectListsEnumerationsAndLookupsReachTheAgent) {
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  const LONG pump = CreateObject(u"TestType", u"Pump1", u"Running");
  const LONG valve = CreateObject(u"TestType", u"Valve2", u"Stopped");
  const LONG other = CreateObject(u"OtherType", u"Motor3", u"Broken");
  ASSERT_GE(pump, 0);
  ASSERT_GE(valve, 0);
  ASSERT_GE(other, 0);

  Collector collector(u"TestCaller");
  EXPECT_EQ(collector.enumObjectList(nullptr), S_FALSE);
  EXPECT_EQ(collector.objects.size(), 3u);
  EXPECT_EQ(collector.enumObjectList(u"<Filter><Type>TestType</Type></Filter>"), S_FALSE);
  const std::vector<std::string> typed(collector.objects.begin() + 3, collector.objects.end());
  EXPECT_EQ(typed, (std::vector<std::string>{"Pump1 Running <Data><State>Running</State></Data>",
                                             "Valve2 Stopped <Data><State>Stopped</State></Data>"}));
  EXPECT_EQ(std::vector<LONG>(collector.ids.begin() + 3, collector.ids.end()), (std::vector<LONG>{pump, valve}));
  // No match: no callback, S_FALSE.
  EXPECT_EQ(collector.enumObjectList(u"<Filter><Type>NoSuchType</Type></Filter>"), S_FALSE);
  EXPECT_EQ(collector.objects.size(), 5u);

  const std::u16string name = Local() + u":TestType:Pump1:0";
  LONG found = -1;
  EXPECT_EQ(collector.lookUpObject(name.c_str(), &found), S_OK);
  EXPECT_EQ(found, pump);
  Text data;
  EXPECT_EQ(odi_getObjectDataByFQName(u"TestCaller", name.c_str(), data.out()), S_OK);
  EXPECT_EQ(Narrow(data.str()), "<Data><State>Running</State></Data>");

  Text info, prop;
  EXPECT_EQ(collector.getObjectInfo(valve, u"State", info.out()), S_OK);
  EXPECT_EQ(collector.getObjectProp(valve, u"State", prop.out()), S_OK);
  EXPECT_EQ(Narrow(info.str()), "Stopped");
  EXPECT_EQ(info.str(), prop.str());

  // setMyID(null) keeps the old id; the list request still carries it.
  EXPECT_EQ(collector.setMyID(nullptr), E_FAIL);
  Text list;
  EXPECT_EQ(collector.getObjectList(u"<Filter><Name>Motor3</Name></Filter>", list.out()), S_OK);
  EXPECT_NE(list.str().find(u"OtherType:Motor3"), std::u16string::npos) << Narrow(list.str());
  EXPECT_EQ(list.str().find(u"Pump1"), std::u16string::npos);
}

TEST_F(ScarrowRequestTest, ComputerListEnumerationAndAnUnknownName) {
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  Text list;
  ASSERT_EQ(odi_getComputerList(u"TestCaller", nullptr, list.out()), S_OK);
  Collector collector(u"TestCaller");
  EXPECT_EQ(collector.enumComputerList(nullptr), S_FALSE);
  // One callback per item of the list, in its order.
  size_t items = 0;
  for (size_t at = list.str().find(u"<Computer>"); at != std::u16string::npos;
       at = list.str().find(u"<Computer>", at + 1))
    ++items;
  EXPECT_EQ(collector.computers.size(), items) << Narrow(list.str());
  // An unknown computer: the agent's failure unchanged, nothing written.
  DWORD address = 77;
  Text answer;
  const HRESULT agent_says = odi_getComputerInfo(u"TestCaller", u"NOSUCHPC", u"IP", answer.out());
  EXPECT_TRUE(FAILED(agent_says));
  EXPECT_EQ(odi_resolveComputerName(u"TestCaller", u"NOSUCHPC", &address, nullptr), agent_says);
  EXPECT_EQ(address, 77u);
}

}  // namespace

namespace {

using zyl::discovery::Text;

// Without a monitor the agent takes this computer's address and mask from
// the discovery settings, so the test chooses the text the agent answers.
struct AddressCase {
  const char* label;
  const WCHAR* local_ip;
  HRESULT result;
  const WCHAR* address;  // expected address (null: the output is left as it was)
  const WCHAR* mask;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.label; }

class ScarrowResolveNameTest : public zyl::test::ScarrowAgentTest,
                               public ::testing::WithParamInterface<AddressCase> {};

TEST_P(ScarrowResolveNameTest, OnlyAnAddressIsASuccess) {
  const AddressCase& c = GetParam();
  const WCHAR* discovery = u"Software\\Halvorn\\ZYL\\Discovery";
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, discovery, u"LocalIP", REG_SZ, c.local_ip,
                      static_cast<DWORD>((std::u16string(c.local_ip).size() + 1) * sizeof(WCHAR))),
      ERROR_SUCCESS);
  static const WCHAR kMask[] = u"255.255.255.0";
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, discovery, u"LocalMask", REG_SZ, kMask, sizeof kMask),
      ERROR_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  const std::u16string local = zyl::discovery::getLocalComputerName();
  Text said;
  ASSERT_EQ(odi_getComputerInfo(u"TestCaller", local.c_str(), u"IP", said.out()), S_OK);
  EXPECT_EQ(said.str(), c.local_ip) << "the agent answers the configured text";
  DWORD address = 77, mask = 88;
  EXPECT_EQ(odi_resolveComputerName(u"TestCaller", local.c_str(), &address, &mask), c.result);
  EXPECT_EQ(address, c.address ? zyl::discovery::ipStringToAddress(c.address) : 77u);
  EXPECT_EQ(mask, c.mask ? zyl::discovery::ipStringToAddress(c.mask) : 88u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ScarrowResolveNameTest,
    ::testing::Values(
        AddressCase{"Address", u"10.20.30.40", S_OK, u"10.20.30.40", u"255.255.255.0"},
        AddressCase{"NameText", u"PC-7", E_INVALIDARG, nullptr, nullptr},
        AddressCase{"Empty", u"", E_INVALIDARG, nullptr, nullptr},
        AddressCase{"ThreeNumbers", u"10.20.30", E_INVALIDARG, nullptr, nullptr},
        AddressCase{"NumberAbove255", u"300.20.30.40", E_INVALIDARG, nullptr, nullptr},
        AddressCase{"AddressWithText", u"10.20.30.40x", E_INVALIDARG, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<AddressCase>& info) {
      return std::string(info.param.label);
    });

TEST_F(ScarrowRequestTest, SendV60StringPassesTheAgentsAnswerOn) {
  // Before the agent is registered: the activation's failure.
  const HRESULT unregistered = sendV60String(u"<QVDISCOVER/>", u"192.0.2.7");
  EXPECT_TRUE(FAILED(unregistered));
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  // This agent sends nothing in the older format and says so.
  EXPECT_EQ(sendV60String(u"<QVDISCOVER><EVENT>UPDATE</EVENT></QVDISCOVER>", u"192.0.2.7"),
            E_NOTIMPL);
  EXPECT_EQ(sendV60String(nullptr, nullptr), E_NOTIMPL);
  EXPECT_NE(unregistered, E_NOTIMPL);
}

}  // namespace
