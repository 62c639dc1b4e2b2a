// The local computer's description built from a prepared system tree: the
// static part once, the request's part every time.
#include "agent/local_description.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/agent_helpers.h"
#include "agent/bstr_text.h"
#include "discovery/xml/xml_dom.h"
#include "platform/net/system_root.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

class LocalDescriptionTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    tree_ = root() + "/system";
    Dmi("sys_vendor", "Example Systems");
    Dmi("product_name", "Cabinet 7");
    Dmi("product_serial", "SN-0042");
    Dmi("board_version", "Rev B");
    Dmi("bios_version", "1.2.3");
    Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    platform::SetSystemRoot(tree_);
    PutText(kDiscoveryKey, u"LocalIP", u"10.9.8.7");
    PutText(kDiscoveryKey, u"LocalMask", u"255.255.0.0");
    PutText(u"System\\CurrentControlSet\\Services\\LanmanWorkstation\\Parameters", u"Workgroup", u"PLANTNET");
  }
  void TearDown() override {
    platform::SetSystemRoot("");
    InstanceTest::TearDown();
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(tree_ + path).parent_path());
    std::ofstream(tree_ + path) << text << "\n";
  }
  void Dmi(const std::string& name, const std::string& text) {
    Write("/sys/class/dmi/id/" + name, text);
  }
  static void PutText(const WCHAR* key, const WCHAR* name, const std::u16string& text) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  static std::u16string Request(CLocalDescription& description, const WCHAR* event) {
    BSTR text = nullptr;
    EXPECT_EQ(description.getLocalXML(event, &text), S_OK);
    return TakeBstr(text);
  }
  static std::u16string Element(const std::u16string& xml, const WCHAR* path) {
    BSTR text = nullptr;
    if (xml::xmlGetTextFromString(xml.c_str(), path, &text) != S_OK) {
      SysFreeString(text);
      return u"(absent)";
    }
    return TakeBstr(text);
  }

  std::string tree_;
};

TEST_F(LocalDescriptionTest, TheStaticPartIsBuiltOnceAndTheRequestPartEveryTime) {
  CLocalDescription description(nullptr, [] { return DWORD{0x10001}; });
  const std::u16string first = Request(description, u"Startup");
  EXPECT_EQ(
      first.rfind(u"<UBXComputer><Computer>" + std::u16string(LocalComputerName()) +
                      u"</Computer><Domain>PLANTNET</Domain><State>Connected</State>"
                      u"<UBX>V00.00.00.00_00.00.00.00</UBX><Event>Startup</Event><IP>10.9.8.7</IP>"
                      u"<IPMask>255.255.0.0</IPMask><SecMode>65537</SecMode>"
                      u"<Win32_ComputerSystem_Model>Cabinet 7</Win32_ComputerSystem_Model>",
                  0),
      0u)
      << std::string(first.begin(), first.end());
  EXPECT_EQ(Element(first, u"Win32_ComputerSystem_Manufacturer"), u"Example Systems");
  EXPECT_EQ(Element(first, u"Win32_ComputerSystemProduct_IdentifyingNumber"), u"SN-0042");
  EXPECT_EQ(Element(first, u"Win32_BaseBoard_Version"), u"Rev B");
  EXPECT_EQ(Element(first, u"Win32_OperatingSystem"), u"12");
  EXPECT_EQ(Element(first, u"Win32_BIOS_SMBIOSBIOSVersion"), u"1.2.3");
  EXPECT_EQ(Element(first, u"Win32_BaseBoard_SerialNumber"), u"(absent)")
      << "an unreadable property is left out";

  // The system changes; the second request runs no query and changes only
  // the request's part.
  Dmi("bios_version", "9.9.9");
  Dmi("board_serial", "BS-1");
  PutText(kDiscoveryKey, u"LocalIP", u"10.9.8.6");
  const std::u16string second = Request(description, u"ReplyJoin");
  EXPECT_EQ(description.staticBuilds(), 1);
  EXPECT_EQ(Element(second, u"Event"), u"ReplyJoin");
  EXPECT_EQ(Element(second, u"IP"), u"10.9.8.6");
  std::u16string expected = first;
  expected.replace(expected.find(u"Startup"), 7, u"ReplyJoin");
  expected.replace(expected.find(u"10.9.8.7"), 8, u"10.9.8.6");
  EXPECT_EQ(second, expected);

  // Forgotten: built again with the system's present state.
  description.forget();
  const std::u16string third = Request(description, u"Startup");
  EXPECT_EQ(description.staticBuilds(), 2);
  EXPECT_EQ(Element(third, u"Win32_BIOS_SMBIOSBIOSVersion"), u"9.9.9");
  EXPECT_EQ(Element(third, u"Win32_BaseBoard_SerialNumber"), u"BS-1");
}

TEST_F(LocalDescriptionTest, WithoutAnAgentObjectThereIsNoReleaseAndNoSecurityMode) {
  PutText(kUbxReleaseKey, u"Release", u"V01.02.03.04_05.06.07.08");
  CLocalDescription description(nullptr, nullptr);
  const std::u16string text = Request(description, u"");
  EXPECT_EQ(Element(text, u"UBX"), u"(absent)");
  EXPECT_EQ(Element(text, u"SecMode"), u"(absent)");
  CLocalDescription with_agent(nullptr, [] { return DWORD{1}; });
  EXPECT_EQ(Element(Request(with_agent, u""), u"UBX"), u"V01.02.03.04_05.06.07.08");
  BSTR out = nullptr;
  EXPECT_EQ(description.getLocalXML(nullptr, &out), E_POINTER);
  EXPECT_EQ(description.getLocalXML(u"", nullptr), E_POINTER);
}

}  // namespace
}  // namespace zyl::agent
