// Host pinging: loopback hosts in this process (keep time, a known host, a
// full map), and a peer in a test network that stops answering echoes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "monitor/vigrem/host_pinger.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using vigrem::CPingHost;
using vigrem::PipePeer;

uint32_t Address(const char* dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted, &address);
  return address.s_addr;  // first octet in the lowest byte
}

CPingHost PingRequest(uint32_t opcode, uint32_t address, DWORD cycle = 0, DWORD keep = 0) {
  CPingHost request{};
  request.m_dwOpcode = opcode;
  request.m_dwFamily = vigrem::kFamilyHost;
  request.m_dwLength = sizeof(request);
  request.m_dwAddress = address;
  request.m_dwCycle = cycle;
  request.m_dwKeepTime = keep;
  // A key that disagrees with the address: the address decides.
  std::memcpy(request.m_wszIP, u"1.2.3.4", 16);
  return request;
}

bool InMap(vigrem::CShmPingMap& map, const std::u16string& ip, CPingHost* record = nullptr) {
  map.Lock();
  const CPingHost* found = map.FindValue(ip.c_str());
  if (found != nullptr && record != nullptr) *record = *found;
  map.Unlock();
  return found != nullptr;
}

const PipePeer kSelf{static_cast<DWORD>(getpid()), 0};

class HostPingerTest : public zyl::test::InstanceTest {};

TEST_F(HostPingerTest, APlainPingKeepsTheHostForItsKeepTimeOnly) {
  vigrem::CHostPinger pinger;
  vigrem::CShmPingMap map;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(pinger.startLifeBeat(PingRequest(vigrem::OPCODE_PING_HOST, Address("127.0.0.1"), 200, 1500), false,
                                 kSelf),
            S_OK);
  CPingHost record;
  ASSERT_TRUE(InMap(map, u"127.0.0.1", &record));
  EXPECT_FALSE(InMap(map, u"1.2.3.4"));
  EXPECT_EQ(record.m_hrResult, S_OK);
  EXPECT_EQ(record.m_dwSinglePing, 1u);
  // A known host answers with its stored result at once.
  EXPECT_EQ(pinger.startLifeBeat(PingRequest(vigrem::OPCODE_PING_HOST, Address("127.0.0.1")), false, kSelf), S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return !InMap(map, u"127.0.0.1"); }, zyl::test::kDefaultWait));
  const auto kept = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(kept, std::chrono::milliseconds(1500));
  EXPECT_LT(kept, std::chrono::milliseconds(4000));
  EXPECT_EQ(pinger.stopLifeBeat(PingRequest(vigrem::OPCODE_STOP_HOST_LB, Address("127.0.0.1")), kSelf),
            E_INVALIDARG);
}

TEST_F(HostPingerTest, LifeBeatsOfAnEndedProcessAreStoppedForIt) {
  vigrem::CHostPinger pinger;
  vigrem::CShmPingMap map;
  zyl::test::ChildProcess gone = zyl::test::ChildProcess::StartProgram("/bin/true", {});
  const DWORD gone_pid = static_cast<DWORD>(gone.pid());
  ASSERT_TRUE(gone.Wait(zyl::test::kDefaultWait).has_value());
  ASSERT_EQ(pinger.startLifeBeat(PingRequest(vigrem::OPCODE_START_HOST_LB, Address("127.0.0.2"), 100), true,
                                 PipePeer{gone_pid, 0}),
            S_OK);
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return !InMap(map, u"127.0.0.2"); }, zyl::test::kDefaultWait));
}

TEST_F(HostPingerTest, AStopNeedsALifeBeatOfTheSameProcess) {
  vigrem::CHostPinger pinger;
  const PipePeer owner{static_cast<DWORD>(getpid()), 1000};
  const PipePeer stranger{1, 1001};
  const CPingHost request = PingRequest(vigrem::OPCODE_START_HOST_LB, Address("127.0.0.3"), 100);
  ASSERT_EQ(pinger.startLifeBeat(request, true, owner), S_OK);
  EXPECT_EQ(pinger.stopLifeBeat(request, stranger), E_ACCESSDENIED);
  EXPECT_EQ(pinger.stopLifeBeat(request, owner), S_OK);
}

TEST_F(HostPingerTest, The257thHostIsNotStored) {
  vigrem::CHostPinger pinger;
  for (int i = 0; i < vigrem::CShmPingMap::kCapacity; ++i) {
    const std::string ip = "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    ASSERT_EQ(pinger.startLifeBeat(PingRequest(vigrem::OPCODE_START_HOST_LB, Address(ip.c_str()), 600000), true,
                                   kSelf),
              S_OK)
        << ip;
  }
  EXPECT_EQ(pinger.startLifeBeat(PingRequest(vigrem::OPCODE_PING_HOST, Address("127.2.0.1")), false, kSelf),
            static_cast<HRESULT>(0x8007000Eu));
  EXPECT_EQ(pinger.startLifeBeat(PingRequest(vigrem::OPCODE_PING_HOST, 0), false, kSelf),
            static_cast<HRESULT>(0x8007000Eu));
}

// Inside a test host: life-beats the address in args[0] and reports every
// announced change with the milliseconds since the parent's "go" line.
class ReportingPinger : public vigrem::CHostPinger {
 public:
  void onStateChanged(const CPingHost& record) override {
    std::printf("changed %d %lu\n", record.m_hrResult, static_cast<unsigned long>(GetTickCount() - go));
    std::fflush(stdout);
  }
  std::atomic<DWORD> go{0};
};

ZYL_CHILD(life_beat_peer) {
  ReportingPinger pinger;
  in_addr address{};
  inet_pton(AF_INET, args.at(0).c_str(), &address);
  HRESULT hr = pinger.startLifeBeat(PingRequest(vigrem::OPCODE_START_HOST_LB, address.s_addr), true,
                                    PipePeer{static_cast<DWORD>(getpid()), 0});
  std::printf("started %d\n", hr);
  std::fflush(stdout);
  char line[32];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    if (std::strncmp(line, "go", 2) == 0) pinger.go = GetTickCount();
  }
  return 0;
}

// Inside a test host: at "go", life-beats the address in args[0] from two
// threads, the second 200 ms after the first (while the first ping runs),
// and prints both results.
ZYL_CHILD(two_first_pings) {
  vigrem::CHostPinger pinger;
  in_addr address{};
  inet_pton(AF_INET, args.at(0).c_str(), &address);
  char line[32];
  if (std::fgets(line, sizeof(line), stdin) == nullptr) return 1;
  const PipePeer self{static_cast<DWORD>(getpid()), 0};
  HRESULT first = E_UNEXPECTED, second = E_UNEXPECTED;
  std::thread one([&] {
    first = pinger.startLifeBeat(PingRequest(vigrem::OPCODE_START_HOST_LB, address.s_addr, 0, 0), true, self);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  second = pinger.startLifeBeat(PingRequest(vigrem::OPCODE_START_HOST_LB, address.s_addr, 0, 0), true, self);
  one.join();
  std::printf("results %d %d\n", first, second);
  std::fflush(stdout);
  return 0;
}

// A host's second life-beat, asked while its first ping still runs, gets
// that ping's result, not the entry's placeholder.
TEST(HostPingerNetworkTest, ALifeBeatAskedDuringTheFirstPingGetsItsResult) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  auto ignore = [&](int on) {
    return std::system(("ip netns exec " + net.Namespace(1) + " sysctl -qw net.ipv4.icmp_echo_ignore_all=" +
                        std::to_string(on)).c_str());
  };
  // The peer answers from the first ping's second try on (tries of 666 ms).
  ASSERT_EQ(ignore(1), 0);
  zyl::test::ChildProcess pinger = net.StartChild(0, "two_first_pings", {zyl::test::TestNetwork::Address(1)});
  ASSERT_TRUE(pinger.WriteLine("go"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(ignore(0), 0);
  EXPECT_EQ(pinger.ReadLine(zyl::test::kDefaultWait).value_or("no answer"), "results 0 0");
  pinger.CloseInput();
  EXPECT_EQ(pinger.Wait(zyl::test::kDefaultWait), 0);
}

TEST(HostPingerNetworkTest, APeerThatStopsAnsweringIsAnnouncedOnceAfterThreeTries) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  zyl::test::ChildProcess pinger = net.StartChild(0, "life_beat_peer", {zyl::test::TestNetwork::Address(1)});
  ASSERT_TRUE(pinger.WaitForLine("started 0", zyl::test::kDefaultWait));
  const std::string flip = "ip netns exec " + net.Namespace(1) + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1";
  ASSERT_EQ(std::system(flip.c_str()), 0);
  ASSERT_TRUE(pinger.WriteLine("go"));
  auto line = pinger.ReadLine(std::chrono::milliseconds(8000));
  ASSERT_TRUE(line.has_value());
  unsigned long elapsed = 0;
  int result = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "changed %d %lu", &result, &elapsed), 2) << *line;
  EXPECT_EQ(result, static_cast<int>(0x80004005u));
  // Three tries of 666 ms and two pauses of 100 ms, begun at most one cycle
  // after the peer went quiet.
  EXPECT_GE(elapsed, 3u * 666u + 2u * 100u - 50u);
  EXPECT_LT(elapsed, 3u * 666u + 2u * 100u + 1000u + 1500u);
  // Failing cycles that follow change nothing.
  EXPECT_FALSE(pinger.ReadLine(std::chrono::milliseconds(3000)).has_value());
  pinger.CloseInput();
  EXPECT_EQ(pinger.Wait(zyl::test::kDefaultWait), 0);
}

}  // namespace
