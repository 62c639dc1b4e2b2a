// The program Vessany in a fresh instance: as a plain program and as a
// service (the running event, single instance, the setup flag, crash
// reports), and two client processes that share the data object of a
// folder through the service; a client that comes through the broker as a
// client of another computer reads and changes nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distribution/broker/zyl_get_service.h"
#include "distribution/service/tests/dcf_fixture.h"
#include "distribution/service/tests/test_text.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"
#include "tests/support/sanitizer_reports.h"
#include "tests/support/wait.h"
#include "zyldistservice.h"

namespace {

using namespace std::chrono_literals;
using vessany_test::Hex;
using vessany_test::Narrow;
using vessany_test::Wide;
using zyl::test::ChildProcess;

constexpr const char16_t* kSettingsKey = u"Software\\Halvorn\\ZYL\\Services\\DistService";


bool ServiceRuns() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

void SetDword(const char16_t* key, const char16_t* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

class VessanyProgramTest : public DcfTest {
 protected:
  void SetUp() override {
    DcfTest::SetUp();
    ASSERT_EQ(mkdir((root() + "/projects").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root() + "/projects/PRJ").c_str(), 0755), 0);
    Write("projects/PRJ/prj.dcf", "[ServerHosts]\r\nServer1=SRV1 PCA\r\n[First-Level-Provider]\r\nALARM= \r\n");
    std::u16string roots = File("projects") + u'\0' + u'\0';
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kSettingsKey, u"ProjectRoots", REG_MULTI_SZ, roots.data(),
                              static_cast<DWORD>(roots.size() * sizeof(char16_t))),
              ERROR_SUCCESS);
    ASSERT_EQ(zyl::test::RegisterFerroxLibrary(), S_OK);
    ASSERT_EQ(Run({"-RegServer"}), 0);
  }
  void TearDown() override {
    for (ChildProcess& client : clients_) {
      if (!client.valid()) continue;
      client.WriteLine("exit");
      EXPECT_EQ(client.Wait(20s).value_or(-1), 0);
    }
    if (service_.valid()) {
      service_.Kill(15);
      EXPECT_TRUE(service_.Wait(20s).has_value());
    }
    // A server started by activation ends once its last client has gone.
    EXPECT_TRUE(zyl::test::WaitUntil([] { return !ServiceRuns(); }, 30s));
    Run({"-UnregServer"});
    DcfTest::TearDown();
  }
  static int Run(const std::vector<std::string>& args) {
    ChildProcess child = ChildProcess::StartProgram(VESSANY_PROGRAM, args);
    return child.Finish(nullptr, 60s).code;
  }
  void StartClient(int n) {
    clients_[n] = ChildProcess::Start("dist_client");
    ASSERT_EQ(clients_[n].ReadLine(20s).value_or("<none>"), "ready");
  }
  std::string Ask(int n, const std::string& command) {
    EXPECT_TRUE(clients_[n].WriteLine(command));
    return clients_[n].ReadLine(60s).value_or("<no answer>");
  }
  ChildProcess service_;
  ChildProcess clients_[3];
};

std::string ReadString(HKEY root, const std::u16string& key, const char16_t* name) {
  WCHAR value[512] = {};
  DWORD bytes = sizeof value;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
    return "<missing>";
  return Narrow(value);
}

TEST_F(VessanyProgramTest, RegistrationWritesTheClassAndTheDescriptionOfItsPublication) {
  const std::u16string clsid = u"CLSID\\{590BF8BA-4836-4AFF-B9D8-429D20F7EC4B}";
  const std::u16string group =
      u"SOFTWARE\\Wow6432Node\\HALVORN\\Shared Components\\ZYL\\ProxyStub\\Vessany.ZylDistService.1";
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Vessany.ZylDistService.1\\CLSID", nullptr),
            "{590BF8BA-4836-4AFF-B9D8-429D20F7EC4B}");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Vessany.ZylDistService\\CurVer", nullptr), "Vessany.ZylDistService.1");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\LocalServer32", nullptr), VESSANY_PROGRAM);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid, u"AppID"), "{7F3E84A6-E2EC-4D4C-8F7D-779F98EA4E74}");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"AppID\\Vessany.EXE", u"AppID"), "{7F3E84A6-E2EC-4D4C-8F7D-779F98EA4E74}");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, group + u"\\Typelib ZylISvcPublisherX\\Server", u"IID"),
            "{A8BAE153-6A76-44E0-ACB5-55F8B0001F2A}");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, group + u"\\Typelib ZylDistServiceLib\\SupportedIIDs", u"IZylDistData"),
            "{6EB52B7A-4186-455D-BBEA-B5EF34E64E98}");
  EXPECT_EQ(Run({"-UnregServer"}), 0);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, clsid + u"\\LocalServer32", nullptr), "<missing>");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, group + u"\\Typelib ZylDistServiceLib", u"Path"), "<missing>");
}

TEST_F(VessanyProgramTest, PlainProgramRunsOnceAndSaysSo) {
  EXPECT_FALSE(ServiceRuns());
  service_ = ChildProcess::StartProgram(VESSANY_PROGRAM, {});
  ASSERT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s));
  // A second plain start ends at once; the first keeps running.
  EXPECT_EQ(Run({}), 1);
  EXPECT_TRUE(ServiceRuns());
  // A plain program that no client used runs until it is ended.
  service_.Kill(15);
  EXPECT_TRUE(service_.Wait(20s).has_value());
  EXPECT_TRUE(zyl::test::WaitUntil([] { return !ServiceRuns(); }, 10s));
  // Crash reports are armed by default.
  EXPECT_TRUE(zyl::test::DirectoryNames(root() + "/dump").count("Diagnosis"));
}

TEST_F(VessanyProgramTest, TheSetupFlagStopsTheStartOnlyWhenOne) {
  const struct {
    DWORD value;
    bool runs;
  } cases[] = {{1, false}, {2, true}};
  for (const auto& c : cases) {
    SetDword(u"SOFTWARE\\Halvorn\\Shared Tools", u"SetupRunning", c.value);
    ChildProcess program = ChildProcess::StartProgram(VESSANY_PROGRAM, {"-Service"});
    if (c.runs) {
      EXPECT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s)) << c.value;
      program.Kill(15);
    }
    EXPECT_EQ(program.Wait(20s).value_or(-1), 0) << c.value;
    EXPECT_FALSE(ServiceRuns()) << c.value;
  }
}

TEST_F(VessanyProgramTest, WithoutCrashReportsNoDumpFolderIsMade) {
  SetDword(kSettingsKey, u"GEDEnable", 0);
  SetDword(kSettingsKey, u"DebugBreak", 0);
  service_ = ChildProcess::StartProgram(VESSANY_PROGRAM, {"-Service"});
  ASSERT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s));
  EXPECT_FALSE(zyl::test::DirectoryNames(root() + "/dump").count("Diagnosis"));
  // As a service it holds no single-instance mutex: the stop ends it.
  service_.Kill(15);
  EXPECT_EQ(service_.Wait(20s).value_or(-1), 0);
}

TEST_F(VessanyProgramTest, TwoClientsShareAFolderUntilBothHaveGone) {
  const std::string folder = Narrow(File("projects/PRJ"));
  StartClient(0);
  StartClient(1);
  EXPECT_EQ(Ask(0, "get " + folder), "got 00000000");
  EXPECT_EQ(Ask(1, "get " + folder + "/prj.dcf"), "got 00000000");
  // The server serves its class before it publishes it and sets its
  // running event: a client may be answered first.
  EXPECT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s));
  // A change by one client is seen by the other: one data object.
  EXPECT_EQ(Ask(0, "add NEWSRV PCN"), "added 00000000");
  EXPECT_EQ(Ask(1, "lookup NEWSRV"), "host PCN");
  EXPECT_NE(Read("projects/PRJ/prj.dcf").find("=NEWSRV PCN"), std::string::npos);
  EXPECT_EQ(Ask(1, "system"), "system 80004001");
  EXPECT_EQ(Ask(0, "get " + Narrow(File("outside"))), "got 80070002 data");
  // Changed on disk while cached: read again only after both have gone.
  Write("projects/PRJ/prj.dcf", "[ServerHosts]\r\nServer1=SRV1 PCDISK\r\n");
  EXPECT_EQ(Ask(0, "release"), "released");
  EXPECT_EQ(Ask(1, "lookup SRV1"), "host PCA");
  EXPECT_EQ(Ask(1, "release"), "released");
  // The local server ends with its last client; activation starts it again.
  EXPECT_TRUE(zyl::test::WaitUntil([] { return !ServiceRuns(); }, 30s));
  StartClient(2);
  EXPECT_EQ(Ask(2, "get " + folder), "got 00000000");
  EXPECT_EQ(Ask(2, "lookup SRV1"), "host PCDISK");
  // Through the broker as a client of another computer, while the local
  // client keeps the server: it reads, and changes nothing.
  ASSERT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s));
  EXPECT_EQ(Ask(0, "remote " + folder), "remote 00000000");
  EXPECT_EQ(Ask(0, "lookup SRV1"), "host PCDISK");
  EXPECT_EQ(Ask(0, "add OTHER PCO"), "added 80070005");
  EXPECT_EQ(Ask(0, "register"), "registered 80070005 0");
  EXPECT_EQ(Ask(2, "lookup OTHER"), "lookup 80070057");
  EXPECT_EQ(Ask(0, "release"), "released");
  EXPECT_EQ(Ask(2, "release"), "released");
}

}  // namespace

namespace {

// With the agent of this computer: a provider that a process registers is
// published and resolvable in the folder it uses; one without a ProgId is
// no provider; only its registering client takes it out.
TEST_F(VessanyProgramTest, ProvidersRegisteredByAProcess) {
  ASSERT_EQ(ChildProcess::StartProgram(OSTRIG_PROGRAM, {"-RegServer"}).Wait(60s).value_or(-1), 0);
  const std::string folder = Narrow(File("projects/PRJ"));
  StartClient(0);
  StartClient(1);
  EXPECT_EQ(Ask(0, "get " + folder), "got 00000000");
  EXPECT_EQ(Ask(1, "get " + folder), "got 00000000");
  EXPECT_EQ(Ask(0, "register-bare"), "registered 00000000 0");
  const std::string registered = Ask(0, "register");
  ASSERT_EQ(registered.rfind("registered 00000000 ", 0), 0u) << registered;
  const std::string id = registered.substr(20);
  EXPECT_NE(id, "0");
  EXPECT_EQ(Ask(1, "lookup <?XML><Cfg><ProgId>P.1</ProgId></Cfg>"), "host H");
  EXPECT_EQ(Ask(1, "unregister " + id), "unregistered 80070005");
  EXPECT_EQ(Ask(1, "lookup <?XML><Cfg><ProgId>P.1</ProgId></Cfg>"), "host H");
  EXPECT_EQ(Ask(0, "unregister " + id), "unregistered 00000000");
  EXPECT_EQ(Ask(1, "lookup <?XML><Cfg><ProgId>P.1</ProgId></Cfg>"), "lookup 80070057");
  EXPECT_EQ(Ask(0, "unregister 0"), "unregistered 00000000");
  EXPECT_EQ(Ask(0, "release"), "released");
  EXPECT_EQ(Ask(1, "release"), "released");
}

// With "RemoteEdit" set, a client of another computer changes the folder
// like a local one.
TEST_F(VessanyProgramTest, RemoteEditingWhenTheSettingAllowsIt) {
  SetDword(kSettingsKey, u"RemoteEdit", 1);
  const std::string folder = Narrow(File("projects/PRJ"));
  StartClient(0);
  StartClient(1);
  EXPECT_EQ(Ask(0, "get " + folder), "got 00000000");
  ASSERT_TRUE(zyl::test::WaitUntil(ServiceRuns, 30s));
  EXPECT_EQ(Ask(1, "remote " + folder), "remote 00000000");
  EXPECT_EQ(Ask(1, "add FARSRV PCF"), "added 00000000");
  EXPECT_EQ(Ask(0, "lookup FARSRV"), "host PCF");
  EXPECT_NE(Read("projects/PRJ/prj.dcf").find("=FARSRV PCF"), std::string::npos);
  EXPECT_EQ(Ask(1, "release"), "released");
  EXPECT_EQ(Ask(0, "release"), "released");
}

}  // namespace

namespace {

// Clients that come while the last one's release ends the server: a call
// either succeeds or is refused because the server is ending (by the
// service, or by the remoting once the server has gone); the server never
// frees its folders under a call. The server's sanitizer reports (in the
// sanitized build) go to files of the instance, which must stay absent.
TEST_F(VessanyProgramTest, ClientsArrivingWhileTheServerEndsFindNothingFreed) {
  const std::string reports_directory = root() + "/server-sanitizer";
  const zyl::test::SanitizerReports reports(reports_directory);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  const std::u16string folder = File("projects/PRJ");
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::mutex lock;
  std::map<std::string, int> outcomes;  // "step hr" -> count
  std::condition_variable done;
  int finished = 0;  // guarded by lock
  std::atomic<int> succeeded{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      auto note = [&](const char* step, HRESULT hr) {
        // Refused by the ending service, or by the remoting (the server
        // went away, or is gone): 0x800706BA RPC_S_SERVER_UNAVAILABLE.
        const bool ending = hr == CO_E_SERVER_STOPPING || hr == RPC_E_DISCONNECTED ||
                            hr == static_cast<HRESULT>(0x800706BAu);
        EXPECT_TRUE(SUCCEEDED(hr) || ending) << step << " " << Hex(hr);
        std::lock_guard<std::mutex> hold(lock);
        ++outcomes[std::string(step) + " " + Hex(hr)];
      };
      for (int i = 0; i < 20 && std::chrono::steady_clock::now() < until; ++i) {
        IZylDistService* service = nullptr;
        HRESULT hr = ZylGetService(nullptr, u"Vessany.ZylDistService.1", nullptr, nullptr, IID_IZylDistService,
                                   reinterpret_cast<void**>(&service), nullptr, nullptr);
        if (FAILED(hr)) {
          note("bind", hr);
          continue;
        }
        BSTR path = SysAllocString(folder.c_str());
        IZylDistData* data = nullptr;
        hr = service->GetDistData(path, &data);
        note("GetDistData", hr);
        if (SUCCEEDED(hr)) {
          ++succeeded;
          data->Release();
        }
        SysFreeString(path);
        service->Release();
      }
      CoUninitialize();
      std::lock_guard<std::mutex> hold(lock);
      ++finished;
      done.notify_all();
    });
  }
  // A server that stops on a sanitizer report may keep its clients' calls
  // waiting: after the bound, the reporting servers are ended, which
  // answers those calls.
  {
    std::unique_lock<std::mutex> hold(lock);
    if (!done.wait_until(hold, until + 30s, [&] { return finished == 4; })) {
      ADD_FAILURE() << "clients still waiting on the server";
      // A report's file is named "<sanitizer>.<pid>".
      for (const std::string& name : zyl::test::DirectoryNames(reports_directory))
        kill(std::stoi(name.substr(name.find('.') + 1)), SIGKILL);
    }
  }
  for (std::thread& t : clients) t.join();
  CoUninitialize();
  for (const auto& [outcome, count] : outcomes) std::printf("%s: %d\n", outcome.c_str(), count);
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_TRUE(zyl::test::WaitUntil([] { return !ServiceRuns(); }, 30s));
  EXPECT_FALSE(reports.Any()) << reports.Text();
}

}  // namespace
