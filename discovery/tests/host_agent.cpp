#include "discovery/tests/host_agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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

void EndHosts(std::vector<ChildProcess>* monitors, std::unique_ptr<TestNetwork>* net) {
  for (ChildProcess& monitor : *monitors) {
    monitor.Kill(SIGINT);
    if (!monitor.Wait(10s)) monitor.Kill();
  }
  net->reset();
  EXPECT_TRUE(ScarrowAgentTest::AllProcessesEnded());
}

}  // namespace zyl::test
