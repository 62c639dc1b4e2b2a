// The peer security mode the client process asks of the discovery library,
// against the agent of the test's instance: the mode the agent lists for a
// computer (this one, without security settings) as the connect decision
// reads it, and a failure with no text for a computer it does not know.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "central/client/connect_decision.h"
#include "central/client/peer_security.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/base/errors.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

class CorvalePeerSecurityTest : public zyl::test::ScarrowAgentTest {};

TEST_F(CorvalePeerSecurityTest, ThePeerModeComesFromTheAgentsComputerList) {
  ASSERT_NO_FATAL_FAILURE(RegisterAgent());
  WCHAR computer[16] = {};
  DWORD size = 16;
  ASSERT_TRUE(GetComputerNameW(computer, &size));

  std::u16string text;
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return SUCCEEDED(corvale::QueryPeerModeText(u"Corvale::Connect", computer, &text)); }, 20s));
  uint32_t mode = 0;
  ASSERT_TRUE(corvale::ParseSecurityMode(text, &mode)) << std::string(text.begin(), text.end());
  EXPECT_EQ(mode, 0u) << "no security configured in the instance";

  text = u"stale";
  EXPECT_TRUE(FAILED(corvale::QueryPeerModeText(u"Corvale::Connect", u"NOSUCHPC", &text)));
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(corvale::QueryPeerModeText(u"Corvale::Connect", nullptr, &text), E_INVALIDARG);
}

}  // namespace
