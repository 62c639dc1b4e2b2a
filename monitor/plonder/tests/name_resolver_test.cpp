// Names to addresses and back: dotted texts, this computer under its names,
// unknown names with and without the secure flag, and bad arguments.
#include "monitor/plonder/name_resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/instance_fixture.h"

namespace {

using plonder::CNameResolver;

constexpr DWORD kLoopback = 0x0100007F;

class NameResolverTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    const std::u16string name = u"STATION7";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                              u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                              u"ComputerName", REG_SZ, name.c_str(),
                              static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
  }
};

TEST(DottedTextTest, ParsesOnlyFourPartsOfAtMost255) {
  struct Case {
    const char16_t* text;
    bool valid;
    DWORD address;
  } cases[] = {
      {u"10.213.0.2", true, 0x0200D50A},
      {u"0.0.0.0", true, 0},
      {u"255.255.255.255", true, 0xFFFFFFFF},
      {u"127.0.0.1", true, kLoopback},
      {u"256.1.1.1", false, 0},
      {u"1.2.3", false, 0},
      {u"1.2.3.4.5", false, 0},
      {u"1..3.4", false, 0},
      {u"1.2.3.4.", false, 0},
      {u".1.2.3", false, 0},
      {u"0001.2.3.4", false, 0},
      {u"", false, 0},
  };
  for (const Case& c : cases) {
    DWORD address = 0xDEADBEEF;
    EXPECT_EQ(plonder::ParseDottedText(c.text, &address), c.valid)
        << std::string(c.text, c.text + 12);
    if (c.valid) { EXPECT_EQ(address, c.address); }
  }
  EXPECT_EQ(plonder::DottedText(0x0200D50A), u"10.213.0.2");
  EXPECT_EQ(plonder::DottedText(0xFFFFFFFF), u"255.255.255.255");
}

TEST_F(NameResolverTest, NamesOfThisComputerAndDottedTextsResolveWithEitherFlag) {
  struct Case {
    const char16_t* name;
    DWORD address;
    const char16_t* dotted;
  } cases[] = {
      {u"10.213.0.2", 0x0200D50A, u"10.213.0.2"}, {u"localhost", kLoopback, u"127.0.0.1"},
      {u"LocalHost", kLoopback, u"127.0.0.1"},    {u"station7", kLoopback, u"127.0.0.1"},
      {u"STATION7", kLoopback, u"127.0.0.1"},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      DWORD address = 0;
      BSTR dotted = nullptr;
      ASSERT_EQ(CNameResolver::resolveNameToIP(c.name, &address, &dotted, secure), S_OK);
      EXPECT_EQ(address, c.address);
      ASSERT_NE(dotted, nullptr);
      EXPECT_EQ(std::u16string(dotted, SysStringLen(dotted)), c.dotted);
      SysFreeString(dotted);
    }
  }
}

TEST_F(NameResolverTest, UnknownAndMalformedNamesFail) {
  DWORD address = 0x12345678;
  // Secure: a name that is neither this computer's nor cached is never looked up.
  EXPECT_EQ(CNameResolver::resolveNameToIP(u"no-such-station.invalid", &address, nullptr, true),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(CNameResolver::resolveNameToIP(u"300.1.1.1", &address, nullptr, false), E_INVALIDARG);
  EXPECT_EQ(CNameResolver::resolveNameToIP(u"", &address, nullptr, false),
            HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND));
  const std::u16string long_name(300, u'a');
  EXPECT_EQ(CNameResolver::resolveNameToIP(long_name.c_str(), &address, nullptr, false),
            HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND));
  EXPECT_EQ(address, 0x12345678u) << "a failure leaves the address alone";
  EXPECT_EQ(CNameResolver::resolveNameToIP(nullptr, &address, nullptr, false), E_POINTER);
  EXPECT_EQ(CNameResolver::resolveNameToIP(u"localhost", nullptr, nullptr, false), E_POINTER);
}

// The host's own name, written in the hosts file, is found by the lookup
// (no name server is asked) but not with the secure flag.
TEST_F(NameResolverTest, OtherNamesGoToTheHostLookupUnlessSecure) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::ifstream hosts("/etc/hosts");
  std::string line;
  std::string address_text;
  while (address_text.empty() && std::getline(hosts, line)) {
    std::istringstream words(line);
    std::string address, name;
    words >> address;
    while (words >> name)
      if (name == host && address.find('.') != std::string::npos) address_text = address;
  }
  if (address_text.empty()) { GTEST_SKIP() << "the host name is not in /etc/hosts"; }
  const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(host);
  DWORD address = 0;
  ASSERT_EQ(CNameResolver::resolveNameToIP(name.c_str(), &address, nullptr, false), S_OK);
  EXPECT_EQ(plonder::DottedText(address), zyl::platform::Utf8ToUtf16Lossy(address_text));
  EXPECT_EQ(CNameResolver::resolveNameToIP(name.c_str(), &address, nullptr, true),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(NameResolverTest, AddressesToNames) {
  WCHAR name[256] = {};
  for (bool secure : {false, true}) {
    ASSERT_EQ(CNameResolver::resolveIPToName(kLoopback, name, 256, secure), S_OK);
    EXPECT_EQ(std::u16string(name), u"STATION7");
  }
  // Invalid addresses: zero and a first octet of 0.
  EXPECT_EQ(CNameResolver::resolveIPToName(0, name, 256, false), E_INVALIDARG);
  EXPECT_EQ(CNameResolver::resolveIPToName(0x01020300, name, 256, false), E_INVALIDARG);
  // Secure: nothing outside this computer is looked up.
  EXPECT_EQ(CNameResolver::resolveIPToName(0x0200D50A, name, 256, true), E_INVALIDARG);
  EXPECT_EQ(CNameResolver::resolveIPToName(kLoopback, nullptr, 256, false), E_INVALIDARG);
  // The name and its terminator must fit.
  EXPECT_EQ(CNameResolver::resolveIPToName(kLoopback, name, 8, false),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(CNameResolver::resolveIPToName(kLoopback, name, 9, false), S_OK);
}

}  // namespace
