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
  // The distribution service, started for the program, ends after it.
  const bool distribution_ended = WaitUntil(
      [] {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
        if (event == nullptr) return true;
        CloseHandle(event);
        return false;
      },
      kWait);
  const bool ended = cleaned && stopped && agent_ended && distribution_ended;
  ChildSay(ended ? "stopped" : "not stopped");
  return central.Stop() && ended ? 0 : 4;
}

namespace zyl::redundancy::test {

std::string TandrelServiceHostsTest::Host::Last(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->second.rfind(prefix, 0) == 0) return it->second;
  return "";
}

std::optional<TandrelServiceHostsTest::TimePoint> TandrelServiceHostsTest::Host::When(const std::string& line, TimePoint since) {
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [at, text] : lines)
    if (at >= since && text == line) return at;
  return std::nullopt;
}

std::vector<std::pair<TandrelServiceHostsTest::TimePoint, std::string>> TandrelServiceHostsTest::Host::States(TimePoint since) {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<std::pair<TimePoint, std::string>> states;
  for (const auto& entry : lines)
    if (entry.first >= since && entry.second.rfind("states ", 0) == 0) states.push_back(entry);
  return states;
}

std::optional<TandrelServiceHostsTest::TimePoint> TandrelServiceHostsTest::Host::WhenPrefix(const std::string& prefix, TimePoint since) {
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [at, text] : lines)
    if (at >= since && text.rfind(prefix, 0) == 0) return at;
  return std::nullopt;
}

std::string TandrelServiceHostsTest::Host::All() {
  std::lock_guard<std::mutex> hold(lock);
  std::string all;
  for (const auto& entry : lines) all += " [" + entry.second + "]";
  return all;
}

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

void TandrelServiceHostsTest::Follow(Host& h, ChildProcess child) {
  h.child = std::move(child);
  h.reader = std::thread([&h] {
    while (auto line = h.child.ReadLine(std::chrono::seconds(300))) {
      std::lock_guard<std::mutex> hold(h.lock);
      h.lines.emplace_back(std::chrono::steady_clock::now(), *line);
    }
  });
}

int TandrelServiceHostsTest::End(Host& h) {
  h.child.CloseInput();
  const int code = h.child.Wait(kWait).value_or(-1);
  if (h.reader.joinable()) h.reader.join();
  h.child = ChildProcess();
  return code;
}

void TandrelServiceHostsTest::Start(int host, const std::string& mode) {
  std::vector<std::string> args{std::to_string(host)};
  if (!mode.empty()) args.push_back(mode);
  Follow(hosts_[host], net_->StartChild(host, "tandrel_service_host", args));
}

int TandrelServiceHostsTest::SettledMaster(std::chrono::milliseconds within) {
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

std::string TandrelServiceHostsTest::Ask(Host& h, const std::string& command) {
  const auto sent = std::chrono::steady_clock::now();
  if (!h.child.WriteLine(command)) return "not sent";
  std::string answer;
  WaitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(h.lock);
        for (const auto& [at, text] : h.lines)
          if (at >= sent && text.rfind(command + " = ", 0) == 0) answer = text.substr(command.size() + 3);
        return !answer.empty();
      },
      kWait);
  return answer;
}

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
    for (const auto& [at, line] : hosts_[host].States(since)) probes.push_back({at, host, line});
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
