// The agent's helper functions: security by default, address texts and the
// header bytes of encoded telegrams.
#include "agent/agent_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "agent/tests/ip_address.h"
#include "tests/support/instance_fixture.h"

namespace zyl::agent {
namespace {

std::string U8(const WCHAR* text) { return platform::Utf16ToUtf8Lossy(text); }

class SecurityByDefaultTest : public zyl::test::InstanceTest {
 protected:
  static bool Has(const WCHAR* name) {
    return CRegistryUtil::valueExists(HKEY_LOCAL_MACHINE, kDiscoveryKey, name);
  }
  static DWORD Get(const WCHAR* name) {
    return CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, name, 0xDEAD);
  }
};

TEST_F(SecurityByDefaultTest, SecuredLevelSettlesRemoteCommunication) {
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, u"Level", 1), S_OK);
  EXPECT_FALSE(IsSecurityByDefaultPending());
  EXPECT_EQ(Get(u"SecureCommunication"), 1u);
  EXPECT_EQ(Get(u"RemoteCommunication"), 1u);
}

TEST_F(SecurityByDefaultTest, UnsecuredLevelWaitsForTheUser) {
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoverySecurityKey, u"Level", 0), S_OK);
  EXPECT_TRUE(IsSecurityByDefaultPending());
  EXPECT_EQ(Get(u"SecureCommunication"), 0u);
  EXPECT_FALSE(Has(u"RemoteCommunication"));
  // Once the user chose, nothing is pending.
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 0), S_OK);
  EXPECT_FALSE(IsSecurityByDefaultPending());
}

TEST_F(SecurityByDefaultTest, WithoutSecurityByDefaultNothingIsAsked) {
  ASSERT_EQ(CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecurityByDefault", 0), S_OK);
  EXPECT_FALSE(IsSecurityByDefaultPending());
  EXPECT_EQ(Get(u"RemoteCommunication"), 1u);
}

using test::Ip;

TEST(AddressTexts, SubnetAndDottedTexts) {
  WCHAR text[32];
  struct Case {
    DWORD address, mask;
    const char* expected;
  } cases[] = {
      {Ip(192, 168, 17, 5), Ip(255, 255, 255, 0), "192.168.17.0/24"},
      {Ip(10, 1, 2, 3), Ip(255, 0, 0, 0), "10.0.0.0/8"},
      {Ip(10, 1, 2, 3), Ip(255, 255, 255, 255), "10.1.2.3/32"},
      {Ip(10, 1, 2, 3), 0, "0.0.0.0/0"},
      {Ip(172, 16, 200, 9), Ip(255, 255, 240, 0), "172.16.192.0/20"},
  };
  for (const Case& c : cases) {
    SubnetText(c.address, c.mask, text, 32);
    EXPECT_EQ(U8(text), c.expected);
  }
  // Cut to the room, never past it.
  WCHAR small[8];
  std::memset(small, 0x55, sizeof(small));
  SubnetText(Ip(192, 168, 17, 5), Ip(255, 255, 255, 0), small, 6);
  EXPECT_EQ(U8(small), "192.1");
  EXPECT_EQ(small[6], 0x5555);

  ASSERT_TRUE(AddressToText(Ip(1, 2, 3, 4), text, 32));
  EXPECT_EQ(U8(text), "1.2.3.4");
  EXPECT_FALSE(AddressToText(Ip(100, 200, 255, 255), text, 8));
}

TEST(AddressTexts, LooksLikeAddress) {
  struct Case {
    const char16_t* text;
    bool address;
  } cases[] = {
      {u"192.168.1.1", true}, {u"10.0.0.1", true},  {u"1.2.3", false},   {u"0.0.0.0", false},
      {u"PC1", false},        {u"SERVER-01", false}, {u"1.2.3.4", true}, {u"a.b.c.d.e", false},
      {u"10.0.0.10x", true},  {u"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeAddress(c.text) != 0, c.address) << U8(c.text);
  EXPECT_EQ(LooksLikeAddress(nullptr), 0);
}

TEST(AgentHelpers, FormatNamesCountersAndShutdown) {
  BSTR text = FormatToString(u"%ls:%d", u"PC", 7);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(U8(text), "PC:7");
  SysFreeString(text);
  EXPECT_GT(platform::WideLength(LocalComputerName()), 0u);
  EXPECT_EQ(LocalComputerName(), LocalComputerName());
  EXPECT_TRUE(StartsWithNoCase(u"ostr", u"OSTRIG"));
  EXPECT_FALSE(StartsWithNoCase(u"ostrigx", u"OSTRIG"));
  EXPECT_TRUE(StartsWithNoCase("ab", "ABC"));
  LONGLONG counter = 0x7FFFFFFF;
  EXPECT_EQ(AtomicIncrement64(&counter), 0x80000000LL);
  EXPECT_EQ(AtomicRead64(&counter), 0x80000000LL);
  EXPECT_FALSE(IsSystemShuttingDown());
  SetSystemShuttingDown(true);
  EXPECT_TRUE(IsSystemShuttingDown());
  SetSystemShuttingDown(false);
}

TEST(TelegramHeader, MarksAndTestsStayInsideTheHeader) {
  // A V1 header: marks at offsets 10-11, the central-trace mark at 13-14.
  BYTE telegram[] = "UBX1000000pcXct rest";
  const size_t size = sizeof(telegram) - 1;
  EXPECT_TRUE(IsProxyCopy(telegram, size));
  EXPECT_TRUE(IsCentralTrace(telegram, size));
  BYTE before[sizeof(telegram)];
  std::memcpy(before, telegram, sizeof(telegram));
  MarkMulticast(telegram, size);
  EXPECT_EQ(telegram[10], 'm');
  EXPECT_EQ(telegram[11], 'c');
  for (size_t k = 0; k < size; ++k)
    if (k != 10 && k != 11) { EXPECT_EQ(telegram[k], before[k]) << k; }
  EXPECT_FALSE(IsProxyCopy(telegram, size));
  MarkProxyCopy(telegram, size);
  EXPECT_TRUE(IsProxyCopy(telegram, size));

  // Too short, or ended by a zero byte, or by the buffer's end: untouched.
  BYTE short_one[] = "UBX10000\0pcpc";
  MarkMulticast(short_one, sizeof(short_one) - 1);
  EXPECT_EQ(short_one[10], 'c');
  EXPECT_FALSE(IsProxyCopy(short_one, sizeof(short_one) - 1));
  EXPECT_FALSE(IsCentralTrace(telegram, 14));
  EXPECT_FALSE(IsProxyCopy(telegram, 11));
  EXPECT_FALSE(IsProxyCopy(nullptr, 40));
}

}  // namespace
}  // namespace zyl::agent
