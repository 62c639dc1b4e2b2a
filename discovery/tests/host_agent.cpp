#include "discovery/tests/host_agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>

#include "discovery/scarrow.h"
#include "discovery/tests/agent_fixture.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/net/net_links.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/wait.h"

namespace zyl::test {

using namespace std::chrono_literals;

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

void PutText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void PutDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

int ConfigureHostDiscovery(const std::u16string& name, const std::string& address) {
  PutText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", name);
  PutText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", u"installed");
  const WCHAR* discovery = u"Software\\Halvorn\\ZYL\\Discovery";
  PutDword(discovery, u"SecurityByDefault", 0);
  PutDword(discovery, u"RemoteCommunication", 1);
  PutDword(discovery, u"SecureCommunication", 1);
  // Both hosts share one pass phrase; the product's objects are for the
  // group "users".
  PutText(u"Software\\Wow6432Node\\Halvorn\\ZYL\\LocalACL", u"users", u"");
  PutDword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 1);
  PutDword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"CompatMode", 0);
  const std::string phrase = "discovery test phrase";
  if (ChildProcess::StartProgram(ZYLPSK_PROGRAM, {"set"}).Finish(&phrase, 30s).code != 0) return 6;
  // The discovery runs over eth0.
  std::vector<zyl::platform::NetAdapter> adapters;
  zyl::platform::ReadNetlinkAdapters(&adapters);
  for (const auto& adapter : adapters)
    if (adapter.name == "eth0") PutText(discovery, u"LocalMAC", Wide(zyl::platform::MacText(adapter.address, ':')));
  PutText(discovery, u"LocalIP", Wide(address));
  PutText(discovery, u"LocalMask", u"255.255.255.0");
  // Short ticks and echo waits: the agents meet and start their ring within
  // seconds, not the minute of the shipped settings.
  PutDword(discovery, u"TimerResolution", 100);
  PutDword(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_TIMEOUT", 300);
  return 0;
}

int StartConfiguredAgent(IOstrigComp** kept) {
  ChildProcess reg = ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"});
  if (reg.Wait(60s).value_or(-1) != 0) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  zyl::platform::EnableRemoting();
  if (FAILED(CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                              reinterpret_cast<void**>(kept))))
    return 4;
  return 0;
}

int StartHostAgent(const std::u16string& name, const std::string& address, IOstrigComp** kept) {
  if (const int failed = ConfigureHostDiscovery(name, address)) return failed;
  return StartConfiguredAgent(kept);
}

bool AgentListsComputer(const std::u16string& peer, std::chrono::seconds bound) {
  return WaitUntil(
      [&] {
        BSTR list = nullptr;
        const bool listed = SUCCEEDED(odi_getComputerList(u"HostTest", nullptr, &list)) && list != nullptr &&
                            std::u16string(list).find(u"<Computer>" + peer + u"</Computer>") != std::u16string::npos;
        SysFreeString(list);
        return listed;
      },
      bound);
}

namespace {

// The keeper of a host's agent: args are the host's name, its address and
// the names of the other hosts. Says "listed" once the agent lists them
// all, then keeps the agent until it is told "quit".
ZYL_CHILD(host_agent_keeper) {
  // The agent's programs load their libraries from their own directory,
  // not from a test library directory the test chose for its own programs.
  unsetenv("ZYL_LIB_DIR");
  IOstrigComp* kept = nullptr;
  if (const int failed = StartHostAgent(Wide(args.at(0)), args.at(1), &kept)) {
    ChildSay("failed " + std::to_string(failed));
    if (kept != nullptr) kept->Release();
    return failed;
  }
  bool listed = true;
  for (size_t i = 2; i < args.size() && listed; ++i) listed = AgentListsComputer(Wide(args[i]), 120s);
  ChildSay(listed ? "listed" : "not listed");
  while (auto line = ChildHear(600s))
    if (*line == "quit") break;
  kept->Release();
  CoUninitialize();
  return 0;
}

}  // namespace

HostAgents::HostAgents(const TestNetwork& net, std::vector<std::string> names) : names_(std::move(names)) {
  for (size_t host = 0; host < names_.size(); ++host) {
    std::vector<std::string> args{names_[host], TestNetwork::Address(static_cast<int>(host))};
    for (size_t other = 0; other < names_.size(); ++other)
      if (other != host) args.push_back(names_[other]);
    keepers_.push_back(net.StartChild(static_cast<int>(host), "host_agent_keeper", args));
  }
}

HostAgents::~HostAgents() {
  for (ChildProcess& keeper : keepers_) keeper.WriteLine("quit");
  for (ChildProcess& keeper : keepers_)
    if (!keeper.Wait(20s)) keeper.Kill();
}

bool HostAgents::ListEachOther(std::chrono::seconds bound) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + bound;
  for (ChildProcess& keeper : keepers_) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto line = keeper.ReadLine(left);
      if (!line) return false;
      if (*line == "listed") break;
      if (line->rfind("failed", 0) == 0 || *line == "not listed") return false;
    }
  }
  std::cout << "agents list each other after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  return true;
}

void EndHosts(std::vector<ChildProcess>* monitors, std::unique_ptr<TestNetwork>* net) {
  for (ChildProcess& monitor : *monitors) {
    monitor.Kill(SIGINT);
    if (!monitor.Wait(10s)) monitor.Kill();
  }
  net->reset();
  EXPECT_TRUE(ScarrowAgentTest::AllProcessesEnded());
}

}  // namespace zyl::test
