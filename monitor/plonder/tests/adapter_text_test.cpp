// The MAC comparison, the local product adapter's MAC from the registry and
// the echo settings.
#include <gtest/gtest.h>

#include <string>

#include "monitor/plonder/adapter_text.h"
#include "monitor/plonder/echo_settings.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

TEST(MacTextTest, SeparatorsAndCaseDoNotMatter) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } cases[] = {
      {u"00:1A:2B:3C:4D:5E", u"00:1a:2b:3c:4d:5e", true},
      {u"00-1A-2B-3C-4D-5E", u"00:1A:2B:3C:4D:5E", true},
      {u"00:1A:2B:3C:4D:5E", u"00-1A-2B-3C-4D-5E", true},
      {u"00:1A:2B:3C:4D:5E", u"00:1A:2B:3C:4D:5F", false},
      {u"00:1A:2B:3C:4D:5E", u"00:1A:2B:3C:4D", false},
      {u"001A2B3C4D5E", u"00:1A:2B:3C:4D", false},
      {u"", u"", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plonder::CompareMacText(c.a, c.b), c.equal)
        << std::string(c.a, c.a + std::char_traits<char16_t>::length(c.a));
}

TEST(MacTextTest, StatusTexts) {
  EXPECT_EQ(std::u16string(plonder::AdapterStatusText(0)), u"UnknownAdapter");
  EXPECT_EQ(std::u16string(plonder::AdapterStatusText(6)), u"Warning_Redundancy_Loss_On_Adapter");
  EXPECT_EQ(std::u16string(plonder::AdapterStatusText(7)), u"");
}

class RegistrySettingsTest : public zyl::test::InstanceTest {
 protected:
  static void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
  static void SetNumber(const WCHAR* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kEchoKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  }
  static constexpr const WCHAR* kDiscoveryKey = u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery";
  static constexpr const WCHAR* kEchoKey = u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";
};

TEST_F(RegistrySettingsTest, LocalMacHasColonsAndMustFit) {
  EXPECT_EQ(plonder::ReadLocalMac(), u"") << "no key";
  SetText(kDiscoveryKey, u"LocalMAC", u"00-1a-2b-3c-4d-5e");
  EXPECT_EQ(plonder::ReadLocalMac(), u"00:1a:2b:3c:4d:5e");
  SetText(kDiscoveryKey, u"LocalMAC", std::u16string(31, u'A'));
  EXPECT_EQ(plonder::ReadLocalMac(), std::u16string(31, u'A'));
  SetText(kDiscoveryKey, u"LocalMAC", std::u16string(32, u'A'));
  EXPECT_EQ(plonder::ReadLocalMac(), u"") << "a longer value counts as absent";
}

TEST_F(RegistrySettingsTest, EchoSettingsWithDefaultsAndBounds) {
  plonder::EchoSettings s = plonder::EchoSettings::Read();
  EXPECT_EQ(s.timeout_ms, 2000u);
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_EQ(s.cache_lifetime_ms, 1000u);
  SetNumber(u"CS_ICMP_TIMEOUT", 350);
  SetNumber(u"CS_ICMP_RETRY", 3);
  SetNumber(u"CS_ICMP_CACHE_LIFETIME", 5000);
  s = plonder::EchoSettings::Read();
  EXPECT_EQ(s.timeout_ms, 350u);
  EXPECT_EQ(s.attempts, 3u);
  EXPECT_EQ(s.cache_lifetime_ms, 5000u);
  SetNumber(u"CS_ICMP_TIMEOUT", 0);
  SetNumber(u"CS_ICMP_RETRY", 1000000);
  SetText(kEchoKey, u"CS_ICMP_CACHE_LIFETIME", u"7");
  s = plonder::EchoSettings::Read();
  EXPECT_EQ(s.timeout_ms, 2000u) << "zero keeps the default";
  EXPECT_EQ(s.attempts, 100u) << "capped";
  EXPECT_EQ(s.cache_lifetime_ms, 1000u) << "a text is no number";
}

}  // namespace
