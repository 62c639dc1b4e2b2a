// Network identification inside a test host: the host's own link settles
// once its carrier stood for 2 s; a second link whose only address is
// tentative (duplicate address detection running) stays identifying until a
// settled IPv4 address joins it; an unknown index is not found.
#include "platform/net/network_identification.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace zyl::platform {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::ChildSay;
using test::TestNetwork;

// Adds (or replaces) an IPv4 /24 address with the given IFA_F_* flags.
bool SetAddress(int index, const char* address, uint32_t flags, bool replace) {
  struct {
    nlmsghdr header;
    ifaddrmsg info;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_NEWADDR;
  request.header.nlmsg_flags =
      NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL);
  request.info.ifa_family = AF_INET;
  request.info.ifa_prefixlen = 24;
  request.info.ifa_index = static_cast<unsigned>(index);
  auto add = [&](unsigned short type, const void* data, size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  };
  in_addr ip{};
  inet_pton(AF_INET, address, &ip);
  add(IFA_LOCAL, &ip, 4);
  add(IFA_ADDRESS, &ip, 4);
  add(IFA_FLAGS, &flags, 4);
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  bool ok = send(fd, &request, request.header.nlmsg_len, 0) ==
            static_cast<ssize_t>(request.header.nlmsg_len);
  char answer[512];
  const ssize_t got = ok ? recv(fd, answer, sizeof answer, 0) : -1;
  close(fd);
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  return got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) &&
         reply->nlmsg_type == NLMSG_ERROR &&
         reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == 0;
}

std::string ClassText(int index) {
  unsigned network_class = 0;
  const HRESULT hr = ReadNetworkClassOfLink(index, &network_class);
  if (hr == S_FALSE) return "disconnected";
  if (hr != S_OK) return "error";
  return std::to_string(network_class);
}

bool BecomesIdentified(int index, std::chrono::milliseconds within) {
  return test::WaitUntil([&] { return ClassText(index) == "2"; }, within);
}

ZYL_CHILD(identification_host) {
  const int eth0 = static_cast<int>(if_nametoindex("eth0"));
  const int eth1 = static_cast<int>(if_nametoindex("eth1"));
  // First sight: still identifying; then identified within the settle time.
  std::string line = "eth0 " + ClassText(eth0);
  line += BecomesIdentified(eth0, 6s) ? " 2" : " never";
  // eth1 (carrier up) holds only an address in duplicate address
  // detection (tentative): the network stays identifying.
  line += " tentative " + std::string(BecomesIdentified(eth1, 3500ms) ? "2" : "1");
  // A settled IPv4 address counts at once (the carrier stood long enough).
  if (!SetAddress(eth1, "10.213.1.1", 0, false)) return 3;
  line += " settled " + std::string(BecomesIdentified(eth1, 1s) ? "2" : "1");
  unsigned ignored = 0;
  line += ReadNetworkClassOfLink(9999, &ignored) == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
              ? " unknown not-found"
              : " unknown other";
  ChildSay(line);
  return 0;
}

TEST(NetworkIdentificationTest, CarrierAgeAndTentativeAddressesInATestHost) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string ns = net.Namespace(0);
  const std::string switch_ns = ns.substr(0, ns.rfind("-h")) + "-sw";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-n", ns, "link", "add", "eth1", "type", "veth", "peer", "name",
                                 "eth1p", "netns", switch_ns},
        std::vector<std::string>{"-n", switch_ns, "link", "set", "eth1p", "up"},
        std::vector<std::string>{"netns", "exec", ns, "sysctl", "-qw",
                                 "net.ipv6.conf.eth1.dad_transmits=100"},
        std::vector<std::string>{"-n", ns, "link", "set", "eth1", "up"},
        std::vector<std::string>{"-n", ns, "addr", "add", "fd5a:213::1/64", "dev", "eth1"}}) {
    ChildProcess ip = ChildProcess::StartProgram("/usr/sbin/ip", args);
    ASSERT_EQ(ip.Wait(10s).value_or(-1), 0);
  }
  ChildProcess child = net.StartChild(0, "identification_host");
  EXPECT_EQ(child.ReadLine(30s).value_or("no answer"),
            "eth0 1 2 tentative 1 settled 2 unknown not-found");
  EXPECT_EQ(child.Wait(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace zyl::platform
