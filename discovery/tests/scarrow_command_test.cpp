// Commands through the real agent of the test's instance: to this computer
// with the executor's answer and result, a time-out, the caller id's
// length, Host "*" and time-out 0 without waiting, the description form, and
// the unique ids of successive commands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "discovery/odi_library.h"
#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace {

using namespace std::chrono_literals;
using zyl::discovery::Text;
using zyl::test::Narrow;

constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4u);
constexpr WCHAR kCaller[] = u"ScarrowTest";  // 11 characters
const WCHAR kSleep3[] = u"<internal>3<Event>Sleep</Event></internal>";

class ScarrowCommandTest : public zyl::test::ScarrowAgentTest {
 protected:
  void SetUp() override {
    ScarrowAgentTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  }
  std::u16string local_ = zyl::discovery::getLocalComputerName();
};

TEST_F(ScarrowCommandTest, ACommandToThisComputerBringsTheExecutorsAnswer) {
  Text result;
  LONG executor = 12345;
  ASSERT_EQ(odi_sendCommand(kCaller, local_.c_str(), u"Built-In", u"<GetObjectList/>", 10000, result.out(), &executor),
            S_OK);
  EXPECT_EQ(executor, S_OK);
  // The answer's markup arrives escaped.
  EXPECT_EQ(result.str().rfind(u"&lt;", 0), 0u) << Narrow(result.str());

  // The executor's failure is in the out value, the channel succeeded.
  ASSERT_EQ(odi_sendCommand(kCaller, local_.c_str(), u"", u"<internal><Event>Nothing</Event></internal>", 10000,
                            result.out(), &executor),
            S_OK);
  EXPECT_EQ(executor, E_NOTIMPL);
}

TEST_F(ScarrowCommandTest, CallerIdOfTenCharactersIsRefusedElevenAccepted) {
  Text result;
  LONG executor = 0;
  EXPECT_EQ(odi_sendCommand(u"ScarrowTes", local_.c_str(), u"Built-In", u"<GetObjectList/>", 10000, result.out(),
                            &executor),
            E_INVALIDARG);
  EXPECT_EQ(odi_sendCommand(nullptr, local_.c_str(), u"Built-In", u"<GetObjectList/>", 10000, result.out(), &executor),
            E_INVALIDARG);
  EXPECT_EQ(odi_sendCommand(kCaller, local_.c_str(), u"Built-In", u"<GetObjectList", 10000, result.out(), &executor),
            E_INVALIDARG);
  EXPECT_EQ(odi_sendCommand(kCaller, local_.c_str(), u"Built-In", u"<GetObjectList/>", 10000, result.out(), &executor),
            S_OK);
}

TEST_F(ScarrowCommandTest, NoReplyWithinTheTimeOutAndTheDescriptionsDefault) {
  Text result;
  LONG executor = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(odi_sendCommand(kCaller, local_.c_str(), u"Built-In", kSleep3, 500, result.out(), &executor), kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // Without TimeOut the description waits 1000 ms.
  start = std::chrono::steady_clock::now();
  const std::u16string description =
      u"<D><CallerID>ScarrowTest</CallerID><ServerHost>" + local_ + u"</ServerHost><ServerApp>Built-In</ServerApp></D>";
  EXPECT_EQ(odi_sendCommandX(description.c_str(), kSleep3, result.out(), &executor),
            kTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2900ms);
  EXPECT_EQ(odi_sendCommandX(u"<D><CallerID>", kSleep3, result.out(), &executor), E_INVALIDARG);
}

TEST_F(ScarrowCommandTest, EveryoneAndTimeOutZeroDoNotWait) {
  BSTR result = SysAllocString(u"untouched");
  LONG executor = 77;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SUCCEEDED(odi_sendCommand(kCaller, u"*", u"Built-In", kSleep3, 10000, &result, &executor)));
  EXPECT_EQ(odi_sendCommand(kCaller, local_.c_str(), u"Built-In", kSleep3, 0, &result, &executor), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(Narrow(result), "untouched");
  EXPECT_EQ(executor, 77);
  SysFreeString(result);
}

TEST_F(ScarrowCommandTest, SuccessiveCommandsCountUpAndCarryA64BitRandomPart) {
  CODICommand first, second;
  Text result;
  LONG executor = 0;
  ASSERT_EQ(first.sendCommand(kCaller, local_.c_str(), u"Built-In", u"<GetObjectList/>", 0, result.out(), &executor),
            S_OK);
  ASSERT_EQ(second.sendCommand(kCaller, local_.c_str(), u"Built-In", u"<GetObjectList/>", 0, result.out(), &executor),
            S_OK);
  auto parts = [](const WCHAR* id) {
    const std::string text = Narrow(id);
    const size_t open = text.find('('), one = text.find(':'), two = text.find(':', one + 1), close = text.find(')');
    return std::make_tuple(text.substr(open + 1, one - open - 1), std::stoul(text.substr(one + 1, two - one - 1)),
                           text.substr(two + 1, close - two - 1));
  };
  const auto [pid1, counter1, random1] = parts(first.uniqueId());
  const auto [pid2, counter2, random2] = parts(second.uniqueId());
  EXPECT_EQ(Narrow(first.uniqueId()).rfind("Global\\Command(", 0), 0u);
  EXPECT_EQ(pid1, pid2);
  EXPECT_EQ(counter2, counter1 + 1);
  EXPECT_NE(random1, random2);
  EXPECT_LE(random1.size(), 20u);
}

}  // namespace
