// The child "tandrel_service_host" and the fixture of the program Tandrel
// on two test computers (tandrel_service_hosts.h).
#include "redundancy/control/tests/tandrel_service_hosts.h"

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "central/access/tests/cal_road_support.h"
#include "monitor/vigrem/adapter_record.h"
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
#include "central/access/brandock/tests/central_hosts.h"
#include "redundancy/control/tests/distribution_folder.h"
#include "redundancy/control/tests/monitor_adapter_stand_in.h"
#include "redundancy/control/tests/pair_states.h"
#include "redundancy/control/tests/tandrel_holder.h"
#include "redundancy/control/tests/tandrel_service_stop.h"
#include "tandrel.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using rpc_lib_road::CentralCommunication;
using rpc_lib_road::kTestComputers;
using zyl::test::ChildProcess;
using zyl::test::ChildSay;
using zyl::test::TestNetwork;
using zyl::test::WaitUntil;

constexpr auto kWait = zyl::redundancy::test::kServiceWait;
constexpr DWORD kCooldownMs = zyl::redundancy::test::kServiceCooldownMs;
constexpr const WCHAR* kSettingsKey = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings";

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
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
// (LocalMAC, as StandInConnectedAdapter wrote it), the isolation waits its
// shortest delay. The agent is registered and started by activation, its
// object kept in *kept; started once it has made the isolation event (in
// *isolation). Empty, or what failed.
std::string StartIsolatingAgent(zyl::com::ComPtr<IOstrigComp>* kept, HANDLE* isolation) {
  SetText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", u"installed");
  if (!Eth0Up(nullptr)) return "eth0";
  SetDword(u"Software\\Halvorn\\ZYL\\Discovery", u"NetworkIsolationDelay", 2000);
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

}  // namespace

// One computer. args: its host number, and "fault-actions" for a computer
// whose fault isolates it and restarts it (its agent Ostrig runs and does
// the isolation), or "no-monitor" for a computer whose network monitor has
// no record of its terminal bus adapter (the gateway check fails). The
// computer's network monitor is otherwise stood in for by its adapter map
// (StandInConnectedAdapter). Says "connected" once its client
// reference holds redundancy running (or "failed <what>"), "pid <service
// process>", then "states <mine> <partner>" on every change of what the
// service reports (sampled every 10 ms), "isolation asked" once the
// isolation event is set and "isolated" once eth0 is down after that.
// An input line "failover" calls the administration's ManualFailover,
// "setstate <n>" its SetState(n); the answer comes back as
// "<line> = <hresult>". "ready" asks IsPartnerReadyToTakeOver: "ready = yes"
// or "ready = no" (or the failure's HRESULT).
// When its input closes: releases the reference, waits for redundancy's
// clean-up, stops the service and says "stopped" (or "not stopped").
ZYL_CHILD(tandrel_service_host) {
  const int host = std::stoi(args.at(0));
  SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
          kTestComputers[host]);
  const char* root = std::getenv("ZYL_ROOT");
  const std::string ubx = std::string(root ? root : "/tmp") + "/ubx";
  ::mkdir(ubx.c_str(), 0755);
  SetText(u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx", u"Path", zyl::platform::Utf8ToUtf16Lossy(ubx));
  SetDword(kSettingsKey, u"CommPort", 0);
  SetDword(kSettingsKey, u"NotifyDelay", 0);
  SetDword(kSettingsKey, u"CooldownTime", kCooldownMs);
  const bool fault_actions = args.size() > 1 && args[1] == "fault-actions";
  HANDLE isolation = nullptr;
  zyl::com::ComPtr<IOstrigComp> agent;
  if (fault_actions) {
    SetDword(kSettingsKey, u"EnableAutoRebootOnFault", 1);
    SetDword(kSettingsKey, u"EnableServerIsolationOnFault", 1);
  }
  vigrem::CShmAdapterMap adapters;
  const bool no_monitor = args.size() > 1 && args[1] == "no-monitor";
  const std::string no_adapter = zyl::redundancy::test::StandInConnectedAdapter(&adapters, !no_monitor);
  if (!no_adapter.empty()) {
    ChildSay("failed adapter stand-in: " + no_adapter);
    return 5;
  }
  CentralCommunication central;
  std::string failed = central.Start();
  if (failed.empty() &&
      ChildProcess::StartProgram(TANDREL_PROGRAM, {"-Service"}).Finish(nullptr, kWait).code != 0)
    failed = "registration";
  // The pair in the distribution configuration: the two test computers, in
  // the folder of this computer's distribution service.
  if (failed.empty()) failed = tandrel_test::RegisterDistributionFolder(root ? root : "/tmp", VESSANY_PROGRAM);
  if (failed.empty() && !tandrel_test::WriteRedundantPairs(root ? root : "/tmp", {kTestComputers[0], kTestComputers[1]}))
    failed = "redundant pairs";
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
  bool asked = false, isolated = false;
  zyl::redundancy::test::TandrelHolderIo io;
  io.say = [](const std::string& line) { ChildSay(line); };
  io.hear = [] { return zyl::test::ChildHear(600s); };
  io.wait = kWait;
  io.watch = [&] {
    if (isolation != nullptr && !asked && WaitForSingleObject(isolation, 0) == WAIT_OBJECT_0) {
      asked = true;
      ChildSay("isolation asked");
    }
    if (asked && !isolated && !Eth0Up(nullptr)) {
      isolated = true;
      ChildSay("isolated");
    }
  };
  const auto held = zyl::redundancy::test::HoldTandrel(io);
  if (held == zyl::redundancy::test::Held::kNotActivated) return 3;
  bool agent_ended = true;
  if (agent) {
    CloseHandle(isolation);
    isolation = nullptr;
    agent.reset();
    agent_ended = AgentEnded();
  }
  // The distribution service, started for the program, ends after it.
  const bool distribution_ended = WaitUntil(
      [] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
        if (event == nullptr) return true;
        CloseHandle(event);
        return false;
      },
      kWait);
  const bool ended = held == zyl::redundancy::test::Held::kEnded && agent_ended && distribution_ended;
  ChildSay(ended ? "stopped" : "not stopped");
  return central.Stop() && ended ? 0 : 4;
}

namespace zyl::redundancy::test {

void TandrelServiceHostsTest::SetUp() {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  ASSERT_FALSE(cal_road::UseProviderLibraryDirectory(RPC_ROAD_LIB_DIR, PING_LIBRARY).empty());
  net_ = std::make_unique<TestNetwork>(host_count_);
  ASSERT_TRUE(net_->ok()) << net_->error();
}

void TandrelServiceHostsTest::TearDown() {
  for (auto& host : hosts_) {
    if (host.child.valid()) {
      EXPECT_EQ(End(host), 0) << host.All();
    }
  }
  net_.reset();
}

void TandrelServiceHostsTest::Follow(Host& h, ChildProcess child) { h.Follow(std::move(child)); }

int TandrelServiceHostsTest::End(Host& h) { return h.End(kWait + CentralCommunication::kStopWait); }

void TandrelServiceHostsTest::Start(int host, const std::string& mode) {
  std::vector<std::string> args{std::to_string(host)};
  if (!mode.empty()) args.push_back(mode);
  Follow(hosts_[host], net_->StartChild(host, "tandrel_service_host", args));
}

int TandrelServiceHostsTest::SettledMaster(std::chrono::milliseconds within) {
  return zyl::redundancy::test::SettledMaster(hosts_, within);
}

std::string TandrelServiceHostsTest::Ask(Host& h, const std::string& command) { return h.Ask(command, kWait); }

std::string TandrelServiceHostsTest::Administer(int host, const std::string& command) {
  return Ask(hosts_[host], command);
}

std::string TandrelServiceHostsTest::TwoMasters(TimePoint since, std::chrono::milliseconds skew) {
  struct Probe {
    TimePoint at;
    int host;
    std::string line;
  };
  std::vector<Probe> probes;
  for (int host = 0; host < 2; ++host)
    for (const auto& [at, line] : hosts_[host].Lines("states ", since)) probes.push_back({at, host, line});
  std::stable_sort(probes.begin(), probes.end(), [](const Probe& x, const Probe& y) { return x.at < y.at; });
  bool master[2] = {false, false};
  std::optional<TimePoint> both_since;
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

}  // namespace zyl::redundancy::test
