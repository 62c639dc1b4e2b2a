#include "discovery/tests/agent_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "discovery/odi_library.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/net/net_links.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/process_guard.h"
#include "tests/support/wait.h"

namespace zyl::test {

using namespace std::chrono_literals;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

void ScarrowAgentTest::SetUp() {
  InstanceTest::SetUp();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  platform::EnableRemoting();
}

void ScarrowAgentTest::TearDown() {
  if (kept_) kept_->Release();
  kept_ = nullptr;
  CoUninitialize();
  EXPECT_TRUE(AllProcessesEnded());
  InstanceTest::TearDown();
}

void ScarrowAgentTest::RegisterAgent() {
  ChildProcess reg = ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"});
  ASSERT_EQ(reg.Wait(60s).value_or(-1), 0);
  // Discovery counts as installed, so that the agent runs its core.
  static const WCHAR kPath[] = u"installed";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", REG_SZ,
                            kPath, sizeof kPath),
            ERROR_SUCCESS);
  kept_ = Agent();
  ASSERT_NE(kept_, nullptr);
}

IOstrigComp* ScarrowAgentTest::Agent() {
  IOstrigComp* agent = nullptr;
  CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp, reinterpret_cast<void**>(&agent));
  return agent;
}

LONG ScarrowAgentTest::CreateObject(const std::u16string& type, const std::u16string& name,
                                    const std::u16string& state) {
  IOstrigComp* agent = Agent();
  if (!agent) return -1;
  const std::u16string fq = discovery::getLocalComputerName() + u":" + type + u":" + name + u":0";
  BSTR header = SysAllocString((u"<Header><Event>create</Event><FQName>" + fq + u"</FQName></Header>").c_str());
  BSTR data = SysAllocString((u"<Data><State>" + state + u"</State></Data>").c_str());
  LONG id = -1;
  if (FAILED(agent->createObject(header, data, &id))) id = -1;
  SysFreeString(header);
  SysFreeString(data);
  agent->Release();
  return id;
}

void PutMachineText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void PutMachineDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

int ConfigureHostDiscovery(const std::u16string& computer, const std::string& address, const std::string& phrase,
                           const char* zylpsk) {
  const auto wide = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  PutMachineText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName", computer);
  PutMachineText(u"SOFTWARE\\Halvorn\\ZYL\\Services\\Discovery", u"Path", u"installed");
  const WCHAR* discovery = u"Software\\Halvorn\\ZYL\\Discovery";
  PutMachineDword(discovery, u"SecurityByDefault", 0);
  PutMachineDword(discovery, u"RemoteCommunication", 1);
  PutMachineDword(discovery, u"SecureCommunication", 1);
  // The hosts share one pass phrase; the product's objects are for the
  // group "users".
  PutMachineText(u"Software\\Wow6432Node\\Halvorn\\ZYL\\LocalACL", u"users", u"");
  PutMachineDword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 1);
  PutMachineDword(u"Software\\Halvorn\\ZYL\\Discovery\\Security", u"CompatMode", 0);
  if (ChildProcess::StartProgram(zylpsk, {"set"}).Finish(&phrase, 30s).code != 0) return 6;
  // The discovery runs over eth0.
  std::vector<platform::NetAdapter> adapters;
  platform::ReadNetlinkAdapters(&adapters);
  for (const auto& adapter : adapters)
    if (adapter.name == "eth0") PutMachineText(discovery, u"LocalMAC", wide(platform::MacText(adapter.address, ':')));
  PutMachineText(discovery, u"LocalIP", wide(address));
  PutMachineText(discovery, u"LocalMask", u"255.255.255.0");
  return 0;
}

int StartHostAgent(const char* ostrig, IOstrigComp** kept) {
  ChildProcess reg = ChildProcess::StartProgram(ostrig, {"-RegServer"});
  if (reg.Wait(60s).value_or(-1) != 0) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  platform::EnableRemoting();
  if (FAILED(CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                              reinterpret_cast<void**>(kept))))
    return 4;
  return 0;
}

bool ScarrowAgentTest::AllProcessesEnded() {
  // A local server started by activation ends ten seconds after its last
  // client went. The guard process adopts what activation started.
  return WaitUntil(
      [] {
        for (const ProcessKey& key : ProcessesBelow(getppid()))
          if (key.first != getpid()) return false;
        return true;
      },
      40s);
}

}  // namespace zyl::test
