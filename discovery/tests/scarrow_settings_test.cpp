// The shipped discovery settings against the real agent program: imported
// with zylreg as an installation imports them and with one pass phrase set,
// the agent serves its computer (discovery counts as installed) and keeps
// the secured level; without the access list the secured level
// finds no account to open the product's objects to, and discovery stays
// off the network (no key material taken up) rather than run unsecured.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/brevant_sec_attributes.h"
#include "common/registry_util.h"
#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::discovery::Text;
using zyl::test::ChildProcess;
using zyl::test::Narrow;

constexpr const WCHAR* kSecurityKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";

class ScarrowShippedSettingsTest : public zyl::test::ScarrowAgentTest {
 protected:
  // The shipped security and discovery settings, a pass phrase and the
  // agent's registration.
  void Install() {
    for (const char* file : {"zyl-security.reg", "zyl-discovery.reg"}) {
      const auto r = ChildProcess::StartProgram(
                         ZYLREG_PROGRAM, {"import", std::string(SHIPPED_REG_DIR) + "/" + file})
                         .Finish(nullptr, 30s);
      ASSERT_EQ(r.code, 0) << file << ": " << r.output;
    }
    const std::string phrase = "shipped settings phrase";
    ASSERT_EQ(ChildProcess::StartProgram(ZYLPSK_PROGRAM, {"set"}).Finish(&phrase, 30s).code, 0);
    ChildProcess reg = ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"});
    ASSERT_EQ(reg.Wait(60s).value_or(-1), 0);
  }
  // Starts the agent and returns its security settings in use once it has
  // taken up the stored level (until then it shows level 0).
  std::string StartAndReadSecSettings() {
    kept_ = Agent();
    if (!kept_) return "no agent";
    std::string settings = "no answer";
    zyl::test::WaitUntil(
        [&] {
          Text answer;
          if (FAILED(odi_ostrigTalk(u"ShippedTest", u"<ReadSecSettings/>", answer.out())))
            return false;
          settings = Narrow(answer.str());
          return settings.find("<Level>0</Level>") == std::string::npos;
        },
        10s);
    return settings;
  }
  static DWORD StoredLevel() {
    return zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"Level", 77);
  }
};

TEST_F(ScarrowShippedSettingsTest, TheAgentServesAndKeepsTheSecuredLevel) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const std::string settings = StartAndReadSecSettings();
  EXPECT_NE(settings.find("<Allow>1</Allow><Level>1</Level><CompatMode>0</"
                          "CompatMode><PSKAvailable>1</PSKAvailable>"),
            std::string::npos)
      << settings;
  EXPECT_EQ(StoredLevel(), 1u);
  // Discovery counts as installed: the agent serves this computer (it
  // enters itself in its list at its first identification tick, which may
  // come after the settings answer).
  const std::u16string own = u"<Computer>" + zyl::discovery::getLocalComputerName() + u"</Computer>";
  std::string last = "no answer";
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        Text list;
        if (odi_getComputerList(u"ShippedTest", nullptr, list.out()) != S_OK) return false;
        last = Narrow(list.str());
        return list.str().find(own) != std::u16string::npos;
      },
      10s))
      << last;
}

TEST_F(ScarrowShippedSettingsTest, WithoutTheAccessListDiscoveryStaysOffTheNetwork) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\LocalACL"),
            ERROR_SUCCESS);
  const std::string settings = StartAndReadSecSettings();
  EXPECT_NE(settings.find("<Allow>0</Allow><Level>1</Level><CompatMode>0</"
                          "CompatMode><PSKAvailable>0</PSKAvailable>"),
            std::string::npos)
      << settings;
  EXPECT_EQ(StoredLevel(), 1u);
}

// The same list gives the product's named objects an access list whether or
// not the product's group exists on this computer: the administrators'
// entry always resolves.
TEST_F(ScarrowShippedSettingsTest, TheAccessListGivesTheNamedObjectsADescriptor) {
  ASSERT_NO_FATAL_FAILURE(Install());
  zyl::CBrevantSecAttributes attributes;
  EXPECT_EQ(attributes.GetHResult(), S_OK);
  const std::string sddl = Narrow(attributes.GetSDDL());
  EXPECT_EQ(sddl.rfind("D:", 0), 0u) << sddl;
  EXPECT_NE(sddl.find("(A;OICI;GA;;;S-1-5-32-544)"), std::string::npos) << sddl;
  EXPECT_NE(sddl.find("(A;OICI;GA;;;BA)"), std::string::npos) << sddl;
}

}  // namespace
