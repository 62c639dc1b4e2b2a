// The echo leaves from the discovery adapter's address when one is
// configured: inside a test network, host 0 pings host 1 with "LocalIP" set
// to its own address, to none, to an address it cannot send from and to one
// that is not its own.
#include "monitor/plonder/icmp_echo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "monitor/plonder/name_resolver.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace {

using namespace std::chrono_literals;

// Arguments: the LocalIP text ("-": no value) and the address to ping; says
// the echo's result.
ZYL_CHILD(local_ip_pinger) {
  const std::string local = args.at(0);
  if (local != "-") {
    const std::u16string text = zyl::platform::Utf8ToUtf16Lossy(local);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery",
                    u"LocalIP", REG_SZ, text.c_str(),
                    static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
  }
  DWORD target = 0;
  const std::u16string target_text = zyl::platform::Utf8ToUtf16Lossy(args.at(1));
  if (!plonder::ParseDottedText(target_text, &target)) return 2;
  zyl::test::ChildSay(std::to_string(plonder::CIcmpEcho::echo(target, 500)));
  return 0;
}

TEST(IcmpEchoTest, EchoesLeaveFromTheConfiguredLocalAddress) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork network(2);
  ASSERT_TRUE(network.ok()) << network.error();
  const std::string own = zyl::test::TestNetwork::Address(0);
  const std::string peer = zyl::test::TestNetwork::Address(1);
  struct Case {
    const char* local_ip;
    DWORD result;
  } cases[] = {
      {"-", 0},
      {"", 0},
      {"not an address", 0},
      {own.c_str(), 0},
      {"127.0.0.1", ERROR_TIMEOUT},            // the reply cannot come back there
      {"10.213.0.77", ERROR_INVALID_ADDRESS},  // not this computer's address
  };
  for (const Case& c : cases) {
    zyl::test::ChildProcess pinger = network.StartChild(0, "local_ip_pinger", {c.local_ip, peer});
    EXPECT_EQ(pinger.ReadLine(20s).value_or("(none)"), std::to_string(c.result)) << c.local_ip;
    EXPECT_EQ(pinger.Wait(20s), 0) << c.local_ip;
  }
}

}  // namespace
