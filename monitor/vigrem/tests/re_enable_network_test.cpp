// Re-enabling the adapters listed in "DisabledNICs", inside a test host.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/registry_util.h"
#include "monitor/vigrem/re_enable_network.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

// Sets "DisabledNICs" to args[0], re-enables, prints what the value holds.
ZYL_CHILD(re_enable) {
  std::u16string value;
  if (!zyl::platform::Utf8ToUtf16(args.at(0), &value)) return 2;
  zyl::CRegistryUtil::setStr(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL", u"DisabledNICs", value.c_str());
  vigrem::ReEnableNetwork();
  WCHAR text[1025] = {};
  DWORD size = 2048;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Halvorn\\ZYL", u"DisabledNICs", RRF_RT_REG_SZ, nullptr, text,
                   &size) == ERROR_SUCCESS)
    std::printf("value [%s]\n", zyl::platform::Utf16ToUtf8Lossy(text).c_str());
  else
    std::printf("value none\n");
  return 0;
}

bool LinkUp(const zyl::test::TestNetwork& net, int host) {
  const std::string command = "ip netns exec " + net.Namespace(host) + " ip -o link show eth0";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  pclose(pipe);
  const std::string text = line;
  const size_t flags = text.find('<');
  return read && flags != std::string::npos && text.find(",UP", flags) < text.find('>', flags);
}

TEST(ReEnableNetworkTest, EnablesListedInterfacesAndKeepsWhatItCannotAct) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string down = "ip netns exec " + net.Namespace(0) + " ip link set eth0 down";
  ASSERT_EQ(std::system(down.c_str()), 0);
  ASSERT_FALSE(LinkUp(net, 0));

  zyl::test::ChildProcess child = net.StartChild(0, "re_enable", {"eth0;;nosuch;et\"h0;"});
  ASSERT_TRUE(child.WaitForLine("value [nosuch;et\"h0;]", zyl::test::kDefaultWait));
  EXPECT_EQ(child.Wait(zyl::test::kDefaultWait), 0);
  EXPECT_TRUE(LinkUp(net, 0));

  ASSERT_EQ(std::system(down.c_str()), 0);
  child = net.StartChild(0, "re_enable", {"eth0;"});
  ASSERT_TRUE(child.WaitForLine("value none", zyl::test::kDefaultWait));
  EXPECT_EQ(child.Wait(zyl::test::kDefaultWait), 0);
  EXPECT_TRUE(LinkUp(net, 0));
}

}  // namespace

namespace {

// "DisabledNICs" values and what re-enabling leaves: ids are the names of
// this computer's interfaces; anything else stays listed, never acted on.
TEST(ReEnableNetworkTest, DisabledNicsTable) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string in_host = "ip netns exec " + net.Namespace(0) + " ";
  ASSERT_EQ(std::system((in_host + "ip link add nic1 type veth peer name nic1-peer").c_str()), 0);
  auto link_up = [&](const std::string& name) {
    const std::string command = in_host + "ip -o link show " + name + " | grep -q '[<,]UP[,>]'";
    return std::system(command.c_str()) == 0;
  };
  struct Case {
    std::string value;
    std::string after;  // "none" when the value is deleted
    std::vector<std::string> enabled;
  } cases[] = {
      {"eth0;;nic1;", "none", {"eth0", "nic1"}},
      {"eth0;;nosuch;", "value [nosuch;]", {"eth0"}},
      {"nic1;et\"h0;eth0/..;eth0 ;averyveryverylongname0;", "value [et\"h0;eth0/..;eth0 ;averyveryverylongname0;]",
       {"nic1"}},
      {";;;", "value [;;;]", {}},
      {"", "value []", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(std::system((in_host + "ip link set eth0 down").c_str()), 0);
    ASSERT_EQ(std::system((in_host + "ip link set nic1 down").c_str()), 0);
    zyl::test::ChildProcess child = net.StartChild(0, "re_enable", {c.value});
    EXPECT_TRUE(child.WaitForLine(c.after == "none" ? "value none" : c.after, zyl::test::kDefaultWait));
    EXPECT_EQ(child.Wait(zyl::test::kDefaultWait), 0);
    for (const std::string& name : {std::string("eth0"), std::string("nic1")}) {
      const bool listed = std::find(c.enabled.begin(), c.enabled.end(), name) != c.enabled.end();
      EXPECT_EQ(link_up(name), listed) << name;
    }
  }
}

}  // namespace
