// The program Tandrel on two computers (network namespaces), each the
// service of its own instance with its own central communication: the first
// client reference on each computer starts redundancy, the two form one
// master and one standby over the RPC link, and when one computer's
// redundancy stops the other hears of it at once (the quit telegram), long
// before a silent partner would be judged lost; both services stop cleanly.
// A blocked server faults, is isolated and asks for a recorded reboot.
// An administrator's failover on one computer swaps the roles of both, and
// probes of both computers' states never see two masters meanwhile.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/net/net_links.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "redundancy/control/tests/central_hosts.h"
#include "redundancy/control/tests/tandrel_service_stop.h"
#include "tandrel.h"
#include "central/access/tests/cal_road_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::redundancy::test::CentralCommunication;
using zyl::redundancy::test::kComputers;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;
using zyl::test::WaitUntil;

constexpr auto kWait = 60s;
constexpr DWORD kCooldownMs = 2000;
constexpr const WCHAR* kSettingsKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings";
constexpr const WCHAR* kDoubleKey = u"Software\\ZylTest\\DistribConfigDouble";

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
}

// The pair in the distribution configuration: the two test computers.
void SetPair() {
  std::u16string multi = std::u16string(kComputers[0]) + u'\0' + kComputers[1] + u'\0' + u'\0';
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDoubleKey, u"Hosts", REG_MULTI_SZ, multi.data(),
                  static_cast<DWORD>(multi.size() * sizeof(char16_t)));
}

// Whether eth0, the test host's link to the other host, is up; its
// hardware address in `address` (or null).
bool Eth0Up(std::vector<uint8_t>* address) {
  std::vector<zyl::platform::NetAdapter> adapters;
  zyl::platform::ReadNetlinkAdapters(&adapters);
  for (const auto& adapter : adapters) {
    if (adapter.name != "eth0") continue;
    if (address != nullptr) *address = adapter.address;
    return (adapter.flags & IFF_UP) != 0;
  }
  return false;
}

// The agent Ostrig of this computer, which isolates it when the redundancy
// control asks: discovery counts as installed, the terminal bus is eth0
// (LocalMAC), the isolation waits its shortest delay. The agent is
// registered and started by activation, its object kept in *kept; started
// once it has made the isolation event (in *isolation). Empty, or what
// failed.
std::string StartIsolatingAgent(zyl::com::ComPtr<IOstrigComp>* kept, HANDLE* isolation) {
  SetText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", u"installed");
  std::vector<uint8_t> address;
  if (!Eth0Up(&address)) return "eth0";
  const WCHAR* discovery = u"Software\\Halvorn\\ZYL\\Discovery";
  SetText(discovery, u"LocalMAC",
          zyl::platform::Utf8ToUtf16Lossy(zyl::platform::MacText(address, '-')));
  SetDword(discovery, u"NetworkIsolationDelay", 2000);
  if (ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"}).Finish(nullptr, kWait).code != 0)
    return "agent registration";
  if (FAILED(CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                              kept->out_void())))
    return "agent activation";
  const bool made = WaitUntil(
      [&] {
        *isolation = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\IsolateServerOnFault");
        return *isolation != nullptr;
      },
      kWait);
  return made ? "" : "agent start";
}

// The agent ended (its isolation event went with it), within the ten
// seconds an activated server stays after its last client.
bool AgentEnded() {
  return WaitUntil(
      [] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\IsolateServerOnFault");
        if (event == nullptr) return true;
        CloseHandle(event);
        return false;
      },
      kWait);
}

bool RunningEventSet() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:Running");
  if (event == nullptr) return false;
  const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

}  // namespace

// One computer. args: its host number, and "fault-actions" for a computer
// whose fault isolates it and restarts it (its agent Ostrig runs and does
// the isolation). Says "connected" once its client reference holds
// redundancy running (or "failed <what>"), "pid <service process>", then
// "states <mine> <partner>" on every change of what the service reports
// (sampled every 10 ms), "isolation asked" once the isolation event is set
// and "isolated" once eth0 is down after that.
// An input line "failover" calls the administration's ManualFailover,
// "setstate <n>" its SetState(n); the answer comes back as
// "<line> = <hresult>". "ready" asks IsPartnerReadyToTakeOver: "ready = yes"
// or "ready = no" (or the failure's HRESULT).
// When its input closes: releases the reference, waits for redundancy's
// clean-up, stops the service and says "stopped" (or "not stopped").
ZYL_CHILD(tandrel_service_host) {
  const int host = std::stoi(args.at(0));
  SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
          kComputers[host]);
  const char* root = std::getenv("ZYL_ROOT");
  const std::string ubx = std::string(root ? root : "/tmp") + "/ubx";
  ::mkdir(ubx.c_str(), 0755);
  SetText(u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx", u"Path", zyl::platform::Utf8ToUtf16Lossy(ubx));
  SetDword(kSettingsKey, u"CommPort", 0);
  SetDword(kSettingsKey, u"NotifyDelay", 0);
  SetDword(kSettingsKey, u"CooldownTime", kCooldownMs);
  SetPair();
  const bool fault_actions = args.size() > 1 && args[1] == "fault-actions";
  HANDLE isolation = nullptr;
  zyl::com::ComPtr<IOstrigComp> agent;
  if (fault_actions) {
    SetDword(kSettingsKey, u"EnableAutoRebootOnFault", 1);
    SetDword(kSettingsKey, u"EnableServerIsolationOnFault", 1);
  }
  CentralCommunication central;
  std::string failed = central.Start();
  if (failed.empty() &&
      ChildProcess::StartProgram(TANDREL_PROGRAM, {"-Service"}).Finish(nullptr, kWait).code != 0)
    failed = "registration";
  if (failed.empty() &&
      zyl::platform::RegisterServerLibrary(zyl::platform::Utf8ToUtf16Lossy(DISTRIB_CONFIG_DOUBLE).c_str(),
                                           false) != S_OK)
    failed = "distribution configuration";
  if (!failed.empty()) {
    ChildSay("failed " + failed);
    return 2;
  }
  zyl::platform::EnableRemoting();
  if (fault_actions) {
    const std::string agent_failed = StartIsolatingAgent(&agent, &isolation);
    if (!agent_failed.empty()) {
      ChildSay("failed " + agent_failed);
      return 2;
    }
  }
  zyl::com::ComPtr<ITandrelHelper> helper;
  const HRESULT hr = CoCreateInstance(CLSID_RedundancyConnect, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_ITandrelHelper, helper.out_void());
  if (FAILED(hr) || !RunningEventSet()) {
    ChildSay("failed activation " + std::to_string(hr));
    zyl::redundancy::test::StopTandrelService(kWait);
    return 3;
  }
  ChildSay("connected");
  ChildSay("pid " + std::to_string(zyl::redundancy::test::ServiceProcessId()));
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    std::string said;
    bool asked = false, isolated = false;
    while (!stop) {
      if (isolation != nullptr && !asked && WaitForSingleObject(isolation, 0) == WAIT_OBJECT_0) {
        asked = true;
        ChildSay("isolation asked");
      }
      if (asked && !isolated && !Eth0Up(nullptr)) {
        isolated = true;
        ChildSay("isolated");
      }
      ULONG mine = 0, partner = 0;
      if (helper->GetCurrentStates(&mine, &partner) == S_OK) {
        const std::string states = "states " + std::to_string(mine) + " " + std::to_string(partner);
        if (states != said) ChildSay(said = states);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  while (auto line = zyl::test::ChildHear(600s)) {
    zyl::com::ComPtr<ITandrelAdmin> admin;
    HRESULT answer = CoCreateInstance(CLSID_TandrelContainer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITandrelAdmin,
                                      admin.out_void());
    if (SUCCEEDED(answer)) {
      if (*line == "failover")
        answer = admin->ManualFailover();
      else if (line->rfind("setstate ", 0) == 0)
        answer = admin->SetState(std::stol(line->substr(9)));
      else if (*line != "ready")
        answer = E_INVALIDARG;
    }
    if (SUCCEEDED(answer) && *line == "ready") {
      zyl::com::ComPtr<ITandrelAdmin2> admin2;
      VARIANT_BOOL ready = VARIANT_FALSE;
      answer = admin->QueryInterface(IID_ITandrelAdmin2, admin2.out_void());
      if (SUCCEEDED(answer)) answer = admin2->IsPartnerReadyToTakeOver(&ready);
      if (answer == S_OK) {
        ChildSay(*line + " = " + (ready == VARIANT_TRUE ? "yes" : "no"));
        continue;
      }
    }
    ChildSay(*line + " = " + std::to_string(answer));
  }
  stop = true;
  watch.join();
  helper.reset();
  const bool cleaned = WaitUntil([] { return !RunningEventSet(); }, kWait);
  const bool stopped = zyl::redundancy::test::StopTandrelService(kWait);
  bool agent_ended = true;
  if (agent) {
    CloseHandle(isolation);
    isolation = nullptr;
    agent.reset();
    agent_ended = AgentEnded();
  }
  ChildSay(cleaned && stopped && agent_ended ? "stopped" : "not stopped");
  return central.Stop() && cleaned && stopped && agent_ended ? 0 : 4;
}

namespace {

class TandrelServiceHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
    net_ = std::make_unique<TestNetwork>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
  }
  void TearDown() override {
    for (auto& host : hosts_) {
      if (!host.child.valid()) continue;
      host.child.CloseInput();
      EXPECT_EQ(host.child.Wait(kWait).value_or(-1), 0);
      if (host.reader.joinable()) host.reader.join();
    }
    net_.reset();
  }
  struct Host {
    ChildProcess child;
    std::thread reader;
    std::mutex lock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    std::string Last(const std::string& prefix) {
      std::lock_guard<std::mutex> hold(lock);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->second.rfind(prefix, 0) == 0) return it->second;
      return "";
    }
    // When a line equal to `line` first came at or after `since` (or
    // nothing): the same states can have been said while the pair formed.
    std::optional<std::chrono::steady_clock::time_point> When(
        const std::string& line,
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::time_point::min()) {
      std::lock_guard<std::mutex> hold(lock);
      for (const auto& [at, text] : lines)
        if (at >= since && text == line) return at;
      return std::nullopt;
    }
    // The "states" lines said at or after `since`.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> States(
        std::chrono::steady_clock::time_point since) {
      std::lock_guard<std::mutex> hold(lock);
      std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> states;
      for (const auto& entry : lines)
        if (entry.first >= since && entry.second.rfind("states ", 0) == 0) states.push_back(entry);
      return states;
    }
    // When a line beginning with `prefix` first came at or after `since`.
    std::optional<std::chrono::steady_clock::time_point> WhenPrefix(const std::string& prefix,
                                                                     std::chrono::steady_clock::time_point since) {
      std::lock_guard<std::mutex> hold(lock);
      for (const auto& [at, text] : lines)
        if (at >= since && text.rfind(prefix, 0) == 0) return at;
      return std::nullopt;
    }
    std::string All() {
      std::lock_guard<std::mutex> hold(lock);
      std::string all;
      for (const auto& entry : lines) all += " [" + entry.second + "]";
      return all;
    }
  };
  void Start(int host, const std::string& mode = "") {
    Host& h = hosts_[host];
    std::vector<std::string> args{std::to_string(host)};
    if (!mode.empty()) args.push_back(mode);
    h.child = net_->StartChild(host, "tandrel_service_host", args);
    h.reader = std::thread([&h] {
      while (auto line = h.child.ReadLine(300s)) {
        std::lock_guard<std::mutex> hold(h.lock);
        h.lines.emplace_back(std::chrono::steady_clock::now(), *line);
      }
    });
  }

  // Waits until the two report one master (2) and one standby (3) as each
  // other sees them; the master's host number, or -1.
  int SettledMaster(std::chrono::milliseconds within) {
    int master = -1;
    WaitUntil(
        [&] {
          const std::string a = hosts_[0].Last("states "), b = hosts_[1].Last("states ");
          master = a == "states 2 3" && b == "states 3 2" ? 0 : a == "states 3 2" && b == "states 2 3" ? 1 : -1;
          return master >= 0;
        },
        within);
    return master;
  }
  // Sends an administrative command to a host and gives its answer.
  std::string Administer(int host, const std::string& command) {
    const auto sent = std::chrono::steady_clock::now();
    if (!hosts_[host].child.WriteLine(command)) return "not sent";
    std::string answer;
    WaitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(hosts_[host].lock);
          for (const auto& [at, text] : hosts_[host].lines)
            if (at >= sent && text.rfind(command + " = ", 0) == 0) answer = text.substr(command.size() + 3);
          return !answer.empty();
        },
        kWait);
    return answer;
  }
  // Probes of both hosts' own states, merged in time since `since`: a host
  // reporting itself and its partner as masters, or both reporting
  // themselves masters for longer than the probes' skew, is described;
  // empty when there was none. Each host samples its own state every 10 ms
  // through a call, so the two reports of one moment can lag each other by
  // a sampling period and the calls: `skew` covers that.
  std::string TwoMasters(std::chrono::steady_clock::time_point since, std::chrono::milliseconds skew) {
    struct Probe {
      std::chrono::steady_clock::time_point at;
      int host;
      std::string line;
    };
    std::vector<Probe> probes;
    for (int host = 0; host < 2; ++host)
      for (const auto& [at, line] : hosts_[host].States(since)) probes.push_back({at, host, line});
    std::stable_sort(probes.begin(), probes.end(), [](const Probe& x, const Probe& y) { return x.at < y.at; });
    bool master[2] = {false, false};
    std::optional<std::chrono::steady_clock::time_point> both_since;
    for (const Probe& probe : probes) {
      if (probe.line == "states 2 2") return "host " + std::to_string(probe.host) + " saw " + probe.line;
      if (both_since && probe.at - *both_since > skew)
        return "both masters for " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(probe.at - *both_since).count()) +
               " ms";
      master[probe.host] = probe.line.rfind("states 2", 0) == 0;
      if (!(master[0] && master[1]))
        both_since.reset();
      else if (!both_since)
        both_since = probe.at;
    }
    return both_since ? "both masters at the end" : "";
  }

  std::unique_ptr<TestNetwork> net_;
  Host hosts_[2];
};

TEST_F(TandrelServiceHostsTest, BothServicesFormOneMasterAndTheStopReachesThePartnerAtOnce) {
  for (int host = 0; host < 2; ++host) Start(host);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s))
        << host << ":" << hosts_[host].All();
  // Each reports itself and its partner as the other reports them: one
  // master (2), one standby (3).
  const bool settled = WaitUntil(
      [&] {
        const std::string a = hosts_[0].Last("states "), b = hosts_[1].Last("states ");
        return (a == "states 2 3" && b == "states 3 2") || (a == "states 3 2" && b == "states 2 3");
      },
      120s);
  ASSERT_TRUE(settled) << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  const std::string survivor_state = hosts_[1].Last("states ").substr(7, 1);

  // Host 0 stops: host 1 hears the quit telegram while host 0 cleans up and
  // no longer counts it as its partner.
  const auto stopping = std::chrono::steady_clock::now();
  hosts_[0].child.CloseInput();
  ASSERT_TRUE(WaitUntil([&] { return hosts_[0].Last("stopped") == "stopped"; }, 120s)) << hosts_[0].All();
  EXPECT_EQ(hosts_[0].child.Wait(kWait).value_or(-1), 0);
  hosts_[0].reader.join();
  hosts_[0].child = ChildProcess();
  ASSERT_TRUE(WaitUntil([&] { return hosts_[1].Last("states ") != "states " + survivor_state + " " +
                                         (survivor_state == "2" ? "3" : "2"); },
                        60s))
      << hosts_[1].All();
  // The survivor heard of it during the stop itself (the quit telegram of
  // the clean-up), not after the time-outs of a silent link.
  const std::string partner_gone = hosts_[1].Last("states ");
  const auto heard = hosts_[1].When(partner_gone, stopping);
  const auto stopped = hosts_[0].When("stopped");
  ASSERT_TRUE(heard.has_value() && stopped.has_value()) << partner_gone << hosts_[1].All();
  EXPECT_LT(*heard, *stopped + 2s) << partner_gone << hosts_[1].All();
  // The survivor is master now.
  EXPECT_TRUE(WaitUntil([&] { return hosts_[1].Last("states ").substr(0, 8) == "states 2"; }, 60s))
      << hosts_[1].All();
}

// A server blocked for 6 s goes to FAULT through its watchdog: with its
// fault actions enabled it asks its agent to isolate it, the agent takes
// its link down, and it asks for one reboot, which its instance records
// (the machine is left running); the partner is master.
TEST_F(TandrelServiceHostsTest, ABlockedServerIsIsolatedItsRebootRecordedAndThePartnerIsMaster) {
  Start(0, "fault-actions");
  Start(1);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s))
        << host << ":" << hosts_[host].All();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string a = hosts_[0].Last("states "), b = hosts_[1].Last("states ");
        return (a == "states 2 3" && b == "states 3 2") || (a == "states 3 2" && b == "states 2 3");
      },
      120s))
      << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  const pid_t pid = static_cast<pid_t>(std::stol(hosts_[0].Last("pid ").substr(4)));
  ASSERT_GT(pid, 0) << hosts_[0].All();

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(6s);  // the stimulus itself: the process stands still this long
  ASSERT_EQ(::kill(pid, SIGCONT), 0);

  EXPECT_TRUE(WaitUntil([&] { return hosts_[0].Last("states ").substr(0, 8) == "states 4"; }, 60s))
      << hosts_[0].All();
  EXPECT_TRUE(
      WaitUntil([&] { return hosts_[0].Last("isolation asked") == "isolation asked"; }, 60s))
      << hosts_[0].All();
  EXPECT_TRUE(WaitUntil([&] { return hosts_[0].Last("isolated") == "isolated"; }, 60s)) << hosts_[0].All();
  EXPECT_TRUE(WaitUntil([&] { return hosts_[1].Last("states ").substr(0, 8) == "states 2"; }, 60s))
      << hosts_[1].All();
  const std::string requests_file = net_->Root(0) + "/run/shutdown-requests.txt";
  auto requests = [&] {
    std::ifstream in(requests_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ASSERT_TRUE(WaitUntil([&] { return !requests().empty(); }, 60s));
  const std::string recorded = requests();
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
  EXPECT_NE(recorded.find("reboot=1"), std::string::npos) << recorded;
  EXPECT_EQ(hosts_[1].Last("isolation asked"), "");
  EXPECT_EQ(hosts_[1].Last("isolated"), "");
}

}  // namespace

namespace {

// An administrator's ManualFailover on the master swaps both roles within
// four cooldown times; SetState(2) on the new standby takes the master back
// (its partner gives way). Probes of both states never see two masters.
TEST_F(TandrelServiceHostsTest, FailoverAndSetStateMoveTheMasterAcrossComputersWithoutTwoMasters) {
  for (int host = 0; host < 2; ++host) Start(host);
  for (int host = 0; host < 2; ++host)
    ASSERT_TRUE(WaitUntil([&] { return hosts_[host].Last("connected") == "connected"; }, 120s))
        << host << ":" << hosts_[host].All();
  const int master = SettledMaster(120s);
  ASSERT_GE(master, 0) << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  const int standby = 1 - master;
  const auto probed_since = std::chrono::steady_clock::now();
  // The standby's partner, the master, could take over (it holds the role).
  EXPECT_EQ(Administer(standby, "ready"), "yes") << hosts_[standby].All();

  const auto failover = std::chrono::steady_clock::now();
  EXPECT_EQ(Administer(master, "failover"), "0");
  const auto limit = 4 * std::chrono::milliseconds(kCooldownMs);
  ASSERT_TRUE(WaitUntil([&] { return hosts_[standby].When("states 2 3", failover).has_value() &&
                                     hosts_[master].When("states 3 2", failover).has_value(); },
                        kWait))
      << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  EXPECT_LE(*hosts_[standby].When("states 2 3", failover) - failover, limit) << hosts_[standby].All();
  EXPECT_LE(*hosts_[master].When("states 3 2", failover) - failover, limit) << hosts_[master].All();
  ASSERT_EQ(SettledMaster(kWait), standby);

  // The old master, standby now, asks to be master again.
  const auto taken = std::chrono::steady_clock::now();
  EXPECT_EQ(Administer(master, "setstate 2"), "0");
  ASSERT_TRUE(WaitUntil([&] { return hosts_[master].WhenPrefix("states 2 ", taken).has_value() &&
                                     hosts_[standby].WhenPrefix("states 3 ", taken).has_value(); },
                        kWait))
      << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
  // The administration waits four cooldown times for the partner to give
  // way, then asks once more: the move comes within the two requests.
  EXPECT_LE(*hosts_[master].WhenPrefix("states 2 ", taken) - taken, 2 * limit) << hosts_[master].All();
  EXPECT_LE(*hosts_[standby].WhenPrefix("states 3 ", taken) - taken, 2 * limit) << hosts_[standby].All();
  ASSERT_EQ(SettledMaster(kWait), master);
  EXPECT_EQ(TwoMasters(probed_since, 50ms), "") << "host 0:" << hosts_[0].All() << "\nhost 1:" << hosts_[1].All();
}

}  // namespace
