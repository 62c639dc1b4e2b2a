// The system alarms and the runtime tags against the runtime in a process
// of its own (tests/fake_runtime.cpp): the runtime's alarm server goes away
// and comes back, and the alarms queued meanwhile reach the new one in
// order; the tags are written across processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/apartment/activation.h"
#include "platform/apartment/co_init.h"
#include "platform/comkit/registration.h"
#include "platform/oleaut/bstr.h"
#include "redundancy/control/redundancy_state.h"
#include "redundancy/control/rm_master_sink.h"
#include "redundancy/control/runtime_tags.h"
#include "redundancy/control/system_alarms.h"
#include "redundancy/control/tests/fault_services_host.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace zyl::redundancy {
namespace {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;

// Checks the alarm queue, the tag writer and the project and agent interfaces against a runtime in
// a child process, judging the first two mainly by the lines that process prints. The fixture
// first runs the program once to register its classes; each test then starts it, waits for
// "ready", and ends it through Quit. The alarm test kills one runtime and starts another, while
// the other two reach its objects with CoCreateInstance. AlarmHost joins the recording host to
// IAlarmHost by forwarding the calls, so the test can wait for a trace line.
class AlarmHost : public RecordingFaultHost, public IAlarmHost {
 public:
  void Trace(DWORD level, const std::string& line) override { RecordingFaultHost::Trace(level, line); }
  void ErrorTrace(const std::string& line) override { RecordingFaultHost::ErrorTrace(line); }
  HRESULT RaiseAlarm(DWORD number, const std::vector<std::u16string>& texts) override {
    return RecordingFaultHost::RaiseAlarm(number, texts);
  }
  std::u16string ComputerName() override { return u"HOST-A"; }
};

class FakeRuntimeTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // With this switch the program registers its classes and exits without serving, so exit code 0
    // is the proof that registration worked.
    auto reg = ChildProcess::StartProgram(FAKE_RUNTIME, {"-RegServer"});
    ASSERT_EQ(reg.Wait(kDefaultWait), 0);
  }
  static ChildProcess StartRuntime() {
    auto runtime = ChildProcess::StartProgram(FAKE_RUNTIME, {});
    // The program prints "ready" after its class objects, alarm server and events are in place, so
    // clients can connect from here on. EXPECT is used because ASSERT can't stand in a function
    // that returns a value.
    EXPECT_TRUE(runtime.WaitForLine("ready", kDefaultWait));
    return runtime;
  }
  // "ended" comes after the runtime has revoked its objects and waited for incoming calls. Clients
  // should have released their interfaces before this.
  static void Quit(ChildProcess* runtime) {
    runtime->WriteLine("quit");
    EXPECT_TRUE(runtime->WaitForLine("ended", kDefaultWait));
    EXPECT_EQ(runtime->Wait(kDefaultWait), 0);
  }
};

TEST_F(FakeRuntimeTest, AlarmServerRestartedQueuedAlarmsDeliveredInOrder) {
  CCoInit apartment;
  AlarmHost host;
  CSystemAlarms alarms(&host, nullptr, 50);
  // Started before any runtime exists, so the alarm server has to be found once it appears.
  ASSERT_TRUE(alarms.Start());
  auto first = StartRuntime();
  ASSERT_EQ(alarms.CreateAlarm(kAlarmStateCome, 1012240, u"Database", u"Brewmark123456789"), S_OK);
  // The second text arrives cut to its first 8 of 17 characters, and 32 is the printed value of
  // kAlarmStateCome.
  EXPECT_TRUE(first.WaitForLine("alarm 1012240 32 Database|Brewmark", kDefaultWait));
  // Its answer is in too (killed before it, the runtime would get the alarm
  // again: a lost answer is a retry).
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return host.Saw("ID:1012240, Par1:Database, Par2:Brewmark, Par3:, returned hr:0"); }, kDefaultWait));

  // The runtime dies; what is raised meanwhile waits.
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  // Waits until the killed process is gone, so that none of the alarms below can still reach it.
  first.Wait(kDefaultWait);
  // Raises 1012361 to 1012363 with the texts "n1" to "n3". Each call returns S_OK with no server
  // running, since it just queues the alarm. The digit arithmetic holds for n up to 9.
  for (DWORD n = 1; n <= 3; ++n) {
    ASSERT_EQ(alarms.CreateAlarmEx(kAlarmStateCome, 1012360 + n, u"n" + std::u16string(1, u'0' + n), u"", u""),
              S_OK);
  }
  // All three must be waiting before the second runtime starts; otherwise the test would not show
  // delivery from the queue.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return alarms.Queued() == 3; }, kDefaultWait));

  auto second = StartRuntime();
  EXPECT_TRUE(second.WaitForLine("alarm 1012361 32 n1|", kDefaultWait));
  EXPECT_TRUE(second.WaitForLine("alarm 1012362 32 n2|", kDefaultWait));
  EXPECT_TRUE(second.WaitForLine("alarm 1012363 32 n3|", kDefaultWait));
  // The runtime prints its line inside the call, before the answer is back at the client, so the
  // queue may empty a little later than the line appears.
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return alarms.Queued() == 0; }, kDefaultWait));
  // The client stops while the server is still up, and only then is the runtime told to quit.
  alarms.Stop();
  Quit(&second);
}

TEST_F(FakeRuntimeTest, TagsWrittenToTheDataManagerOfTheRuntime) {
  CCoInit apartment;
  auto runtime = StartRuntime();
  IVar2* var = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvDmRt, nullptr, CLSCTX_LOCAL_SERVER, IID_IVar2, reinterpret_cast<void**>(&var)),
            S_OK);
  RecordingFaultHost host;
  CRuntimeTags tags(&host);
  EXPECT_EQ(tags.WriteServerName(var, u"HOST-A"), S_OK);
  EXPECT_TRUE(runtime.WaitForLine("tag @RM_SERVER_NAME=HOST-A", kDefaultWait));
  // One state change gives three writes. For standby the state tag gets 2, the master flag gets 0,
  // and the master's name is the second computer passed, HOST-B.
  EXPECT_EQ(tags.WriteState(var, RCEI_STANDBY, u"HOST-A", u"HOST-B"), S_OK);
  EXPECT_TRUE(runtime.WaitForLine("tag @RedundantServerState=ui2:2", kDefaultWait));
  EXPECT_TRUE(runtime.WaitForLine("tag @RM_MASTER=ui2:0", kDefaultWait));
  EXPECT_TRUE(runtime.WaitForLine("tag @RM_MASTER_NAME=HOST-B", kDefaultWait));
  var->Release();
  Quit(&runtime);
}

TEST_F(FakeRuntimeTest, ProjectFileAndAsSupervisionThroughTheirSlots) {
  CCoInit apartment;
  auto runtime = StartRuntime();
  IQvProjectOrganization* organization = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvProjectOrganization, nullptr, CLSCTX_LOCAL_SERVER, IID_IQvProjectOrganization,
                             reinterpret_cast<void**>(&organization)),
            S_OK);
  IUnknown* project = nullptr;
  ASSERT_EQ(organization->FindRunTimeProject(&project), S_OK);
  IQvProjectStorage* storage = nullptr;
  ASSERT_EQ(project->QueryInterface(IID_IQvProjectStorage, reinterpret_cast<void**>(&storage)), S_OK);
  BSTR path = nullptr;
  ASSERT_EQ(storage->get_ProjectFilePath(&path), S_OK);
  EXPECT_EQ(std::u16string(path), u"/srv/projects/plant/plant.prj");
  SysFreeString(path);
  // A reserved method answers across the process boundary too, with the double's own E_NOTIMPL.
  EXPECT_EQ(organization->Reserved7(), E_NOTIMPL);

  IQvRedAgent* agent = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvRedAgent, nullptr, CLSCTX_LOCAL_SERVER, IID_IQvRedAgent,
                             reinterpret_cast<void**>(&agent)),
            S_OK);
  IQvRedConfiguration* configuration = nullptr;
  ASSERT_EQ(agent->get_Configuration(&configuration), S_OK);
  // Starts as false, so the true expected below has to come from the call. It also needs
  // FAKE_RUNTIME_CHECK_AS not to be "0" in the runtime's environment.
  VARIANT_BOOL check = VARIANT_FALSE;
  ASSERT_EQ(configuration->get_CheckASConnections(&check), S_OK);
  EXPECT_EQ(check, VARIANT_TRUE);
  // Everything is released while the runtime still runs, with objects let go before the ones they
  // were obtained from.
  for (IUnknown* held : std::initializer_list<IUnknown*>{configuration, agent, storage, project, organization}) {
    held->Release();
  }
  Quit(&runtime);
}

}  // namespace
}  // namespace zyl::redundancy
