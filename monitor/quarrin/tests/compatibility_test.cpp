// Older agents' telegrams against a recording agent.
#include "monitor/quarrin/compatibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/quarrin/ostlin_type.h"
#include "monitor/quarrin/quarrin_exports.h"
#include "monitor/quarrin/tests/test_text.h"
#include "monitor/quarrin/xml_element.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

using quarrin::test::Narrow;

class RecordingAgent : public quarrin::V60Agent {
 public:
  HRESULT talk(const std::u16string& command) override {
    log.push_back("talk " + Narrow(command));
    return S_OK;
  }
  HRESULT sendV60(const std::u16string& telegram, const std::u16string& address) override {
    log.push_back("send " + Narrow(address) + " " + Narrow(telegram));
    return send_result;
  }
  void pause(DWORD ms) override { paused = ms; }
  std::vector<std::string> log;
  HRESULT send_result = S_OK;
  DWORD paused = 0xFFFFFFFF;
};

class CompatibilityTest : public zyl::test::InstanceTest {};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CompatibilityTest, JoinRegistersTheComputerAndItsProjectsAndAnswersAfterAPause) {
  RecordingAgent agent;
  agent.send_result = static_cast<HRESULT>(0x80004005);
  ASSERT_EQ(
      quarrin::InterpretV60Telegram(
          "<QVDISCOVER><EVENT>join</EVENT><Host>OLD1</Host><Domain>D</Domain><IP>10.0.0.7</IP>"
          "<IP_Mask>255.0.0.0</IP_Mask><PROJECTLIST><PROJECT><HOST>OLD1</HOST><Name>P &amp; "
          "Q</Name>"
          "<DSN>PQ</DSN><STATE>Run</STATE></PROJECT></PROJECTLIST></QVDISCOVER>",
          &agent),
      static_cast<HRESULT>(0x80004005))
      << "the answer's result is the result";
  ASSERT_EQ(agent.log.size(), 3u);
  EXPECT_EQ(
      agent.log[0],
      "talk <interpretTelegram><UBXComputer><Event>JoinMulticast</Event><Computer>OLD1</Computer>"
      "<Domain>D</Domain><IP>10.0.0.7</IP><IPMask>255.0.0.0</IPMask><Version>V60</Version></"
      "UBXComputer>"
      "</interpretTelegram>");
  EXPECT_TRUE(Has(agent.log[1], "<FQName>OLD1:OstlinProject:P &amp; Q:PQ:</FQName>"))
      << agent.log[1];
  EXPECT_TRUE(Has(agent.log[1], "<Event>create</Event>"));
  EXPECT_TRUE(Has(agent.log[1], "<State>Run</State>")) << agent.log[1];
  EXPECT_TRUE(Has(agent.log[2],
                  "send 10.0.0.7 <QVDISCOVER><EVENT>UPDATE</EVENT><Receiver>10.0.0.7</Receiver>"))
      << agent.log[2];
  EXPECT_LT(agent.paused, 5000u);
}

TEST_F(CompatibilityTest, TelegramTable) {
  struct Case {
    const char* telegram;
    HRESULT result;
    std::vector<std::string> parts;  // one expected part per recorded call
  } cases[] = {
      // Without a PROJECTLIST no object list is sent; the answer still is.
      {"<QVDISCOVER><EVENT>JOIN</EVENT><Host>A</Host><IP>1.2.3.4</IP></QVDISCOVER>",
       S_OK,
       {"JoinMulticast", "send 1.2.3.4"}},
      {"<QVDISCOVER><EVENT>LEAVE</EVENT><Host>A</Host></QVDISCOVER>",
       S_OK,
       {"<Event>LeaveMulticast</Event><Computer>A</Computer>"}},
      {"<QVDISCOVER><EVENT>Update</EVENT><Host>A</Host><PROJECTLIST/></QVDISCOVER>",
       S_OK,
       {"ReplyJoin", "<UBXObjectList></UBXObjectList>"}},
      {"<QVDISCOVER><EVENT>RemoveFromProjectList</EVENT></QVDISCOVER>", S_OK, {}},
      {"<QVDISCOVER><EVENT>Other</EVENT></QVDISCOVER>", E_NOTIMPL, {}},
      {"<PM_MULTICAST><HOST>A</HOST><Name>N</Name><DSN>D</DSN><Reason></Reason></PM_MULTICAST>",
       S_OK,
       {"<Event>update</Event><FQName>A:OstlinProject:N:D:</FQName>"}},
      {"<PM_MULTICAST><HOST>A</HOST><Name>N</Name><DSN>D</DSN><Reason>new</Reason></PM_MULTICAST>",
       S_OK,
       {"<Event>create</Event>"}},
      {"<PM_MULTICAST><HOST>A:B</HOST><Name>N</Name><DSN>D</DSN></PM_MULTICAST>", E_INVALIDARG, {}},
      // Only the project's own STATE becomes State; one nested in it stays.
      {"<PM_MULTICAST><HOST>A</HOST><Name>N</Name><DSN>D</DSN><STATE>R<STATE>x</STATE></STATE>"
       "</PM_MULTICAST>",
       S_OK,
       {"<Data><HOST>A</HOST><Name>N</Name><DSN>D</DSN><State>R<STATE>x</STATE></State></Data>"}},
      {"<REMOTECALL><ProcessContext>ProjectManager</ProcessContext></REMOTECALL>", E_NOTIMPL, {}},
      {"<TestMulticast><IP>5.6.7.8</IP></TestMulticast>",
       S_OK,
       {"send 5.6.7.8 <ReplyTestMulticast><EVENT>TEST</EVENT><Receiver>5.6.7.8</Receiver>"}},
      {"<ReplyTestMulticast/>", S_OK, {}},
      {"<Anything/>", S_OK, {}},
      {"not xml", E_FAIL, {}},
      {"<QVDISCOVER><EVENT>LEAVE</EVENT><Host>&lt;/Computer&gt;&lt;X&gt;</Host></QVDISCOVER>",
       S_OK,
       {"<Computer>&lt;/Computer&gt;&lt;X&gt;</Computer>"}},
  };
  for (const Case& c : cases) {
    RecordingAgent agent;
    EXPECT_EQ(quarrin::InterpretV60Telegram(c.telegram, &agent), c.result) << c.telegram;
    ASSERT_EQ(agent.log.size(), c.parts.size()) << c.telegram;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_TRUE(Has(agent.log[i], c.parts[i])) << agent.log[i];
      // What the agent is handed is always well-formed.
      quarrin::CXmlElement command;
      if (agent.log[i].rfind("talk ", 0) == 0)
        EXPECT_TRUE(command.parse(quarrin::test::Wide(agent.log[i].substr(5)).c_str()))
            << agent.log[i];
    }
  }
  RecordingAgent agent;
  EXPECT_EQ(quarrin::InterpretV60Telegram(nullptr, &agent), E_FAIL);
}

TEST_F(CompatibilityTest, OwnJoinAndLeaveInTheOlderFormat) {
  std::u16string telegram;
  ASSERT_EQ(quarrin::DoCompatibility(
                u"<E><Event>JoinMulticast</Event><Computer>ME</Computer><Domain>DOM</Domain>"
                u"<IP>10.1.1.1</IP><IPMask>255.255.0.0</IPMask></E>",
                &telegram),
            S_OK);
  const std::string join = Narrow(telegram);
  EXPECT_TRUE(
      Has(join,
          "<QVDISCOVER><EVENT>JOIN</EVENT><Receiver>*</Receiver><Host>ME</Host><Domain>DOM</Domain>"
          "<IP>10.1.1.1</IP><IP_Mask>255.255.0.0</IP_Mask><OstlinVersion></OstlinVersion>"
          "<OstlinBuild></OstlinBuild><OstlinPath></OstlinPath><PROJECTLIST>"))
      << join;
  ASSERT_EQ(quarrin::DoCompatibility(u"<E><Event>LeaveMulticast</Event></E>", &telegram), S_OK);
  EXPECT_TRUE(Has(Narrow(telegram),
                  "<QVDISCOVER><EVENT>LEAVE</EVENT><Receiver>*</Receiver><Host>ME</Host>"));
  EXPECT_EQ(quarrin::DoCompatibility(u"<E><Event>LeaveMulticast</Event></E>", nullptr), E_POINTER);
  EXPECT_EQ(quarrin::DoCompatibility(u"<E><Event>Other</Event></E>", &telegram), E_INVALIDARG);
  EXPECT_EQ(quarrin::DoCompatibility(u"nope", &telegram), E_INVALIDARG);
}

TEST_F(CompatibilityTest, TheExportsDoNothingUnlessCompatibilityIsSet) {
  BSTR telegram = nullptr;
  EXPECT_EQ(interpretV60Telegram("<TestMulticast><IP>1.1.1.1</IP></TestMulticast>", nullptr),
            S_FALSE);
  EXPECT_EQ(doCompatibility(u"<E><Event>LeaveMulticast</Event></E>", &telegram), S_FALSE);
  EXPECT_EQ(telegram, nullptr);
  const DWORD on = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL\\Discovery",
                            u"V60Compatibilty", REG_DWORD, &on, sizeof on),
            ERROR_SUCCESS);
  EXPECT_EQ(doCompatibility(u"<E><Event>LeaveMulticast</Event></E>", &telegram), S_OK);
  EXPECT_NE(telegram, nullptr);
  SysFreeString(telegram);
}

}  // namespace
