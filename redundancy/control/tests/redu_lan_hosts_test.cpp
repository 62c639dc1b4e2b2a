// The redundancy LAN between two computers (network namespaces joined by a
// bridge): the pair finds each other by their announcements, a telegram
// crosses, a cut link is reported as the partner lost on both sides once
// the tolerance has passed, and the partner is back when the link is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/net/ip_adapters.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/redu_lan.h"
#include "redundancy/control/telegram/partner_info.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;

constexpr const WCHAR* kLanKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan";
// The hosts' "LifebeatTolerance" (s) and "LifebeatIntervall" (ms).
constexpr DWORD kToleranceS = 2;
constexpr DWORD kIntervalMs = 200;

class HostOwner : public zyl::redundancy::IReduLanOwner {
 public:
  CDiagnosisBase* Diagnosis() override { return nullptr; }
  void ReduLanStatus(bool available) override {
    lan_input_ = available;
    ChildSay(available ? "status 1" : "status 0");
  }
  bool ReduLanInput() override { return lan_input_; }
  void PartnerInput(const WCHAR* text, size_t) override {
    ChildSay("telegram " + zyl::platform::Utf16ToUtf8Lossy(text));
    // Held: the LAN's thread stays in this call until Release.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hold_) return;
    hold_ = false;
    changed_.wait_for(lock, 60s, [this] { return released_; });
  }
  DWORD PartnerVersion() override { return 0x07030000; }
  // The next telegram holds the LAN's thread until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
    released_ = false;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<bool> lan_input_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool released_ = false;
};

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
}

// The MAC text of this host's one adapter, "aa-bb-..." in lower case.
std::string AdapterMac() {
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return "";
  std::vector<BYTE> buffer(size);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  if (GetAdaptersInfo(info, &size) != ERROR_SUCCESS) return "";
  std::string mac;
  for (UINT i = 0; i < info->AddressLength; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), i ? "-%02x" : "%02x", info->Address[i]);
    mac += hex;
  }
  return mac;
}

}  // namespace

// args: this computer's name, the partner's name, optionally the discovery
// security "Level" and "CompatMode". Says "ready", then the status changes
// and telegrams; hears "send <text>", "dropped" (says "dropped <n>
// shared=<0|1>": discovery telegrams dropped, whether the port is shared),
// "hold" (the next telegram holds the LAN's thread; says "holding") and
// "release".
// Like the program, it leaves starting the socket library to the LAN.
ZYL_CHILD(redu_lan_host) {
  SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
          zyl::platform::Utf8ToUtf16Lossy(args.at(0)));
  if (args.size() >= 4) {
    SetDword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"Level", std::stoul(args[2]));
    SetDword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"CompatMode", std::stoul(args[3]));
  }
  const std::string mac = AdapterMac();
  if (mac.empty()) return 3;
  SetText(kLanKey, u"MAC", zyl::platform::Utf8ToUtf16Lossy(mac));
  SetDword(kLanKey, u"LifebeatTolerance", kToleranceS);
  SetDword(kLanKey, u"LifebeatIntervall", kIntervalMs);
  HostOwner owner;
  zyl::redundancy::CReduLan lan(&owner);
  lan.readConfig();
  if (lan.init(zyl::platform::Utf8ToUtf16Lossy(args.at(1))) != S_OK) return 4;
  ChildSay("ready");
  while (auto line = zyl::test::ChildHear(120s)) {
    if (line->rfind("send ", 0) == 0)
      ChildSay("sent " + std::to_string(lan.send2Partner(
                             zyl::platform::Utf8ToUtf16Lossy(line->substr(5)), false)));
    else if (*line == "hold") {
      owner.Hold();
      ChildSay("holding");
    } else if (*line == "release")
      owner.Release();
    else if (*line == "dropped")
      ChildSay("dropped " + std::to_string(lan.discovery_dropped()) +
               " shared=" + std::to_string(lan.ports().shared));
  }
  lan.cleanup();
  return 0;
}

// Holds the LAN's port with another socket while the LAN starts: says
// "active <0|1>" while it is held, then again once it is given back.
ZYL_CHILD(redu_lan_port_taken) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  const std::string mac = AdapterMac();
  if (mac.empty()) return 3;
  SetText(kLanKey, u"MAC", zyl::platform::Utf8ToUtf16Lossy(mac));
  SetDword(kLanKey, u"LifebeatIntervall", 100);
  SOCKET blocker = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(1765);
  if (bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) return 4;
  HostOwner owner;
  zyl::redundancy::CReduLan lan(&owner);
  lan.readConfig();
  if (lan.init(u"HOSTB") != S_OK) return 5;
  // Several ticks pass with the port taken.
  zyl::test::WaitUntil([] { return false; }, 1000ms);
  ChildSay(lan.IsActive() ? "active 1" : "active 0");
  closesocket(blocker);
  ChildSay(zyl::test::WaitUntil([&] { return lan.IsActive(); }, 10s) ? "active 1" : "active 0");
  lan.cleanup();
  WSACleanup();
  return 0;
}

namespace {

// The next line that begins with `prefix`, skipping others.
std::string NextLine(ChildProcess& child, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto line = child.ReadLine(30s);
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  return "<none>";
}

// HOSTA and HOSTB on two computers, each host ready.
void StartPair(TestNetwork& net, ChildProcess* a, ChildProcess* b) {
  ASSERT_TRUE(net.ok()) << net.error();
  *a = net.StartChild(0, "redu_lan_host", {"HOSTA", "HOSTB"});
  *b = net.StartChild(1, "redu_lan_host", {"HOSTB", "HOSTA"});
  ASSERT_TRUE(a->WaitForLine("ready", 30s));
  ASSERT_TRUE(b->WaitForLine("ready", 30s));
  // Each side first reports the silent partner lost, then finds it.
  EXPECT_EQ(NextLine(*a, "status 1"), "status 1");
  EXPECT_EQ(NextLine(*b, "status 1"), "status 1");
}

TEST(TandrelReduLanHostsTest, ThePairMeetsLosesAndFindsEachOtherOverTheRedundancyLan) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ChildProcess a, b;
  ASSERT_NO_FATAL_FAILURE(StartPair(net, &a, &b));

  const std::string state =
      zyl::platform::Utf16ToUtf8Lossy(zyl::redundancy::WriteStateTelegram(7, false, u"hosta", 2, 3, 1));
  ASSERT_TRUE(a.WriteLine("send " + state));
  EXPECT_EQ(NextLine(a, "sent"), "sent 0");
  EXPECT_EQ(NextLine(b, "telegram"), "telegram " + state);

  ASSERT_TRUE(net.CutLink(1));
  EXPECT_EQ(NextLine(a, "status"), "status 0");
  EXPECT_EQ(NextLine(b, "status"), "status 0");
  ASSERT_TRUE(net.RestoreLink(1));
  EXPECT_EQ(NextLine(a, "status"), "status 1");
  EXPECT_EQ(NextLine(b, "status"), "status 1");

  a.CloseInput();
  b.CloseInput();
  EXPECT_EQ(a.Wait(30s).value_or(-1), 0);
  EXPECT_EQ(b.Wait(30s).value_or(-1), 0);
}

// The partner's telegrams that come while the LAN's thread is busy wait in
// the socket's receive buffer of the shipped size: a burst (a change of
// state sends several at once) arrives whole and in order once the thread
// reads again.
TEST(TandrelReduLanHostsTest, ABurstOfTelegramsWhileTheReceiverIsBusyArrivesWhole) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ChildProcess a, b;
  ASSERT_NO_FATAL_FAILURE(StartPair(net, &a, &b));
  const auto telegram = [](int sequence) {
    return zyl::platform::Utf16ToUtf8Lossy(
        zyl::redundancy::WriteStateTelegram(sequence, false, u"hosta", 2, 3, 1));
  };
  ASSERT_TRUE(b.WriteLine("hold"));
  ASSERT_EQ(NextLine(b, "holding"), "holding");
  ASSERT_TRUE(a.WriteLine("send " + telegram(50)));
  ASSERT_EQ(NextLine(a, "sent"), "sent 0");
  ASSERT_EQ(NextLine(b, "telegram"), "telegram " + telegram(50));
  // B's LAN thread is held in the first telegram's input meanwhile.
  constexpr int kBurst = 8;
  for (int i = 1; i <= kBurst; ++i) {
    ASSERT_TRUE(a.WriteLine("send " + telegram(50 + i)));
    ASSERT_EQ(NextLine(a, "sent"), "sent 0") << i;
  }
  ASSERT_TRUE(b.WriteLine("release"));
  for (int i = 1; i <= kBurst; ++i)
    ASSERT_EQ(NextLine(b, "telegram"), "telegram " + telegram(50 + i)) << i;

  a.CloseInput();
  b.CloseInput();
  EXPECT_EQ(a.Wait(30s).value_or(-1), 0);
  EXPECT_EQ(b.Wait(30s).value_or(-1), 0);
}

// The loss is judged by the tolerance: each side reports it no sooner than
// "LifebeatTolerance" after the last datagram it took (a telegram that
// reached it after `sent`, and announcements until the cut), and within a
// tolerance, a life-beat interval and a margin for a loaded machine after
// the cut; once, until the link is back.
TEST(TandrelReduLanHostsTest, ThePartnerIsLostOnceTheToleranceHasPassedSinceItsLastDatagram) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  using Clock = std::chrono::steady_clock;
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess hosts[2] = {net.StartChild(0, "redu_lan_host", {"HOSTA", "HOSTB"}),
                           net.StartChild(1, "redu_lan_host", {"HOSTB", "HOSTA"})};
  for (ChildProcess& host : hosts) ASSERT_TRUE(host.WaitForLine("ready", 30s));
  for (ChildProcess& host : hosts) ASSERT_EQ(NextLine(host, "status 1"), "status 1");

  // A state telegram of each host, named by its sender.
  const std::string states[2] = {
      zyl::platform::Utf16ToUtf8Lossy(
          zyl::redundancy::WriteStateTelegram(9, false, u"hosta", 2, 3, 1)),
      zyl::platform::Utf16ToUtf8Lossy(
          zyl::redundancy::WriteStateTelegram(9, false, u"hostb", 3, 2, 1))};
  const Clock::time_point sent = Clock::now();
  for (int from = 0; from < 2; ++from) ASSERT_TRUE(hosts[from].WriteLine("send " + states[from]));
  for (int to = 0; to < 2; ++to)
    ASSERT_EQ(NextLine(hosts[to], "telegram"), "telegram " + states[1 - to]) << to;
  ASSERT_TRUE(net.CutLink(1));
  const Clock::time_point cut = Clock::now();

  const auto tolerance = std::chrono::seconds(kToleranceS);
  const auto latest = tolerance + std::chrono::milliseconds(kIntervalMs) + 3s;
  for (ChildProcess& host : hosts) {
    EXPECT_EQ(NextLine(host, "status"), "status 0");
    const Clock::time_point lost = Clock::now();
    // The tick count is in whole milliseconds: a millisecond's grace.
    EXPECT_GE(lost - sent, tolerance - 1ms);
    EXPECT_LE(lost - cut, latest);
  }
  ASSERT_TRUE(net.RestoreLink(1));
  for (ChildProcess& host : hosts)
    EXPECT_EQ(NextLine(host, "status"), "status 1") << "one loss, then back";

  for (ChildProcess& host : hosts) {
    host.CloseInput();
    EXPECT_EQ(host.Wait(30s).value_or(-1), 0);
  }
}

TEST(TandrelReduLanHostsTest, ASocketThatCouldNotBindIsBuiltAgainOnALaterTick) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(1);
  ASSERT_TRUE(net.ok()) << net.error();
  ChildProcess host = net.StartChild(0, "redu_lan_port_taken");
  EXPECT_EQ(NextLine(host, "active"), "active 0");
  EXPECT_EQ(NextLine(host, "active"), "active 1");
  EXPECT_EQ(host.Wait(30s).value_or(-1), 0);
}

}  // namespace
