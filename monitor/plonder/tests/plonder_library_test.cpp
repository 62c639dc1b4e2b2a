// The ping library as its users load it: by name, bound by name. Each
// export's answers (bad arguments, dotted addresses, this computer, unknown
// names, what needs the monitor service), and pings of live and dead test
// hosts with the table of host states, inside a test network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/net/icmp_echo.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "monitor/plonder/tests/shm_table_writer.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kLoopback = 0x0100007F;
constexpr const WCHAR* kEchoKey = u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";

using NameFn = HRESULT (*)(const WCHAR*);
using ResolveFn = HRESULT (*)(const WCHAR*, DWORD*);
using ResolveIPFn = HRESULT (*)(DWORD, BSTR*);
using AddressFn = HRESULT (*)(DWORD);
using GetHostFn = HRESULT (*)(BSTR*, DWORD*);

void SetNumber(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

HMODULE Library() {
  static HMODULE module = LoadLibraryW(u"Plonder_x64.dll");
  return module;
}

template <typename Fn>
Fn Bound(const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(Library(), name));
}

std::u16string Take(BSTR text) {
  std::u16string s(text, SysStringLen(text));
  SysFreeString(text);
  return s;
}

class PlonderLibraryTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
            u"STATION7");
    ASSERT_NE(Library(), nullptr) << "libPlonder.so could not be loaded";
  }
};

TEST_F(PlonderLibraryTest, EveryExportIsBoundByName) {
  for (const char* name : {"PingByName",
                           "PingByIP",
                           "ResolveName",
                           "PingByNameEx",
                           "PingByIPEx",
                           "PingGateway",
                           "PingGatewayEx",
                           "RegisterWMIEvent",
                           "UnregisterWMIEvent",
                           "GetHost",
                           "GetAdapterConnectStatus",
                           "RegisterAdapterCallback",
                           "UnregisterAdapterCallback",
                           "IsZylAdapter",
                           "ResolveIP",
                           "RegisterApplication",
                           "SetApplicationStatus",
                           "UnregisterApplication",
                           "RegisterHostCallback",
                           "UnregisterHostCallback",
                           "RegisterApplicationCallback",
                           "UnregisterApplicationCallback",
                           "GetApplicationStatus",
                           "GetAdapterOldStatus",
                           "PingDirect",
                           "Cache_PingByName",
                           "Cache_PingByIP",
                           "PingByNameSecure",
                           "ResolveNameSecure",
                           "PingByNameExSecure",
                           "ResolveIPSecure",
                           "Cache_PingByNameSecure",
                           "SetRCSettings",
                           "GetSecondaryLanAdapter",
                           "IsSecondaryLanMac",
                           "IsSecondaryLanIP",
                           "GetPartnerSecondaryLanIP"})
    EXPECT_NE(GetProcAddress(Library(), name), nullptr) << name;
}

TEST_F(PlonderLibraryTest, NullArgumentsAreRefused) {
  DWORD address = 0;
  BSTR text = nullptr;
  for (const char* name : {"ResolveName", "ResolveNameSecure"}) {
    EXPECT_EQ(Bound<ResolveFn>(name)(nullptr, &address), E_POINTER) << name;
    EXPECT_EQ(Bound<ResolveFn>(name)(u"localhost", nullptr), E_POINTER) << name;
  }
  for (const char* name : {"ResolveIP", "ResolveIPSecure"})
    EXPECT_EQ(Bound<ResolveIPFn>(name)(kLoopback, nullptr), E_POINTER) << name;
  for (const char* name :
       {"PingByName", "PingByNameSecure", "Cache_PingByName", "Cache_PingByNameSecure"})
    EXPECT_EQ(Bound<NameFn>(name)(nullptr), E_POINTER) << name;
  EXPECT_EQ(Bound<GetHostFn>("GetHost")(nullptr, &address), E_POINTER);
  EXPECT_EQ(Bound<GetHostFn>("GetHost")(&text, nullptr), E_POINTER);
  EXPECT_EQ(text, nullptr);
  using RegisterFn = HRESULT (*)(
      HRESULT (*)(void*, DWORD, const WCHAR*, const WCHAR*, const WCHAR*, ULONG64), ULONG64, void**);
  void* registration = nullptr;
  EXPECT_EQ(Bound<RegisterFn>("RegisterAdapterCallback")(nullptr, 0, &registration), E_POINTER);
  using StatusFn = HRESULT (*)(const WCHAR*, DWORD*);
  EXPECT_EQ(Bound<StatusFn>("GetAdapterConnectStatus")(nullptr, &address), E_INVALIDARG);
  using AppStatusFn = HRESULT (*)(const WCHAR*, const WCHAR*, DWORD*, DWORD);
  EXPECT_EQ(Bound<AppStatusFn>("GetApplicationStatus")(nullptr, nullptr, &address, 0),
            E_INVALIDARG);
}

TEST_F(PlonderLibraryTest, NamesAndAddresses) {
  struct Case {
    const char16_t* name;
    HRESULT plain;
    HRESULT secure;
    DWORD address;
  } cases[] = {
      {u"10.213.0.2", S_OK, S_OK, 0x0200D50A},
      {u"localhost", S_OK, S_OK, kLoopback},
      {u"Station7", S_OK, S_OK, kLoopback},
      {u"10.213.0.256", E_INVALIDARG, E_INVALIDARG, 0},
      {u"", HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND), HRESULT_FROM_WIN32(WSAHOST_NOT_FOUND), 0},
  };
  for (const Case& c : cases) {
    DWORD plain = 0, secure = 0;
    EXPECT_EQ(Bound<ResolveFn>("ResolveName")(c.name, &plain), c.plain)
        << zyl::platform::Utf16ToUtf8Lossy(c.name);
    EXPECT_EQ(Bound<ResolveFn>("ResolveNameSecure")(c.name, &secure), c.secure);
    if (SUCCEEDED(c.plain)) { EXPECT_EQ(plain, c.address); }
    if (SUCCEEDED(c.secure)) { EXPECT_EQ(secure, c.address); }
  }
  // An unknown name: the secure form never leaves this computer.
  DWORD address = 0;
  EXPECT_TRUE(FAILED(Bound<ResolveFn>("ResolveNameSecure")(u"unknown-station", &address)));

  BSTR name = nullptr;
  ASSERT_EQ(Bound<ResolveIPFn>("ResolveIPSecure")(kLoopback, &name), S_OK);
  EXPECT_EQ(Take(name), u"STATION7");
  name = nullptr;
  EXPECT_EQ(Bound<ResolveIPFn>("ResolveIPSecure")(0x0200D50A, &name), E_INVALIDARG);
  EXPECT_EQ(Bound<ResolveIPFn>("ResolveIP")(0, &name), E_INVALIDARG);
  EXPECT_EQ(name, nullptr);

  DWORD own = 0;
  ASSERT_EQ(Bound<GetHostFn>("GetHost")(&name, &own), S_OK);
  EXPECT_EQ(Take(name), u"STATION7");
  EXPECT_EQ(own, kLoopback);

  // Once the agent lists this computer with an address, that address is the
  // one GetHost gives (others reach this computer by it); the names still
  // resolve to this computer.
  {
    plonder::test::NameResolverWriter agent;
    ASSERT_TRUE(agent.ok());
    agent.PutAddress(3, u"STATION7", 0x0700D50A);  // 10.213.0.7
    ASSERT_EQ(Bound<GetHostFn>("GetHost")(&name, &own), S_OK);
    EXPECT_EQ(Take(name), u"STATION7");
    EXPECT_EQ(own, 0x0700D50Au);
    // Listed without an address: as if not listed.
    agent.PutAddress(3, u"STATION7", 0);
    ASSERT_EQ(Bound<GetHostFn>("GetHost")(&name, &own), S_OK);
    Take(name);
    EXPECT_EQ(own, kLoopback);
    agent.Free(3);
  }
}

TEST_F(PlonderLibraryTest, WithoutTheMonitorItsKnowledgeIsMissing) {
  DWORD status = 7;
  using StatusFn = HRESULT (*)(const WCHAR*, DWORD*);
  EXPECT_EQ(Bound<StatusFn>("GetAdapterConnectStatus")(u"00:1A:2B:3C:4D:5E", &status), E_FAIL);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Bound<HRESULT (*)()>("PingGateway")(), E_FAIL);
  using Reserved3Fn = HRESULT (*)(DWORD, DWORD, DWORD);
  EXPECT_EQ(Bound<Reserved3Fn>("PingDirect")(1, 2, 3), E_NOTIMPL);
  using AppStatusFn = HRESULT (*)(const WCHAR*, const WCHAR*, DWORD*, DWORD);
  for (const char16_t* computer : {static_cast<const char16_t*>(nullptr), u"", u"."})
    EXPECT_EQ(Bound<AppStatusFn>("GetApplicationStatus")(computer, u"app1", &status, 100),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  // Registrations must reach the monitor: they fail and keep nothing.
  using RegisterFn = HRESULT (*)(
      HRESULT(*)(void*, DWORD, const WCHAR*, const WCHAR*, const WCHAR*, ULONG64), ULONG64, void**);
  void* registration = reinterpret_cast<void*>(0x1);
  auto callback =
      +[](void*, DWORD, const WCHAR*, const WCHAR*, const WCHAR*, ULONG64) -> HRESULT { return 0; };
  EXPECT_TRUE(FAILED(Bound<RegisterFn>("RegisterAdapterCallback")(callback, 0, &registration)));
  EXPECT_EQ(registration, reinterpret_cast<void*>(0x1)) << "no handle is written";
  using AppRegisterFn = HRESULT (*)(const WCHAR*, DWORD, DWORD, DWORD, void**);
  EXPECT_TRUE(
      FAILED(Bound<AppRegisterFn>("RegisterApplication")(u"app1", 0, 1000, 1, &registration)));
  EXPECT_EQ(registration, nullptr);
  using HandleFn = HRESULT (*)(void*);
  EXPECT_EQ(Bound<HandleFn>("UnregisterAdapterCallback")(&status), E_INVALIDARG);
  EXPECT_EQ(Bound<HandleFn>("UnregisterApplication")(&status), E_INVALIDARG);
}

TEST_F(PlonderLibraryTest, TheProductAdapterIsTheConfiguredMac) {
  using IsFn = DWORD (*)(const WCHAR*);
  IsFn is_product = Bound<IsFn>("IsZylAdapter");
  EXPECT_EQ(is_product(u"00:1A:2B:3C:4D:5E"), 1u) << "none configured";
  SetText(u"SOFTWARE\\Wow6432Node\\Halvorn\\ZYL\\Discovery", u"LocalMAC", u"00-1a-2b-3c-4d-5e");
  EXPECT_EQ(is_product(u"00:1A:2B:3C:4D:5E"), 0u);
  EXPECT_EQ(is_product(u"00:1A:2B:3C:4D:5F"), 1u);
  EXPECT_EQ(is_product(nullptr), 1u);
}

TEST_F(PlonderLibraryTest, TheSecondaryLanAdapterComesFromTheSettings) {
  using GetFn = HRESULT (*)(BSTR*, BSTR*, DWORD*);
  using TextFn = HRESULT (*)(const WCHAR*);
  using PartnerFn = HRESULT (*)(BSTR*);
  BSTR mac = nullptr, address = nullptr;
  DWORD status = 9;
  EXPECT_EQ(Bound<GetFn>("GetSecondaryLanAdapter")(&mac, nullptr, &status), E_INVALIDARG);
  EXPECT_EQ(Bound<GetFn>("GetSecondaryLanAdapter")(&mac, &address, &status),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Bound<TextFn>("IsSecondaryLanMac")(u"00:1A:2B:3C:4D:5E"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Bound<TextFn>("SetRCSettings")(
                u"<s><SecondaryLanMac>00-1A-2B-3C-4D-5E</SecondaryLanMac></s>"),
            S_OK);
  SetText(u"Software\\Wow6432Node\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan", u"IP",
          u"192.168.7.1");
  SetText(u"Software\\Wow6432Node\\HALVORN\\Redundancy\\Tandrel\\Settings\\RedundantLan",
          u"PartnerIP", u"192.168.7.2");
  ASSERT_EQ(Bound<GetFn>("GetSecondaryLanAdapter")(&mac, &address, &status), S_OK);
  EXPECT_EQ(Take(mac), u"00-1A-2B-3C-4D-5E");
  EXPECT_EQ(Take(address), u"192.168.7.1");
  EXPECT_EQ(status, 0u) << "no monitor: the adapter's state is unknown";
  EXPECT_EQ(Bound<TextFn>("IsSecondaryLanMac")(u"00:1a:2b:3c:4d:5e"), S_OK);
  EXPECT_EQ(Bound<TextFn>("IsSecondaryLanMac")(u"00:1a:2b:3c:4d:5f"), S_FALSE);
  EXPECT_EQ(Bound<TextFn>("IsSecondaryLanIP")(u"192.168.7.1"), S_OK);
  EXPECT_EQ(Bound<TextFn>("IsSecondaryLanIP")(u"192.168.7.10"), S_FALSE);
  EXPECT_EQ(Bound<TextFn>("IsSecondaryLanIP")(nullptr), E_INVALIDARG);
  ASSERT_EQ(Bound<PartnerFn>("GetPartnerSecondaryLanIP")(&address), S_OK);
  EXPECT_EQ(Take(address), u"192.168.7.2");
  EXPECT_EQ(Bound<PartnerFn>("GetPartnerSecondaryLanIP")(nullptr), E_INVALIDARG);
}

TEST_F(PlonderLibraryTest, ThisComputerAnswersAPing) {
  if (!zyl::platform::IcmpEcho().Available()) {
    GTEST_SKIP() << "no ICMP socket can be opened here";
  }
  EXPECT_EQ(Bound<AddressFn>("Cache_PingByIP")(kLoopback), S_OK);
  EXPECT_EQ(Bound<AddressFn>("PingByIP")(kLoopback), S_OK);
  EXPECT_EQ(Bound<NameFn>("PingByName")(u"localhost"), S_OK);
  EXPECT_EQ(Bound<NameFn>("Cache_PingByNameSecure")(u"STATION7"), S_OK);
  EXPECT_EQ(Bound<AddressFn>("Cache_PingByIP")(0), E_INVALIDARG);
}

TEST_F(PlonderLibraryTest, PingsOfManyThreadsGetTheirOwnAnswers) {
  if (!zyl::platform::IcmpEcho().Available()) {
    GTEST_SKIP() << "no ICMP socket can be opened here";
  }
  // Each thread pings its own loopback address: a reply taken by the wrong
  // probe would leave another ping without its answer.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (DWORD i = 1; i <= 8; ++i)
    threads.emplace_back([&, i] {
      const DWORD address = 0x0000007F | (i << 24);  // 127.0.0.i
      for (int round = 0; round < 5; ++round)
        if (Bound<AddressFn>("PingByIP")(address) != S_OK) ++failures;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- inside a test network ----

// Loads the library in a test host with short echo settings (the cache
// lifetime in ms is the argument) and answers commands read from stdin:
// "<export> <text>" with the export's result in hexadecimal.
ZYL_CHILD(plonder_pinger) {
  SetNumber(kEchoKey, u"CS_ICMP_TIMEOUT", 300);
  SetNumber(kEchoKey, u"CS_ICMP_RETRY", 2);
  SetNumber(kEchoKey, u"CS_ICMP_CACHE_LIFETIME", static_cast<DWORD>(std::stoul(args.at(0))));
  if (Library() == nullptr) {
    std::cout << "no library" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, text;
    words >> command >> text;
    const std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(text);
    HRESULT hr = E_UNEXPECTED;
    if (command == "Cache_PingByIP" || command == "PingByIP") {
      DWORD address = 0;
      Bound<ResolveFn>("ResolveNameSecure")(wide.c_str(), &address);
      hr = Bound<AddressFn>(command.c_str())(address);
    } else {
      hr = Bound<NameFn>(command.c_str())(wide.c_str());
    }
    char answer[16];
    std::snprintf(answer, sizeof answer, "%08x", static_cast<unsigned>(hr));
    std::cout << answer << std::endl;
  }
  return 0;
}

class PlonderHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    network_ = std::make_unique<zyl::test::TestNetwork>(2);
    ASSERT_TRUE(network_->ok()) << network_->error();
  }
  void Start(DWORD lifetime_ms) {
    pinger_ = network_->StartChild(0, "plonder_pinger", {std::to_string(lifetime_ms)});
    ASSERT_TRUE(pinger_.WaitForLine("ready", 20s));
  }
  std::string Ask(const std::string& command, const std::string& host) {
    EXPECT_TRUE(pinger_.WriteLine(command + " " + host));
    return pinger_.ReadLine(10s).value_or("(none)");
  }
  void TearDown() override {
    if (pinger_.valid()) {
      pinger_.CloseInput();
      EXPECT_EQ(pinger_.Wait(10s), 0);
    }
  }
  std::unique_ptr<zyl::test::TestNetwork> network_;
  zyl::test::ChildProcess pinger_;
};

constexpr const char* kOk = "00000000";
constexpr const char* kFail = "80004005";

TEST_F(PlonderHostsTest, ALiveHostAnswersAndADeadOneDoesNot) {
  Start(1000);
  const std::string live = zyl::test::TestNetwork::Address(1);
  const std::string dead = "10.213.0.99";  // on the test network, but nobody there
  for (const char* command :
       {"PingByIP", "Cache_PingByIP", "PingByName", "PingByNameSecure", "Cache_PingByName"}) {
    EXPECT_EQ(Ask(command, live), kOk) << command;
    EXPECT_EQ(Ask(command, dead), kFail) << command;
  }
  // A name that cannot be resolved is that failure, not a ping's.
  EXPECT_EQ(Ask("PingByNameSecure", "unknown-station"), "80070490");
}

TEST_F(PlonderHostsTest, TheCacheAnswersWithinItsLifetimeAndThenSeesTheHostDown) {
  constexpr auto kLifetime = 4000ms;
  Start(static_cast<DWORD>(kLifetime.count()));
  const std::string live = zyl::test::TestNetwork::Address(1);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(Ask("Cache_PingByIP", live), kOk);
  ASSERT_TRUE(network_->CutLink(1));
  // No echo within the lifetime: the host still counts as answering, while a
  // full ping finds it gone. (On a machine so slow that the lifetime passed
  // meanwhile, the cached answer proves nothing.)
  const std::string cached = Ask("Cache_PingByIP", live);
  if (std::chrono::steady_clock::now() - asked < kLifetime) { EXPECT_EQ(cached, kOk); }
  EXPECT_EQ(Ask("PingByIP", live), kFail);
  ASSERT_TRUE(network_->RestoreLink(1));
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Ask("PingByIP", live) == kOk; }, 10s));
  const auto restored = std::chrono::steady_clock::now();
  ASSERT_TRUE(network_->CutLink(1));
  // Seen down with the first ping after the result of the last full ping
  // expired, and not before.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return Ask("Cache_PingByIP", live) == kFail; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - restored, kLifetime - 100ms);
}

}  // namespace
