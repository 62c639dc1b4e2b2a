// The search for a computer's redundancy settings object through the
// discovery library (bound by its name) and the agent of the test's
// instance.
#include "monitor/plonder/second_lan_request.h"

#include <gtest/gtest.h>

#include "discovery/tests/agent_fixture.h"
#include "platform/registry/computer_name.h"

namespace {

constexpr HRESULT kRequestNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

std::u16string ThisComputer() {
  WCHAR computer[16] = {};
  DWORD size = 16;
  GetComputerNameW(computer, &size);
  return computer;
}

class SecondLanRequestTest : public zyl::test::ScarrowAgentTest {
 protected:
  void SetUp() override {
    ScarrowAgentTest::SetUp();
    ASSERT_EQ(scarrow_.Bind(), S_OK) << "the discovery library is not in the library directory";
  }

  plonder::ScarrowLink scarrow_;
};

TEST_F(SecondLanRequestTest, TheSettingsObjectOfTheNamedComputer) {
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  ASSERT_GT(CreateObject(u"Other", u"Switch", u"On"), 0);
  plonder::C2ndLanReq request(scarrow_);
  BSTR mac = nullptr, ip = nullptr;
  // No settings object on any computer yet, none for an unknown computer.
  EXPECT_EQ(request.getProps(ThisComputer().c_str(), &mac, &ip), kRequestNotFound);
  ASSERT_GT(CreateObject(u"RC-Settings", u"Redundancy", u"On"), 0);
  EXPECT_EQ(request.getProps(u"PC9", &mac, &ip), kRequestNotFound);
  EXPECT_EQ(mac, nullptr);
  // This computer's object is found, without regard to case. The agent
  // answers the header's fields of an object, not "MAC": the failure of the
  // property read is the result, and neither text is handed out.
  std::u16string lower = ThisComputer();
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  EXPECT_EQ(request.getProps(lower.c_str(), &mac, &ip), E_NOTIMPL);
  EXPECT_EQ(mac, nullptr);
  EXPECT_EQ(ip, nullptr);
}

TEST_F(SecondLanRequestTest, AFailedSearchIsTheResult) {
  // No agent registered in this instance: the library's failure.
  plonder::C2ndLanReq request(scarrow_);
  BSTR mac = nullptr, ip = nullptr;
  const HRESULT hr = request.getProps(u"STATION7", &mac, &ip);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, kRequestNotFound);
  EXPECT_EQ(mac, nullptr);
  EXPECT_EQ(request.getProps(nullptr, &mac, &ip), E_INVALIDARG);
  EXPECT_EQ(request.getProps(u"", &mac, &ip), E_INVALIDARG);
  EXPECT_EQ(request.getProps(u"STATION7", nullptr, &ip), E_INVALIDARG);
}

}  // namespace
