// The program Corvale as a process: registered with "-RegServer", started by
// COM activation (or in the foreground with "-Service"), serving its one
// object; a second process of the program ends at once while the first one
// serves; a plain local server ends when its last reference goes, a service
// only when it is stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "central/client/tests/corvale_test_notify.h"
#include "corvale.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/access_rights.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/instance/instance.h"
#include "platform/kernel/mutex.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using zyl::test::ChildProcess;

constexpr HRESULT kNotConfigured = static_cast<HRESULT>(0x80008555u);

class CorvaleProcessTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
    ChildProcess reg = ChildProcess::StartProgram(CORVALE_PROGRAM, {"-RegServer"});
    ASSERT_EQ(reg.Wait(60s), 0);
  }
  void TearDown() override {
    CoUninitialize();
    InstanceTest::TearDown();
  }

  // The program's exit mutex: held while a process of it serves.
  static HANDLE OpenExitMutex(const char16_t* name) { return OpenMutexW(SYNCHRONIZE, FALSE, name); }
  static bool WaitForEnd(HANDLE exit_mutex) {
    const DWORD r = WaitForSingleObject(exit_mutex, 20000);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      ReleaseMutex(exit_mutex);
      return true;
    }
    return false;
  }
  // Where a serving process publishes its class object.
  static std::string ClassRegistrationPath() {
    return zyl::platform::RuntimeDir() + "/com/class-" +
           zyl::platform::FormatGuidA(CLSID_QvEPhysRPCClient);
  }
  // The object answers: protocol 7 has no provider configured.
  static HRESULT Probe(IQvEPhysRPCClientPAL* client) {
    BSTR name = SysAllocString(u"PLANT07");
    const HRESULT hr = client->IsClientLocal(7, name);
    SysFreeString(name);
    return hr;
  }
};

TEST_F(CorvaleProcessTest, ActivatedByComServesAndASecondProcessEndsAtOnce) {
  IQvEPhysRPCClientPAL* client = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&client)),
            S_OK);
  EXPECT_EQ(Probe(client), kNotConfigured);
  HANDLE exit_mutex = OpenExitMutex(u"Local\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
  ASSERT_NE(exit_mutex, nullptr) << "the serving process holds its exit mutex";
  EXPECT_EQ(WaitForSingleObject(exit_mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A second process of the program finds the mutex taken and ends.
  ChildProcess second = ChildProcess::StartProgram(CORVALE_PROGRAM, {});
  EXPECT_TRUE(second.Wait(20s).has_value());
  EXPECT_EQ(Probe(client), kNotConfigured) << "the first one still serves";

  // The same object for every activation.
  IQvEPhysRPCClient* plain = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IQvEPhysRPCClient, reinterpret_cast<void**>(&plain)),
            S_OK);
  IQvEPhysRPCClientPAL* again = nullptr;
  ASSERT_EQ(plain->QueryInterface(IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&again)),
            S_OK);
  EXPECT_EQ(Probe(again), kNotConfigured);
  again->Release();
  plain->Release();

  // A connect without a callback object fails at once and names no ids.
  BSTR name = SysAllocString(u"Service on PLANT07");
  USHORT server_id = 1, client_id = 2, connect_id = 3;
  EXPECT_EQ(client->Connect(3, name, nullptr, 0, &server_id, &client_id, &connect_id), E_FAIL);
  EXPECT_EQ(server_id, 0xFFFF);
  EXPECT_EQ(client_id, 0xFFFF);
  EXPECT_EQ(connect_id, 0xFFFF);
  SysFreeString(name);

  // The application must name its own process: another id is refused.
  auto* impostor = new corvale_test::TestNotify(u"127.0.0.1", 1);
  name = SysAllocString(u"Service on this computer");
  EXPECT_EQ(client->Connect(3, name, impostor, 0, &server_id, &client_id, &connect_id),
            E_ACCESSDENIED);
  EXPECT_EQ(connect_id, 0xFFFF);
  // Its own id passes that check (what follows depends on the providers).
  auto* own = new corvale_test::TestNotify(u"127.0.0.1", GetCurrentProcessId());
  const HRESULT own_hr = client->Connect(3, name, own, 0, &server_id, &client_id, &connect_id);
  EXPECT_NE(own_hr, E_ACCESSDENIED);
  if (SUCCEEDED(own_hr)) client->Disconnect(server_id, client_id, connect_id, 1, 0);
  SysFreeString(name);
  impostor->Release();
  own->Release();

  // The last reference ends the plain local server.
  client->Release();
  EXPECT_TRUE(WaitForEnd(exit_mutex));
  CloseHandle(exit_mutex);
}

TEST_F(CorvaleProcessTest, AsServiceItServesUntilStopped) {
  ChildProcess service = ChildProcess::StartProgram(CORVALE_PROGRAM, {"-Service"});
  ASSERT_TRUE(service.valid());
  HANDLE exit_mutex = nullptr;
  // The service takes its mutex before it registers its class object.
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] {
        exit_mutex = OpenExitMutex(u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
        return exit_mutex != nullptr;
      },
      20s));
  IQvEPhysRPCClientPAL* client = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&client)),
            S_OK);
  EXPECT_EQ(Probe(client), kNotConfigured);
  client->Release();
  EXPECT_EQ(WaitForSingleObject(exit_mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a service outlives its last client";
  service.Kill(15);
  EXPECT_EQ(service.Wait(30s), 0);
  EXPECT_TRUE(WaitForEnd(exit_mutex));
  CloseHandle(exit_mutex);
}

// A stop while applications hold the object and are connected ends the
// service cleanly: remote holders are cut off before the object goes.
TEST_F(CorvaleProcessTest, StopWithConnectedApplicationsEndsWithStatusZero) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ChildProcess service = ChildProcess::StartProgram(CORVALE_PROGRAM, {"-Service"});
    ASSERT_TRUE(service.valid());
    // Its class object is published: an activation now reaches the service
    // and starts no process of its own.
    ASSERT_TRUE(zyl::test::WaitUntil(
        [&] { return access(ClassRegistrationPath().c_str(), F_OK) == 0; }, 20s));
    HANDLE exit_mutex = OpenExitMutex(u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
    ASSERT_NE(exit_mutex, nullptr);
    IQvEPhysRPCClientPAL* client = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&client)),
              S_OK);
    auto* notify = new corvale_test::TestNotify(u"127.0.0.1", GetCurrentProcessId());
    BSTR name = SysAllocString(u"Service on this computer");
    USHORT server_id = 0, client_id = 0, connect_id = 0;
    client->Connect(3, name, notify, 0, &server_id, &client_id, &connect_id);
    SysFreeString(name);
    service.Kill(SIGTERM);
    EXPECT_EQ(service.Wait(30s), 0);
    EXPECT_TRUE(WaitForEnd(exit_mutex));
    CloseHandle(exit_mutex);
    EXPECT_NE(access(ClassRegistrationPath().c_str(), F_OK), 0) << "revoked at the stop";
    client->Release();
    notify->Release();
  }
  // No crash report in the instance's dump folder.
  const std::string dumps = root() + "/dump/Diagnosis";
  EXPECT_TRUE(!std::filesystem::exists(dumps) || std::filesystem::is_empty(dumps));
}

// A stop that comes while an application's connect still runs in the
// service (held while the service asks the application for its address):
// the service cuts the application off but keeps its object until that
// call has returned, and then ends normally.
TEST_F(CorvaleProcessTest, StopDuringAConnectEndsAfterTheConnectWithStatusZero) {
  ChildProcess service = ChildProcess::StartProgram(CORVALE_PROGRAM, {"-Service"});
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(zyl::test::WaitUntil(
      [&] { return access(ClassRegistrationPath().c_str(), F_OK) == 0; }, 20s));
  IQvEPhysRPCClientPAL* client = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QvEPhysRPCClient, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IQvEPhysRPCClientPAL, reinterpret_cast<void**>(&client)),
            S_OK);
  auto* notify = new corvale_test::TestNotify(u"127.0.0.1", GetCurrentProcessId());
  notify->HoldAddressAnswers();
  std::thread connect([client, notify] {
    BSTR name = SysAllocString(u"Service on this computer");
    USHORT server_id = 0, client_id = 0, connect_id = 0;
    client->Connect(3, name, notify, 0, &server_id, &client_id, &connect_id);
    SysFreeString(name);
  });
  const bool asked = notify->WaitFor(&corvale_test::TestNotify::address_asks_, 1, 20s);
  EXPECT_TRUE(asked);
  service.Kill(SIGTERM);
  if (asked) {
    // The class object is revoked, next the object is cut off: the process
    // goes on while the connect is held.
    EXPECT_TRUE(zyl::test::WaitUntil(
        [&] { return access(ClassRegistrationPath().c_str(), F_OK) != 0; }, 20s));
    EXPECT_FALSE(service.Wait(500ms).has_value()) << "ended under a running call";
  }
  notify->LetAddressAnswersGo();
  EXPECT_EQ(service.Wait(30s), 0);
  connect.join();
  client->Release();
  notify->Release();
  const std::string dumps = root() + "/dump/Diagnosis";
  EXPECT_TRUE(!std::filesystem::exists(dumps) || std::filesystem::is_empty(dumps));
}

// A process that cannot take the instance mutex did not start: the service
// ends without serving and says so in its status.
TEST_F(CorvaleProcessTest, ServiceThatCannotTakeItsMutexEndsWithAFailure) {
  HANDLE held = CreateMutexW(nullptr, TRUE, u"Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX");
  ASSERT_NE(held, nullptr);
  ChildProcess service = ChildProcess::StartProgram(CORVALE_PROGRAM, {"-Service"});
  const std::optional<int> status = service.Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  ReleaseMutex(held);
  CloseHandle(held);
}

}  // namespace
