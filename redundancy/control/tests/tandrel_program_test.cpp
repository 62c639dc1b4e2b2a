// The program Tandrel in a fresh instance: its command-line switches, and
// redundancy started by the first COM reference (through the service named
// by the class's AppID) and cleaned up one second after the last.
#include <gtest/gtest.h>
#include "redundancy/control/tests/tandrel_service_fixture.h"

namespace {

using namespace tandrel_test;
using zyl::test::ChildProcess;
using zyl::test::kDefaultWait;
using zyl::test::WaitUntil;
using namespace std::chrono_literals;

TEST_F(TandrelProgramTest, SwitchTableInAFreshInstance) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, kForeignAppIdKey, nullptr, REG_SZ, u"", 2), ERROR_SUCCESS);
  const std::string program = TANDREL_PROGRAM;

  // Registration as COM server only: the AppID runs as the interactive user.
  ASSERT_EQ(Run({"/regserver"}), 0);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, nullptr), "Tandrel");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"RunAs"), "Interactive User");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"AppID\\Tandrel.EXE", u"AppID"),
            "{47838A7F-41EA-11D0-B59B-0020AFBE27D7}");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kForeignAppIdKey, u"RunAs"), "Interactive User");
  struct ClassCase {
    const char16_t* clsid;
    const char16_t* prog_id;
  };
  const ClassCase classes[] = {
      {u"{47838A85-41EA-11D0-B59B-0020AFBE27D7}", u"TandrelContainer"},
      {u"{E8067194-1464-11D4-9ACD-000000000000}", u"Tandrel.RedundancyConnect.1"},
      {u"{47838A86-41EA-11D0-B59B-0020AFBE27D7}", u"TandrelParse"},
      {u"{46A89091-9C10-4ED0-9202-427B9845110E}", u"Tandrel.ASConnectionWatch.1"},
  };
  for (const ClassCase& c : classes) {
    std::u16string key = std::u16string(u"CLSID\\") + c.clsid;
    SCOPED_TRACE(zyl::platform::Utf16ToUtf8Lossy(key));
    // Served by the service only: no entry that would start a second process.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key + u"\\LocalServer32"));
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key, u"AppID"), "{47838A7F-41EA-11D0-B59B-0020AFBE27D7}");
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", nullptr),
              "{47838A7E-41EA-11D0-B59B-0020AFBE27D7}");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, key + u"\\Programmable"));
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::u16string(c.prog_id) + u"\\CLSID", nullptr),
              zyl::platform::Utf16ToUtf8Lossy(c.clsid));
  }
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, u"Tandrel.RedundancyConnect\\CurVer", nullptr),
            "Tandrel.RedundancyConnect.1");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kServiceKey));

  // Registration as service: the AppID names the service, which exists.
  ASSERT_EQ(Run({"-SERVICE"}), 0);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), "Tandrel");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"ServiceParameters"), "-Service");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"RunAs"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kServiceKey, u"ImagePath"), "\"" + program + "\"");
  DWORD start = 0, size = sizeof start;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, u"Start", RRF_RT_REG_DWORD, nullptr,
                         &start, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_AUTO_START));
  WCHAR depends[64] = {};
  size = sizeof depends;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey, u"DependOnService", RRF_RT_REG_MULTI_SZ,
                         nullptr, depends, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(depends), u"RPCSS");

  // A token without "-" or "/" is no switch: a start outside the service
  // manager, which ends and changes nothing.
  EXPECT_EQ(Run({"UnregServer"}), 0);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), "Tandrel");

  // The upgrade switches write or delete "UpgradeOK" and go on like a start.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Run({"-UpgradeOff"}), 0);
  BYTE upgrade[4] = {};
  DWORD type = 0;
  size = sizeof upgrade;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, u"UpgradeOK", RRF_RT_ANY, &type, upgrade,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(upgrade[0], 1);
  EXPECT_EQ(Run({"/upgradeON"}), 0);
  size = sizeof upgrade;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, u"UpgradeOK", RRF_RT_ANY, &type, upgrade,
                         &size),
            ERROR_FILE_NOT_FOUND);

  // Removal.
  ASSERT_EQ(Run({"-UnregServer"}), 0);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"LocalService"), "<missing>");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, kAppIdKey, u"ServiceParameters"), "<missing>");
  for (const ClassCase& c : classes)
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::u16string(u"CLSID\\") + c.clsid));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kServiceKey));
}

// Runs the program as the service "Tandrel" in the foreground (the marks
// the service table's starter gives), optionally under another account.
TEST_F(TandrelProgramTest, AStartUnderAnotherAccountEndsSilentlyWithZero) {
  ASSERT_EQ(Run({"-Service"}), 0);
  // As the local system account the same start serves until it is stopped.
  ChildProcess system = StartAsService(false);
  ASSERT_TRUE(WaitUntil([] { return ServiceState() == SERVICE_RUNNING; }, kDefaultWait));
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, u"Tandrel", SERVICE_STOP);
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  auto code = system.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  ChildProcess other = StartAsService(true);
  code = other.Wait(kDefaultWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  std::ifstream events(root() + "/log/eventlog.txt");
  std::stringstream text;
  text << events.rdbuf();
  const std::string log = text.str();
  size_t started = 0;
  for (size_t at = log.find("Service started"); at != std::string::npos;
       at = log.find("Service started", at + 1))
    ++started;
  EXPECT_EQ(started, 1u) << "only the system account's start served";
}

// ---- redundancy started by COM clients ----


// The first reference starts redundancy with the pair of this computer
// that the distribution configuration names: one case after the other,
// each ending with the program's clean-up and stop.
struct StartCase {
  const char* name;
  std::vector<std::u16string> hosts;
  DWORD answer;  // what the double answers (UsesConfigDouble)
  bool apipa;
  std::string read;  // the ReadDCF line, or the failure
  std::string start;
  ULONG state;  // 0: still counting down
  HRESULT current;  // GetCurrentStates: only a server of a pair has a partner
};

class TandrelFirstReferenceTest : public TandrelServiceTest {
 protected:
  void RunCases(const std::vector<StartCase>& cases);
};

// The double of the distribution configuration answers the faulty form
// ("Answer" 2: a value that is no table) that no folder can give: the
// service answers the pairs only as a two-column table, or nothing, which
// DistribConfig turns into an empty table.
class TandrelConfigDoubleTest : public TandrelFirstReferenceTest {
 protected:
  bool UsesConfigDouble() const override { return true; }
};

void TandrelFirstReferenceTest::RunCases(const std::vector<StartCase>& cases) {
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetHosts(c.hosts);
    if (UsesConfigDouble()) SetDword(HKEY_LOCAL_MACHINE, kDoubleKey, u"Answer", c.answer);
    std::unique_ptr<vigrem::CShmAdapterMap> map;
    if (c.apipa) {
      SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery", u"LocalMAC",
                u"00:1B:21:AA:BB:CC");
      map = std::make_unique<vigrem::CShmAdapterMap>();
      vigrem::CAdapter adapter(0, u"00:1B:21:AA:BB:CC");
      std::u16string address = u"169.254.7.9";
      std::copy(address.begin(), address.end(), adapter.m_wszIP);
      adapter.m_bDhcp = 1;
      adapter.m_bApipa = 1;
      ASSERT_EQ(map->Lock(), S_OK);
      ASSERT_NE(map->insertByPtr(u"00:1B:21:AA:BB:CC", &adapter), nullptr);
      map->Unlock();
    }
    HRESULT hr = E_FAIL;
    zyl::com::ComPtr<ITandrelHelper> helper = Connect(&hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(RunningEventSet());
    EXPECT_TRUE(LogHas(c.read)) << Log();
    EXPECT_TRUE(LogHas(c.start)) << Log();
    if (c.apipa) {
      EXPECT_TRUE(LogHas("Inavlid IP Address (169.254.7.9) (APIPA) on Terminal Bus"));
    }
    ULONG mine = 7, partner = 7;
    EXPECT_EQ(helper->GetCurrentStates(&mine, &partner), c.current);
    if (c.current != S_OK) {
      EXPECT_EQ(mine + partner, 0u);
    }
    if (c.state != 0) {
      zyl::com::ComPtr<IRedundancyConnect> connect;
      ASSERT_EQ(helper->QueryInterface(IID_IRedundancyConnect, connect.out_void()), S_OK);
      EXPECT_TRUE(WaitUntil(
          [&] {
            ULONG state = 0;
            return connect->GetExtendedState(&state) == S_OK && state == c.state;
          },
          kDefaultWait));
    }
    helper.reset();
    // The last release cleans up a second later.
    EXPECT_TRUE(WaitUntil([] { return !RunningEventSet(); }, kDefaultWait));
    EXPECT_TRUE(LogHas("RC_Mod::CleanUpRedundancy - done"));
    StopService();
    // The distribution service reads the next case's folder afresh.
    if (!UsesConfigDouble()) {
      EXPECT_TRUE(WaitUntil([] { return !DistributionServiceRuns(); }, 30s));
    }
    map.reset();
    zyl::test::RemoveTree(root() + "/ubx/Diagnosis");
  }
}

TEST_F(TandrelFirstReferenceTest, TheFirstReferenceStartsRedundancyWithThePairOfThisComputer) {
  // clang-format off
  RunCases({
      {"first host", {u"HOSTA", u"HOSTB"}, 0, false,
       "m_eRCE_DefaultState=2, m_szPartnerName=\"HOSTB\"", "Default states: RCE:2", 0, S_OK},
      {"second host", {u"HOSTX", u"HOSTY", u"HOSTB", u"hosta"}, 0, false,
       "m_eRCE_DefaultState=3, m_szPartnerName=\"HOSTB\"", "Default states: RCE:3", 0, S_OK},
      {"no pair", {u"HOSTX", u"HOSTY"}, 0, false, "m_eRCE_DefaultState=1, m_szPartnerName=\"\"",
       "Default states: RCE:1 RCEI:RCEI_STANDALONE (1)", 1, E_ABORT},
      {"automatic private address", {u"HOSTA", u"HOSTB"}, 0, true,
       "m_eRCE_DefaultState=2, m_szPartnerName=\"HOSTB\"", "Default RCE state changed: 2 -> 4", 4, E_ABORT},
  });
  // clang-format on
}

// The folder that the product configuration file names is gone: the
// configuration's failure reaches the program, which runs without a pair.
TEST_F(TandrelFirstReferenceTest, AFolderThatCannotBeReadStartsNoPair) {
  zyl::test::RemoveTree(root() + "/projects/PRJ");
  HRESULT hr = E_FAIL;
  zyl::com::ComPtr<ITandrelHelper> helper = Connect(&hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(LogHas("RC_Mod::ReadDCF - GetRedundantHosts FAILED, hr = 80070002")) << Log();
  EXPECT_TRUE(LogHas("RC_Mod::InitializeRedundancy - !!! FATAL : ReadDCF failed hr = 80070002 !!!")) << Log();
  ULONG mine = 7, partner = 7;
  EXPECT_EQ(helper->GetCurrentStates(&mine, &partner), E_ABORT);
  EXPECT_EQ(mine + partner, 0u);
}

TEST_F(TandrelConfigDoubleTest, AnAnswerThatIsNoTableStartsNoPair) {
  RunCases({{"no table", {u"HOSTA", u"HOSTB"}, 2, false, "RC_Mod::ReadDCF - DCF entry invalid",
             "Default states: RCE:1", 4, E_ABORT}});
}

TEST_F(TandrelServiceTest, ANewReferenceWithinASecondKeepsRedundancyRunning) {
  SetHosts({u"HOSTX", u"HOSTY"});
  zyl::com::ComPtr<ITandrelHelper> first = Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(LogHas("RC_Mod::InitializeRedundancy - done"));
  first.reset();
  zyl::com::ComPtr<ITandrelHelper> second = Connect();
  ASSERT_TRUE(second);
  auto released = std::chrono::steady_clock::now();
  // Longer than the one second of the delay: nothing was cleaned up.
  EXPECT_FALSE(WaitUntil([] { return !RunningEventSet(); }, 2500ms));
  EXPECT_EQ(LogCount("RC_Mod::CleanUpRedundancy..."), 0u) << Log();
  EXPECT_EQ(LogCount("RC_Mod::InitializeRedundancy..."), 1u);
  second.reset();
  released = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([] { return !RunningEventSet(); }, kDefaultWait));
  EXPECT_GE(std::chrono::steady_clock::now() - released, 900ms);
}

TEST_F(TandrelServiceTest, TwoClientsAtOnceStartRedundancyOnce) {
  SetHosts({u"HOSTX", u"HOSTY"});
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        HRESULT hr = E_FAIL;
        zyl::com::ComPtr<ITandrelHelper> helper = Connect(&hr);
        if (hr == S_OK && RunningEventSet()) ++connected;
        ULONG mine = 0, partner = 0;
        EXPECT_EQ(helper ? helper->GetCurrentStates(&mine, &partner) : E_FAIL, E_ABORT)
            << "standalone";
      }
      CoUninitialize();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(connected.load(), 2);
  ASSERT_TRUE(WaitUntil([] { return !RunningEventSet(); }, kDefaultWait));
  EXPECT_TRUE(LogHas("RC_Mod::CleanUpRedundancy - done"));
  EXPECT_EQ(LogCount("RC_Mod::InitializeRedundancy..."), 1u) << Log();
  std::ifstream events(root() + "/log/eventlog.txt");
  std::stringstream text;
  text << events.rdbuf();
  size_t started = 0;
  for (size_t at = text.str().find("Service started"); at != std::string::npos;
       at = text.str().find("Service started", at + 1))
    ++started;
  EXPECT_EQ(started, 1u);
}

}  // namespace
