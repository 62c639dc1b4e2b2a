// The proxy-name resolver inside a test host whose name service is its own
// hosts file (/etc/netns/<host>/hosts, which `ip netns exec` puts in place)
// and a name server on the host's loopback where nothing answers.
#include "agent/proxy_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace zyl::agent {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ChildSay;
using test::TestNetwork;

std::string Text(DWORD address) {
  if (address == kProxyAddressNone) return "none";
  in_addr in{};
  in.s_addr = address;
  return inet_ntoa(in);
}

ZYL_CHILD(proxy_resolver_host) {
  CProxyResolver resolver;
  std::string line = "before " + Text(resolver.LookupProxyAddress(u"proxyb")) + " " +
                     Text(resolver.LookupProxyAddress(u"10.213.0.9"));
  // A name, an address and a name that nothing resolves.
  resolver.Start(u"proxyb;10.213.0.9 nosuch");
  line += " | started " + Text(resolver.LookupProxyAddress(u"proxyb")) + " " +
          Text(resolver.LookupProxyAddress(u"PROXYB")) + " " +
          Text(resolver.LookupProxyAddress(u"nosuch"));
  ChildSay(line);
  // The test changes the hosts file; a restart refreshes the table.
  std::string go;
  if (!std::getline(std::cin, go)) return 2;
  resolver.Start(u"proxyb;10.213.0.9 nosuch");
  line = "refreshed " + Text(resolver.LookupProxyAddress(u"proxyb"));
  // An emptied list empties the table at the next round.
  const unsigned rounds = resolver.Rounds();
  resolver.Start(u" ; ");
  const bool another_round = test::WaitUntil([&] { return resolver.Rounds() > rounds; }, 5s);
  line += " emptied " + Text(resolver.LookupProxyAddress(u"proxyb")) +
          (another_round ? " round" : " no-round");
  resolver.Stop();
  ChildSay(line);
  return 0;
}

TEST(ProxyResolverTest, NamesResolveInTheBackgroundAndRefresh) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::filesystem::path etc = "/etc/netns/" + net.Namespace(0);
  std::filesystem::create_directories(etc);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{etc};
  auto write = [&](const char* file, const std::string& text) {
    std::ofstream out(etc / file, std::ios::trunc);  // in place: the bind mount keeps the file
    out << text;
  };
  write("hosts", "127.0.0.1 localhost\n10.213.0.2 proxyb\n");
  write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");

  ChildProcess child = net.StartChild(0, "proxy_resolver_host");
  EXPECT_EQ(child.ReadLine(20s).value_or("no answer"),
            "before none 10.213.0.9 | started 10.213.0.2 10.213.0.2 none");
  write("hosts", "127.0.0.1 localhost\n10.213.0.3 proxyb\n");
  ASSERT_TRUE(child.WriteLine("go"));
  EXPECT_EQ(child.ReadLine(20s).value_or("no answer"), "refreshed 10.213.0.3 emptied none round");
  EXPECT_EQ(child.Wait(40s).value_or(-1), 0);
}

}  // namespace
}  // namespace zyl::agent
