// The requests against the real agent program of the test's instance: the
// object and computer lists and their enumerations, lookups by name, the
// computer information and name resolution, CODIRequest forwarding its
// caller id, and the failures that come before or instead of the agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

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
