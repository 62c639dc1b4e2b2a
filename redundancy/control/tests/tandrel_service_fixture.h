// The program Tandrel as a service of a fresh instance, for the tests that
// talk to it from other processes: registry helpers, the program's run
// with switches, and a fixture that registers the service with this
// build's distribution configuration and service (the redundant pairs
// written to a project folder that the product configuration file names),
// or with a double of the configuration for tests that need answers no
// folder can give, and stops it at the end.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/vigrem/adapter_record.h"
#include "platform/apartment/activation.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf.h"
#include "platform/files/path_info.h"
#include "platform/files/profile.h"
#include "platform/comkit/com_ptr.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/remoting/remoting.h"
#include "platform/service/service_control.h"
#include "redundancy/control/tests/distribution_folder.h"
#include "redundancy/control/tests/tandrel_service_stop.h"
#include "tandrel.h"
#include "tests/support/child_process.h"
#include "tests/support/ferrox_registration.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace tandrel_test {

using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;
using namespace std::chrono_literals;

constexpr char16_t kAppIdKey[] = u"AppID\\{47838A7F-41EA-11D0-B59B-0020AFBE27D7}";
constexpr char16_t kForeignAppIdKey[] = u"AppID\\{678E39CE-BF82-4158-BCE7-E5B8EB240DAC}";
constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tandrel";
constexpr char16_t kSettingsKey[] = u"Software\\HALVORN\\Redundancy\\Tandrel\\Settings";
constexpr char16_t kDoubleKey[] = u"Software\\ZylTest\\DistribConfigDouble";

inline std::u16string U16(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }

// The REG_SZ value, or "<missing>".
inline std::string ReadString(HKEY root, const std::u16string& key, const char16_t* name) {
  WCHAR buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return "<missing>";
  return zyl::platform::Utf16ToUtf8Lossy(buffer);
}

inline bool KeyExists(HKEY root, const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

inline void SetString(HKEY root, const std::u16string& key, const char16_t* name, const std::u16string& value) {
  ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
}

inline void SetDword(HKEY root, const std::u16string& key, const char16_t* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

inline void SetHosts(const std::vector<std::u16string>& hosts) {
  std::u16string multi;
  for (const auto& h : hosts) multi += h + u'\0';
  multi += u'\0';
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDoubleKey, u"Hosts", REG_MULTI_SZ, multi.data(),
                            static_cast<DWORD>(multi.size() * sizeof(char16_t))),
            ERROR_SUCCESS);
}

inline bool RunningEventSet() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Tandrel:Running");
  if (event == nullptr) return false;
  bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return set;
}

class TandrelProgramTest : public zyl::test::InstanceTest {
 protected:
  int Run(const std::vector<std::string>& args) {
    ChildProcess child = ChildProcess::StartProgram(TANDREL_PROGRAM, args);
    ChildProcess::Run run = child.Finish(nullptr, 60s);
    return run.code;
  }
};


inline ChildProcess StartAsService(bool other_account) {
  std::string command = "export ZYL_SERVICE_NAME=Tandrel ZYL_SERVICE_PID=$$; exec ";
  if (other_account) command += "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
  command += std::string("'") + TANDREL_PROGRAM + "'";
  return ChildProcess::StartProgram("/bin/sh", {"-c", command});
}

inline DWORD ServiceState() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, u"Tandrel", SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  if (service == nullptr || !QueryServiceStatus(service, &status)) status.dwCurrentState = 0;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return status.dwCurrentState;
}


inline bool DistributionServiceRuns() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\Vessany_running");
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

class TandrelServiceTest : public TandrelProgramTest {
 protected:
  // True in fixtures whose tests feed the program an answer that no folder
  // of the distribution service can give (a value that is no table).
  virtual bool UsesConfigDouble() const { return false; }

  void SetUp() override {
    TandrelProgramTest::SetUp();
    SetString(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
              u"ComputerName", u"HOSTA");
    SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Halvorn\\Shared Tools\\Ostlin Ubx", u"Path",
              U16(root() + "/ubx"));
    ASSERT_EQ(::mkdir((root() + "/ubx").c_str(), 0755), 0);
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"CommPort", 0);
    SetDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"NotifyDelay", 0);
    ASSERT_EQ(Run({"-Service"}), 0);
    if (UsesConfigDouble()) {
      ASSERT_EQ(zyl::platform::RegisterServerLibrary(U16(DISTRIB_CONFIG_DOUBLE).c_str(), false), S_OK);
    } else {
      ASSERT_NO_FATAL_FAILURE(RegisterDistribution());
    }
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    zyl::platform::EnableRemoting();
  }

  // The redundant pairs the program reads: first host, second host, ...
  void SetHosts(const std::vector<std::u16string>& hosts) {
    if (UsesConfigDouble()) {
      tandrel_test::SetHosts(hosts);
      return;
    }
    ASSERT_TRUE(WriteRedundantPairs(root(), hosts));
  }

 private:
  // This build's DistribConfig and distribution service; the product
  // configuration file names the project folder.
  void RegisterDistribution() {
    ASSERT_EQ(RegisterDistributionFolder(root(), VESSANY_PROGRAM), "");
    SetHosts({});
  }

 protected:
  void TearDown() override {
    connect_.reset();
    StopService();
    CoUninitialize();
    // The distribution service ends with its last client, the program.
    EXPECT_TRUE(WaitUntil([] { return !DistributionServiceRuns(); }, 30s));
    TandrelProgramTest::TearDown();
  }

  // Starts redundancy through an application connection (standalone
  // unless `hosts` name this computer) and waits for the state.
  void Start(const std::vector<std::u16string>& hosts, ULONG expected_state) {
    SetHosts(hosts);
    ASSERT_EQ(CoCreateInstance(CLSID_RedundancyConnect, nullptr, CLSCTX_LOCAL_SERVER, IID_IRedundancyConnect,
                               connect_.out_void()),
              S_OK);
    ASSERT_TRUE(WaitUntil([&] { return ExtendedState() == expected_state; }, 60s))
        << "state " << ExtendedState() << "\n"
        << Log();
  }
  ULONG ExtendedState() {
    ULONG state = 0;
    return connect_ && connect_->GetExtendedState(&state) == S_OK ? state : 0xFFFF;
  }

  void StopService() { EXPECT_TRUE(zyl::redundancy::test::StopTandrelService()); }

  // Every log file of the program, in name order.
  std::string Log() {
    std::string all;
    for (const std::string& name : zyl::test::DirectoryNames(root() + "/ubx/Diagnosis")) {
      std::ifstream in(root() + "/ubx/Diagnosis/" + name);
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  bool LogHas(const std::string& text, std::chrono::milliseconds wait = kDefaultWait) {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, wait);
  }
  size_t LogCount(const std::string& text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  zyl::com::ComPtr<ITandrelHelper> Connect(HRESULT* result = nullptr) {
    zyl::com::ComPtr<ITandrelHelper> helper;
    HRESULT hr = CoCreateInstance(CLSID_RedundancyConnect, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_ITandrelHelper, helper.out_void());
    if (result != nullptr) *result = hr;
    return helper;
  }

  // The connection of Start.
  zyl::com::ComPtr<IRedundancyConnect> connect_;
};

}  // namespace tandrel_test
