// The search for a computer's redundancy settings object through the
// discovery library (the stand-in in the test's library directory).
#include "monitor/plonder/second_lan_request.h"

#include <gtest/gtest.h>

#include "monitor/plonder/tests/plugin_test_support.h"
#include "tests/support/instance_fixture.h"

namespace {

using plonder::test::Discovery;
using plonder::test::TakeText;

using AddFn = void (*)(const WCHAR*, const WCHAR*, LONG, const WCHAR*, const WCHAR*);
using FailFn = void (*)(HRESULT);
using ResetFn = void (*)();

constexpr HRESULT kRequestNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class SecondLanRequestTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(scarrow_.Bind(), S_OK)
        << "the stand-in discovery library is not in " << PLONDER_TEST_LIB_DIR;
    Discovery<ResetFn>("ScarrowDouble_Reset")();
    const auto add = Discovery<AddFn>("ScarrowDouble_AddObject");
    add(u"PC1", u"RC-Settings", 11, u"00:1B:21:0A:0B:01", u"192.168.7.1");
    add(u"STATION7", u"Other", 12, u"00:1B:21:0A:0B:99", u"192.168.7.99");
    add(u"STATION7", u"RC-Settings", 13, u"00:1B:21:0A:0B:02", u"192.168.7.2");
    add(u"STATION7", u"RC-Settings", 14, u"00:1B:21:0A:0B:03", u"192.168.7.3");
    add(u"PC2", u"RC-Settings", 15, u"00:1B:21:0A:0B:04", u"");
  }

  plonder::ScarrowLink scarrow_;
};

TEST_F(SecondLanRequestTest, TheSettingsOfTheNamedComputer) {
  struct Case {
    const char16_t* computer;
    HRESULT result;
    const char16_t* mac;
    const char16_t* ip;
  } cases[] = {
      {u"station7", S_OK, u"00:1B:21:0A:0B:02", u"192.168.7.2"},  // the first of its objects
      {u"PC1", S_OK, u"00:1B:21:0A:0B:01", u"192.168.7.1"},
      {u"PC9", kRequestNotFound, nullptr, nullptr},
      {u"PC2", kRequestNotFound, nullptr, nullptr},  // no IP: neither text is given
      {u"", E_INVALIDARG, nullptr, nullptr},
  };
  plonder::C2ndLanReq request(scarrow_);
  for (const Case& c : cases) {
    BSTR mac = nullptr, ip = nullptr;
    EXPECT_EQ(request.getProps(c.computer, &mac, &ip), c.result);
    if (c.mac == nullptr) {
      EXPECT_EQ(mac, nullptr);
      EXPECT_EQ(ip, nullptr);
    } else {
      EXPECT_EQ(TakeText(mac), c.mac);
      EXPECT_EQ(TakeText(ip), c.ip);
    }
  }
}

TEST_F(SecondLanRequestTest, AFailedSearchIsTheResult) {
  Discovery<FailFn>("ScarrowDouble_FailEnumeration")(E_ACCESSDENIED);
  plonder::C2ndLanReq request(scarrow_);
  BSTR mac = nullptr, ip = nullptr;
  EXPECT_EQ(request.getProps(u"STATION7", &mac, &ip), E_ACCESSDENIED);
  EXPECT_EQ(mac, nullptr);
  EXPECT_EQ(request.getProps(nullptr, &mac, &ip), E_INVALIDARG);
  EXPECT_EQ(request.getProps(u"STATION7", nullptr, &ip), E_INVALIDARG);
}

}  // namespace
