// The ICMP echo probe: which packets count as the answer to a
// request (checked lengths, identifier, sequence, source), echoes over
// loopback, and between two test hosts whose link is cut and restored.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "platform/net/icmp_echo.h"

namespace {

using namespace std::chrono_literals;
using zyl::platform::IcmpEcho;

in_addr_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// An echo reply (type 0) with a correct checksum, optionally behind an IPv4
// header.
std::vector<uint8_t> Reply(uint16_t id, uint16_t sequence, bool with_ip_header, uint8_t type = 0) {
  std::vector<uint8_t> icmp = {type, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                               static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  const uint16_t sum = IcmpEcho::Checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  if (!with_ip_header) return icmp;
  std::vector<uint8_t> packet(20, 0);
  packet[0] = 0x45;
  packet[3] = static_cast<uint8_t>(20 + icmp.size());
  packet[8] = 64;
  packet[9] = IPPROTO_ICMP;
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

std::vector<uint8_t> Prefix(std::vector<uint8_t> packet, size_t length) {
  packet.resize(length);
  return packet;
}

TEST(IcmpEchoTest, ChecksumOfTheKnownExample) {
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(IcmpEcho::Checksum(data, sizeof data), 0x220d);
  const uint8_t odd[] = {0x01};  // an odd byte counts as the high half of a word
  EXPECT_EQ(IcmpEcho::Checksum(odd, sizeof odd), 0xfeff);
}

TEST(IcmpEchoTest, OnlyTheReplyToThisRequestFromThisHostCounts) {
  const in_addr_t host = Address("127.0.0.1");
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool with_ip_header;
    in_addr_t from;
    bool counts;
  };
  std::vector<Case> cases = {
      {"raw reply", Reply(0x1234, 7, true), true, host, true},
      {"datagram reply", Reply(0x9999, 7, false), false, host, true},  // identifier is the kernel's
      {"other source", Reply(0x1234, 7, true), true, Address("127.0.0.2"), false},
      {"other sequence", Reply(0x1234, 8, true), true, host, false},
      {"other identifier", Reply(0x1235, 7, true), true, host, false},
      {"our own request seen on loopback", Reply(0x1234, 7, true, 8), true, host, false},
      {"empty", {}, true, host, false},
      {"header only", Prefix(Reply(0x1234, 7, true), 20), true, host, false},
      {"short icmp", Prefix(Reply(0x1234, 7, false), 7), false, host, false},
  };
  std::vector<uint8_t> bad_sum = Reply(0x1234, 7, true);
  bad_sum[22] ^= 0x40;
  cases.push_back({"bad checksum", bad_sum, true, host, false});
  std::vector<uint8_t> long_total = Reply(0x1234, 7, true);
  long_total[3] = 200;  // claims more than arrived
  cases.push_back({"total length beyond the packet", long_total, true, host, false});
  std::vector<uint8_t> short_ihl = Reply(0x1234, 7, true);
  short_ihl[0] = 0x44;
  cases.push_back({"header length below 20", short_ihl, true, host, false});
  std::vector<uint8_t> huge_ihl = Reply(0x1234, 7, true);
  huge_ihl[0] = 0x4f;  // 60 bytes of header in a 28-byte packet
  cases.push_back({"header length beyond the packet", huge_ihl, true, host, false});
  std::vector<uint8_t> udp = Reply(0x1234, 7, true);
  udp[9] = IPPROTO_UDP;
  cases.push_back({"not icmp", udp, true, host, false});
  std::vector<uint8_t> v6 = Reply(0x1234, 7, true);
  v6[0] = 0x65;
  cases.push_back({"not ipv4", v6, true, host, false});

  for (const Case& c : cases) {
    const std::optional<uint16_t> id = c.with_ip_header ? std::optional<uint16_t>(0x1234) : std::nullopt;
    // A copy of exactly the received length, so that a read past it shows.
    const std::vector<uint8_t> received(c.packet);
    EXPECT_EQ(IcmpEcho::IsReply(received.data(), received.size(), c.with_ip_header, c.from, host, id, 7), c.counts)
        << c.what;
  }
}

TEST(IcmpEchoTest, LoopbackAnswersAndNoAddressGetsNoAnswer) {
  IcmpEcho echo;
  if (!echo.Available()) { GTEST_SKIP() << "no ICMP socket can be opened here"; }
  // Several in a row: each request has its own sequence number.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(echo.Echo("127.0.0.1", 1000)) << i;
  EXPECT_TRUE(echo.Echo("127.3.4.5", 1000));
  EXPECT_FALSE(echo.Echo("", 200));
  EXPECT_FALSE(echo.Echo("300.1.1.1x", 200));  // no name lookup of the loopback-only test
  EXPECT_FALSE(IcmpEcho(IcmpEcho::Unopened{}).Echo("127.0.0.1", 1000));
}

TEST(IcmpEchoTest, SendsFromABoundSource) {
  IcmpEcho bound;
  if (!bound.Available()) { GTEST_SKIP() << bound.OpenError(); }
  ASSERT_TRUE(bound.BindSource(inet_addr("127.0.0.1")));
  EXPECT_TRUE(bound.Echo("127.0.0.1", 2000));
}

TEST(IcmpEchoTest, AStopGivesUpTheWait) {
  IcmpEcho echo;
  if (!echo.Available()) { GTEST_SKIP() << "no ICMP socket can be opened here"; }
  // Nothing answers at all when the wait is given up before the reply is read.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(echo.Echo("127.0.0.1", 60000, [] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The late reply of the abandoned request is not taken for the next one.
  EXPECT_TRUE(echo.Echo("127.0.0.1", 1000));
}

// Inside a test host: reads addresses from stdin, answers "yes" or "no".
// With the argument "datagram" it first admits every group to ICMP
// datagram sockets in the host's own network namespace.
ZYL_CHILD(icmp_prober) {
  if (!args.empty() && args[0] == "datagram") {
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << "0 2147483647" << std::endl;
    if (!range) std::cout << "no ping group range" << std::endl;
  }
  IcmpEcho echo;
  std::cout << (!echo.Available() ? "unavailable" : echo.Raw() ? "raw" : "datagram") << std::endl;
  std::string address;
  while (std::getline(std::cin, address)) std::cout << (echo.Echo(address, 500) ? "yes" : "no") << std::endl;
  return 0;
}

// Both kinds of socket: a host whose ping group range keeps root out gets a
// raw socket; one that admits it gets a datagram socket.
class IcmpEchoHostsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(IcmpEchoHostsTest, APeerAnswersUntilItsLinkIsCut) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  const std::string kind = GetParam();
  zyl::test::TestNetwork network(2);
  ASSERT_TRUE(network.ok()) << network.error();
  zyl::test::ChildProcess prober = network.StartChild(0, "icmp_prober", {kind});
  if (kind == "raw") {
    // The default range ("1 0") admits nobody; a raw socket needs root.
    ASSERT_TRUE(prober.WaitForLine("raw", 10s));
  } else {
    ASSERT_TRUE(prober.WaitForLine("datagram", 10s));
  }
  const std::string peer = zyl::test::TestNetwork::Address(1);
  auto ask = [&](const std::string& address) {
    EXPECT_TRUE(prober.WriteLine(address));
    return prober.ReadLine(5s).value_or("(none)");
  };
  EXPECT_EQ(ask(peer), "yes");
  EXPECT_EQ(ask("10.213.0.99"), "no");  // on the test network, but nobody there
  ASSERT_TRUE(network.CutLink(1));
  EXPECT_EQ(ask(peer), "no");
  ASSERT_TRUE(network.RestoreLink(1));
  // The bridge port may take a moment to forward again.
  std::string answer;
  for (int i = 0; i < 10 && answer != "yes"; ++i) answer = ask(peer);
  EXPECT_EQ(answer, "yes");
  prober.CloseInput();
  EXPECT_EQ(prober.Wait(5s), 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, IcmpEchoHostsTest, ::testing::Values("raw", "datagram"));

}  // namespace
