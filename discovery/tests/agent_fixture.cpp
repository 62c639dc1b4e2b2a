#include "discovery/tests/agent_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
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
  const HRESULT hr = CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IOstrigComp, reinterpret_cast<void**>(&kept_));
  ASSERT_NE(kept_, nullptr) << "agent not created, hr " << std::hex << hr;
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
  WCHAR computer[16] = {};
  DWORD size = 16;
  GetComputerNameW(computer, &size);
  const std::u16string fq = std::u16string(computer) + u":" + type + u":" + name + u":0";
  BSTR header = SysAllocString((u"<Header><Event>create</Event><FQName>" + fq + u"</FQName></Header>").c_str());
  BSTR data = SysAllocString((u"<Data><State>" + state + u"</State></Data>").c_str());
  LONG id = -1;
  if (FAILED(agent->createObject(header, data, &id))) id = -1;
  SysFreeString(header);
  SysFreeString(data);
  agent->Release();
  return id;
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
