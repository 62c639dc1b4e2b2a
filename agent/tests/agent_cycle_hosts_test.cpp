// The agent's discovery cycle in a host program on three test hosts (and a
// fourth with another pass phrase): every host comes to know the others
// through joins and replies, a leaving host is forgotten, a stranger's
// telegrams are parse errors, and the resolver block holds every known
// computer's address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/agent_core.h"
#include "agent/agent_helpers.h"
#include "agent/agent_network.h"
#include "agent/agent_security.h"
#include "agent/bstr_text.h"
#include "agent/local_description.h"
#include "agent/name_resolver_writer.h"
#include "agent/tests/agent_test_util.h"
#include "agent/tests/map_test_host.h"
#include "common/ipc/pipe_client.h"
#include "common/security/psk_setting.h"
#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/module/module.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

using test::Narrow;
using test::FixedAdapter;
using test::PutDword;
using test::Say;
using test::Wide;
using test::TextAt;

void PutText(const WCHAR* key, const WCHAR* name, const std::u16string& text) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// The ping library as the agent binds it: by name, the four exports it
// calls.
struct PingLibrary {
  using RegisterFn = HRESULT (*)(const WCHAR*, HRESULT (*)(void*, ULONG64, ULONG64, const WCHAR*, DWORD),
                                 ULONG64, void**);
  using UnregisterFn = HRESULT (*)(void*);
  using PingFn = HRESULT (*)(DWORD, DWORD, DWORD, DWORD);
  bool Load() {
    library = LoadLibraryW(u"Plonder_x64.dll");
    if (library == nullptr) return false;
    registerHosts = reinterpret_cast<RegisterFn>(GetProcAddress(library, "RegisterHostCallback"));
    unregisterHosts = reinterpret_cast<UnregisterFn>(GetProcAddress(library, "UnregisterHostCallback"));
    ping = reinterpret_cast<PingFn>(GetProcAddress(library, "PingByIPEx"));
    return registerHosts && unregisterHosts && ping;
  }
  HMODULE library = nullptr;
  RegisterFn registerHosts = nullptr;
  UnregisterFn unregisterHosts = nullptr;
  PingFn ping = nullptr;
};

// The outside pieces of the host program: the real resolver block and
// local description, and (with the ping library) the life-beat ring
// registered with the library's host callbacks; a watched host's report
// goes to the computer map, which posts it to the main thread.
class HostServices : public IComputerMapHost {
 public:
  HostServices() : description_(nullptr, [] { return DWORD{0x10001}; }) { resolver_.open(); }
  PingLibrary* pings = nullptr;
  COstrigCore* core = nullptr;
  DWORD TickCount() override { return GetTickCount(); }
  HRESULT SetResolverEntry(const WCHAR* name, DWORD address) override {
    return resolver_.setEntry(name, address);
  }
  HRESULT RemoveResolverEntry(const WCHAR* name) override { return resolver_.removeEntry(name); }
  void ClearResolver() override { resolver_.clear(); }
  HRESULT RegisterHostWatch(const WCHAR* hosts, void** handle) override {
    if (pings == nullptr) {
      *handle = this;
      return S_OK;
    }
    return pings->registerHosts(hosts, &HostServices::OnHost, reinterpret_cast<ULONG64>(this), handle);
  }
  HRESULT UnregisterHostWatch(void* handle) override {
    return pings ? pings->unregisterHosts(handle) : S_OK;
  }
  HRESULT LocalDescription(const WCHAR* event, BSTR* xml) override {
    return description_.getLocalXML(event, xml);
  }
  void ForgetLocalDescription() override { description_.forget(); }
  bool PostPingState(bool, const WCHAR*) override { return false; }
  std::u16string Domain() { return description_.getLocalDomain(); }

 private:
  static HRESULT OnHost(void*, ULONG64 context, ULONG64, const WCHAR* address, DWORD reachable) {
    auto* self = reinterpret_cast<HostServices*>(context);
    if (self->core) self->core->Computers().onChangePingState(address, reachable != 0);
    return 0;
  }

  CShmNameResolverWriter resolver_;
  CLocalDescription description_;
};

// The pipe towards the monitor program of the host: its notifications go
// to the agent (which posts what concerns it to its main thread).
class MonitorLink : public CPipeClient, public IMonitorLink {
 public:
  explicit MonitorLink(COstrigCore** core) : core_(core) {}
  ~MonitorLink() override { disconnect(); }
  bool IsConnected() override { return isConnected(); }
  HRESULT Connect() override { return connect(u"Zyl_Monitor_X", kReadWrite, kDefaultBufferSize); }
  void Disconnect() override { disconnect(); }
  void onReceiveData(const void* data, DWORD length) override {
    (*core_)->onMonitorRecord(static_cast<const BYTE*>(data), length);
  }
  void onPipeError(HRESULT) override {}

 private:
  COstrigCore** core_;
};

// The MAC text of the host's eth0, upper case.
std::u16string Eth0Mac() {
  std::ifstream file("/sys/class/net/eth0/address");
  std::string mac;
  std::getline(file, mac);
  return UpperAscii(Wide(mac));
}

class SayingSinks : public IDiscoveryEventSink {
 public:
  void FireDiscoveryEvent(LONG event, const WCHAR* xml) override {
    std::u16string who = TextAt(xml, u"Computer");
    if (who.empty()) who = TextAt(xml, u"Header/FQName");
    const std::string line = std::to_string(event) + " " + Narrow(who);
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++fired_[line];
    }
    Say("event " + line);
  }
  // How often "<event> <name>" was fired.
  int Fired(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    return fired_[line];
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> fired_;
};

// args: computer name, address, pass phrase, tick period (ms), then
// options: "monitor" follows the host's monitor program; "ring" also runs
// the life-beat ring through the ping library (and confirms reported
// disconnections by its pings); "pingcount=N" sets PingCount. Commands on
// stdin: "names", "stats", "ring" (the registered address list),
// "verified" (verify work items started), "fired <event> <name>",
// "state <name>", "quit".
ZYL_CHILD(cycle_host) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  const std::u16string name = Wide(args.at(0));
  PutText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", name);
  PutText(kDiscoveryKey, u"LocalIP", Wide(args.at(1)));
  PutText(kDiscoveryKey, u"LocalMask", u"255.255.255.0");
  PutDword(kLocalAclKey, u"operator", 1);
  PutDword(kDiscoverySecurityKey, u"Level", 1);
  PutDword(kDiscoverySecurityKey, u"CompatMode", 0);
  PutDword(kDiscoveryKey, u"RemoteCommunication", 1);
  PutDword(kDiscoveryKey, u"TimerResolution", std::stoul(args.at(3)));
  std::set<std::string> options(args.begin() + std::min<size_t>(args.size(), 4), args.end());
  for (const std::string& option : options)
    if (option.rfind("pingcount=", 0) == 0) PutDword(kDiscoveryKey, u"PingCount", std::stoul(option.substr(10)));
  const bool ring = options.count("ring") != 0;
  // Short echo waits, so a lost host is noticed within a few seconds.
  PutDword(u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_TIMEOUT", 300);
  PutDword(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_TIMEOUT", 300);
  PutDword(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_RETRY", 1);
  PingLibrary pings;
  if (ring && !pings.Load()) return 4;
  tcp::SecretBytes key;
  if (DeriveTelegramKey(Wide(args.at(2)).c_str(), 2, 2, &key) != S_OK) return 3;
  if (tcp::WritePreSharedKey(key) != S_OK) return 3;

  DWORD local = 0;
  TextToAddress(Wide(args.at(1)).c_str(), &local);
  FixedAdapter adapter(local);
  CAgentSecurity security;
  HostServices services;
  CAgentNetwork network(&adapter, &security);
  network.domain = [&] { return services.Domain(); };
  SayingSinks sinks;
  AgentCoreParts parts;
  parts.services = &services;
  parts.network = &network;
  parts.events = &sinks;
  parts.localName = LocalComputerName();
  COstrigCore* running = nullptr;
  MonitorLink monitor(&running);
  if (ring || options.count("monitor") != 0) {
    parts.monitor = &monitor;
    network.mac = [] { return Eth0Mac(); };
  }
  if (ring) {
    services.pings = &pings;
    network.ping = [&](DWORD address) { return pings.ping(address, 2, 20, 10) >= 0; };
  }
  auto core = std::make_unique<COstrigCore>(parts);
  running = core.get();
  services.core = core.get();
  core->TelegramInterpreter().SetReplyDelayRange(500);
  network.Attach(core->Interpreter());
  const HRESULT started = core->initDiscover();
  Say("started " + std::to_string(started) + " " + Narrow(LocalComputerName()));

  const DWORD main = GetCurrentThreadId();
  std::atomic<bool> quit{false};
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      zyl::platform::PostThreadCallback(main, [&, line] {
        if (line == "names") {
          BSTR names = nullptr;
          core->Computers().getComputerNames(&names);
          Say("names " + Narrow(TakeBstr(names)));
        } else if (line == "stats") {
          const auto& c = network.Reception()->Counters();
          Say("stats parseErrors=" + std::to_string(c.parseErrors) + " foreign=" +
              std::to_string(core->TelegramInterpreter().ForeignAddressCount()));
        } else if (line == "ring") {
          Say("ring " + Narrow(core->Computers().lastLifeBeatList()));
        } else if (line == "pending") {
          Say("pending " + std::to_string(core->TelegramInterpreter().VerifyItems().pending.load()));
        } else if (line == "verified") {
          Say("verified " + std::to_string(core->TelegramInterpreter().VerifyItems().started.load()));
        } else if (line.rfind("fired ", 0) == 0) {
          Say(line + " " + std::to_string(sinks.Fired(line.substr(6))));
        } else if (line.rfind("state ", 0) == 0) {
          BSTR state = nullptr;
          core->Computers().getComputerInfo(Wide(line.substr(6)).c_str(), u"State", &state);
          Say(line + " " + Narrow(TakeBstr(state)));
        } else if (line == "quit") {
          quit = true;
          PostThreadMessageW(main, WM_NULL, 0, 0);
        }
      });
    }
  });
  MSG msg;
  while (!quit && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (network.NotifyWndProc(msg)) continue;
    if (core->mainThread(msg.message, msg.wParam, msg.lParam)) continue;
    DispatchMessageW(&msg);
  }
  input.join();
  core->cleanUpDiscover();
  monitor.disconnect();
  core.reset();
  WSACleanup();
  return 0;
}

// args: computer names. Resolves each through the ping library, as any
// program of the computer does, and prints "<name> <address>" or
// "<name> failed".
ZYL_CHILD(resolve_names) {
  using ResolveFn = HRESULT (*)(const WCHAR*, DWORD*);
  HMODULE library = LoadLibraryW(u"Plonder_x64.dll");
  auto resolve = library ? reinterpret_cast<ResolveFn>(GetProcAddress(library, "ResolveNameSecure"))
                         : nullptr;
  if (resolve == nullptr) return 2;
  for (const std::string& name : args) {
    DWORD address = 0;
    const HRESULT hr = resolve(Wide(name).c_str(), &address);
    Say(name + " " + (SUCCEEDED(hr) ? Narrow(AddressString(address)) : std::string("failed")));
  }
  return 0;
}

using zyl::test::ChildProcess;
using zyl::test::TestNetwork;

// Asks `what` until the answer line equals `want` or `timeout` passes; the
// last answer.
std::string AskUntil(ChildProcess& child, const std::string& what, const std::string& want,
                     std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < end) {
    child.WriteLine(what);
    for (;;) {
      auto got = child.ReadLine(20s);
      if (!got) return last + " (then silent)";
      if (got->rfind(what + " ", 0) == 0) {
        last = *got;
        break;
      }
    }
    if (last == want) return last;
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

void Quit(ChildProcess& child) {
  child.WriteLine("quit");
  child.CloseInput();
  EXPECT_EQ(0, child.Wait(30s).value_or(-1));
}

TEST(AgentCycleHostsTest, ThreeHostsComeToKnowEachOtherAndAStrangerStaysUnknown) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(4);
  ASSERT_TRUE(net.ok()) << net.error();
  const char* names[] = {"HOSTA", "HOSTB", "HOSTC", "HOSTD"};
  std::vector<ChildProcess> hosts;
  for (int i = 0; i < 4; ++i) {
    hosts.push_back(net.StartChild(i, "cycle_host",
                                   {names[i], TestNetwork::Address(i),
                                    i < 3 ? "plant phrase" : "other phrase", "100"}));
  }
  for (int i = 0; i < 4; ++i) {
    // The local computer's startup event, then the end of the start.
    EXPECT_EQ(hosts[i].ReadLine(30s).value_or("no answer"), std::string("event 4 ") + names[i]);
    EXPECT_EQ(hosts[i].ReadLine(30s).value_or("no answer"), std::string("started 0 ") + names[i]);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB;HOSTC", 60s), "names HOSTA;HOSTB;HOSTC")
        << names[i];
  }
  EXPECT_EQ(AskUntil(hosts[3], "names", "names HOSTD", 5s), "names HOSTD");
  {
    ChildProcess resolver = net.StartChild(0, "resolve_names", {"HOSTB", "hostc", "HOSTD"});
    EXPECT_EQ(resolver.ReadLine(30s).value_or("no answer"), "HOSTB " + TestNetwork::Address(1));
    EXPECT_EQ(resolver.ReadLine(30s).value_or("no answer"), "hostc " + TestNetwork::Address(2));
    EXPECT_EQ(resolver.ReadLine(30s).value_or("no answer"), "HOSTD failed");
    EXPECT_EQ(0, resolver.Wait(30s).value_or(-1));
  }
  const std::string stats = AskUntil(hosts[0], "stats", "", 1s);
  EXPECT_NE(stats.find("parseErrors="), std::string::npos);
  EXPECT_EQ(stats.find("parseErrors=0 "), std::string::npos) << stats;  // the stranger's joins

  // A host that stops leaves the group: the others forget it.
  Quit(hosts[2]);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB", 30s), "names HOSTA;HOSTB") << names[i];
  Quit(hosts[0]);
  Quit(hosts[1]);
  Quit(hosts[3]);
}

TEST(AgentCycleHostsTest, ALostLinkClosesTheSocketsAndItsReturnRejoins) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  std::vector<ChildProcess> monitors;
  for (int i = 0; i < 2; ++i) {
    monitors.push_back(net.StartProgram(i, VIGREM_PROGRAM, {"-debug"}));
    ASSERT_TRUE(monitors.back().valid());
  }
  const char* names[] = {"HOSTA", "HOSTB"};
  std::vector<ChildProcess> hosts;
  for (int i = 0; i < 2; ++i) {
    hosts.push_back(net.StartChild(i, "cycle_host",
                                   {names[i], TestNetwork::Address(i), "plant phrase", "100", "monitor"}));
  }
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB", 60s), "names HOSTA;HOSTB") << names[i];

  ASSERT_TRUE(net.CutLink(1));
  std::vector<std::string> seen;
  auto waitFor = [&](const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = hosts[1].ReadLine(5s);
      if (got && *got == line) return true;
      if (got) seen.push_back(*got);
    }
    return false;
  };
  EXPECT_TRUE(waitFor("event 9 HOSTB"));
  ASSERT_TRUE(net.RestoreLink(1));
  EXPECT_TRUE(waitFor("event 8 HOSTB"));
  // The sockets come back and the join is answered again.
  EXPECT_EQ(AskUntil(hosts[1], "names", "names HOSTA;HOSTB", 60s), "names HOSTA;HOSTB");
  for (auto& host : hosts) Quit(host);
  for (auto& monitor : monitors) {
    monitor.Kill(SIGINT);
    if (!monitor.Wait(10s)) monitor.Kill();
  }
}

// Three test hosts HOSTA < HOSTB < HOSTC, each with its monitor program and
// the host program running the life-beat ring with the given ping count;
// ready once every host knows the others and has registered its ring.
class LifeBeatRing {
 public:
  static constexpr const char* kNames[] = {"HOSTA", "HOSTB", "HOSTC"};

  explicit LifeBeatRing(int pingCount) : net(3) {
    if (!net.ok()) return;
    for (int i = 0; i < 3; ++i) monitors.push_back(net.StartProgram(i, VIGREM_PROGRAM, {"-debug"}));
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(net.StartChild(i, "cycle_host",
                                     {kNames[i], TestNetwork::Address(i), "plant phrase", "100", "ring",
                                      "pingcount=" + std::to_string(pingCount)}));
    }
  }
  ~LifeBeatRing() {
    for (auto& host : hosts) Quit(host);
    for (auto& monitor : monitors) {
      monitor.Kill(SIGINT);
      if (!monitor.Wait(10s)) monitor.Kill();
    }
  }
  // The address list that host `i` watches: the next `count` hosts in
  // name order.
  static std::string Watched(int i, int count) {
    std::string list;
    for (int k = 1; k <= count; ++k) list += (k > 1 ? " " : "") + TestNetwork::Address((i + k) % 3);
    return list;
  }
  void ExpectReady(int pingCount) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(AskUntil(hosts[i], "names", "names HOSTA;HOSTB;HOSTC", 60s), "names HOSTA;HOSTB;HOSTC");
      const std::string ring = "ring " + Watched(i, std::min(pingCount, 2));
      EXPECT_EQ(AskUntil(hosts[i], "ring", ring, 30s), ring) << kNames[i];
    }
  }
  std::string Ask(int i, const std::string& what, const std::string& want) {
    return AskUntil(hosts[i], what, want, 40s);
  }

  TestNetwork net;
  std::vector<ChildProcess> monitors;
  std::vector<ChildProcess> hosts;
};

class LifeBeatRingTest : public ::testing::TestWithParam<int> {};

TEST_P(LifeBeatRingTest, ACutLinkIsMarkedByTheWatchersAndConfirmedByTheOthers) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  const int pingCount = GetParam();
  LifeBeatRing ring(pingCount);
  ASSERT_TRUE(ring.net.ok()) << ring.net.error();
  ring.ExpectReady(pingCount);

  ASSERT_TRUE(ring.net.CutLink(2));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ring.Ask(i, "fired 6 HOSTC", "fired 6 HOSTC 1"), "fired 6 HOSTC 1") << LifeBeatRing::kNames[i];
    EXPECT_EQ(ring.Ask(i, "state HOSTC", "state HOSTC Disconnected"), "state HOSTC Disconnected");
  }
  if (pingCount == 1) {
    // Only HOSTB watches HOSTC: HOSTA learnt it from HOSTB's
    // ChangeComputerState and confirmed it by its own ping; HOSTB trusted
    // its ring and verified nothing.
    EXPECT_EQ(ring.Ask(0, "verified", "verified 1"), "verified 1");
    EXPECT_EQ(ring.Ask(1, "verified", "verified 0"), "verified 0");
  }
  // HOSTC noticed its lost link itself.
  EXPECT_TRUE(ring.hosts[2].WaitForLine("event 9 HOSTC", 30s));
}

INSTANTIATE_TEST_SUITE_P(PingCounts, LifeBeatRingTest, ::testing::Values(1, 3));

TEST(LifeBeatRingHostsTest, AHostThatStillAnswersPingsIsNotMarked) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  LifeBeatRing ring(1);
  ASSERT_TRUE(ring.net.ok()) << ring.net.error();
  ring.ExpectReady(1);
  // HOSTB, HOSTC's only watcher, can no longer reach it; HOSTA can.
  const std::string route = "ip netns exec " + ring.net.Namespace(1) + " ip route add blackhole " +
                            TestNetwork::Address(2) + "/32";
  ASSERT_EQ(std::system(route.c_str()), 0);
  EXPECT_EQ(ring.Ask(1, "fired 6 HOSTC", "fired 6 HOSTC 1"), "fired 6 HOSTC 1");
  // HOSTA and HOSTC check HOSTB's report with their own pings: refuted.
  for (int i : {0, 2}) {
    EXPECT_EQ(ring.Ask(i, "verified", "verified 1"), "verified 1") << LifeBeatRing::kNames[i];
    EXPECT_EQ(ring.Ask(i, "pending", "pending 0"), "pending 0");  // its ping has answered
    EXPECT_EQ(ring.Ask(i, "state HOSTC", "state HOSTC Connected"), "state HOSTC Connected");
    EXPECT_EQ(ring.Ask(i, "fired 6 HOSTC", "fired 6 HOSTC 0"), "fired 6 HOSTC 0");
  }
}

}  // namespace
}  // namespace zyl::agent
