// The ping library as its users load it (by name), with the monitor program
// running in the same test host: pings answered from the monitor's ping map
// (the echoes that reach a quiet peer counted in the peer's own ICMP
// statistics), adapter states and the first adapter notification, a link
// that goes down, and host callbacks over a list of names.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor/plonder/shared_maps.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::cout << line << std::endl;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
  return text;
}

std::string Narrow(const WCHAR* text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

template <typename Fn>
Fn Bound(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(library, name));
}

DWORD Address(const std::string& dotted) {
  in_addr address{};
  inet_pton(AF_INET, dotted.c_str(), &address);
  return address.s_addr;
}

HRESULT OnAdapter(void*, DWORD state, const WCHAR*, const WCHAR* mac, const WCHAR*, ULONG64) {
  Say("adapter " + std::to_string(state) + " " + Narrow(mac));
  return 0;
}

HRESULT OnHost(void*, ULONG64, ULONG64 name, const WCHAR* address, DWORD reachable) {
  Say("hostcb " + Narrow(reinterpret_cast<const WCHAR*>(name)) + " " + Narrow(address) + " " +
      std::to_string(reachable));
  return 0;
}

HRESULT OnApplication(void*, ULONG64, DWORD, const WCHAR* name, DWORD status, DWORD) {
  Say("appcb " + Narrow(name) + " " + Hex(static_cast<HRESULT>(status)));
  return 0;
}

HRESULT OnOldForm(void*, ULONG64) { return 0; }

// A station in a test host: the library loaded by name, commands on stdin,
// answers (and callback reports) on stdout.
ZYL_CHILD(plonder_monitor_station) {
  const DWORD timeout = 300, retry = 2;
  const WCHAR* echo_key = u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG";
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, echo_key, u"CS_ICMP_TIMEOUT", REG_DWORD, &timeout, 4);
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, echo_key, u"CS_ICMP_RETRY", REG_DWORD, &retry, 4);
  vigrem::test::RawPipeClient probe;
  if (!probe.Connect()) return 2;
  HMODULE library = LoadLibraryW(u"Plonder_x64.dll");
  if (library == nullptr) return 3;
  plonder::PingMap pings;
  pings.createHashTable(plonder::kPingMapName, plonder::kPingMapCapacity);
  plonder::AdapterMap adapters;
  adapters.createHashTable(vigrem::kAdapterMapName, vigrem::CShmAdapterMap::kCapacity);
  // Whether the monitor has stored the host (within 10 s).
  auto InMap = [&](const std::string& dotted) {
    const std::u16string ip = zyl::platform::Utf8ToUtf16Lossy(dotted);
    return zyl::test::WaitUntil(
        [&] {
          zyl::CShmTableLock lock(pings);
          return lock.held() && pings.FindValue(ip.c_str()) != nullptr;
        },
        10s);
  };
  std::vector<void*> registrations;
  void* application = nullptr;
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, a, b;
    words >> command >> a >> b;
    if (command == "PingByIP" || command == "Cache_PingByIP") {
      const auto started = std::chrono::steady_clock::now();
      const HRESULT hr = Bound<HRESULT (*)(DWORD)>(library, command.c_str())(Address(a));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      Say(command + " " + Hex(hr) + " " + std::to_string(took.count()));
    } else if (command == "race") {
      // Two callers of the cached ping of a host the monitor does not know:
      // the first hands it over and waits for the monitor's answer, which
      // follows the host's first ping; the second asks as soon as the
      // monitor has stored the host, while that ping runs.
      const DWORD monitor_timeout = 3000;  // the monitor's echoes, all tries
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG",
                      u"CS_ICMP_TIMEOUT", REG_DWORD, &monitor_timeout, 4);
      const auto cached = Bound<HRESULT (*)(DWORD)>(library, "Cache_PingByIP");
      HRESULT first = E_UNEXPECTED;
      std::thread handing([&] { first = cached(Address(a)); });
      const bool stored = InMap(a);
      Say(stored ? "race stored" : "race not stored");
      const HRESULT second = stored ? cached(Address(a)) : E_UNEXPECTED;
      handing.join();
      Say(command + " " + Hex(first) + " " + Hex(second));
    } else if (command == "PingByName") {
      const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(a);
      Say(command + " " + Hex(Bound<HRESULT (*)(const WCHAR*)>(library, "PingByName")(name.c_str())));
    } else if (command == "inmap") {
      Say("inmap " + std::to_string(InMap(a) ? 1 : 0));
    } else if (command == "put") {
      // What the monitor would have stored for a host it supervises.
      vigrem::CPingHost record{};
      record.m_dwFamily = vigrem::kFamilyHost;
      record.m_dwLength = sizeof(record);
      record.m_dwAddress = Address(a);
      record.m_hrResult = static_cast<int32_t>(std::stoul(b, nullptr, 16));
      record.m_nResultCount = 1;  // the result of a ping
      const std::u16string ip = zyl::platform::Utf8ToUtf16Lossy(a);
      std::memcpy(record.m_wszIP, ip.c_str(), ip.size() * sizeof(WCHAR));
      zyl::CShmTableLock lock(pings);
      pings.Remove(ip.c_str());
      Say(std::string("put ") + (pings.insertByPtr(ip.c_str(), &record) != nullptr ? "ok" : "failed"));
    } else if (command == "adapter") {
      // An adapter as the monitor stores it, at the next entry number.
      plonder::AdapterCopy copy;
      vigrem::CAdapter& record = copy.get();
      record.m_dwFamily = vigrem::kFamilyAdapter;
      record.m_dwLength = vigrem::kAdapterSize;
      record.m_nConnectState = std::stoi(b);
      const std::u16string mac = zyl::platform::Utf8ToUtf16Lossy(a);
      std::memcpy(record.m_wszMac, mac.c_str(), mac.size() * sizeof(WCHAR));
      zyl::CShmTableLock lock(adapters);
      record.m_nPosition = adapters.GetCount();
      Say(std::string("adapter ") + (adapters.insertByPtr(mac.c_str(), &record) != nullptr ? "ok" : "failed"));
    } else if (command == "status") {
      const std::u16string mac = zyl::platform::Utf8ToUtf16Lossy(a);
      DWORD status = 99;
      const HRESULT hr =
          Bound<HRESULT (*)(const WCHAR*, DWORD*)>(library, "GetAdapterConnectStatus")(mac.c_str(), &status);
      Say("status " + Hex(hr) + " " + std::to_string(status));
    } else if (command == "regadapter") {
      void* registration = nullptr;
      using Fn = HRESULT (*)(decltype(&OnAdapter), ULONG64, void**);
      const HRESULT hr = Bound<Fn>(library, "RegisterAdapterCallback")(&OnAdapter, 0, &registration);
      if (SUCCEEDED(hr)) registrations.push_back(registration);
      Say("regadapter " + Hex(hr));
    } else if (command == "reghost") {
      const std::u16string list = zyl::platform::Utf8ToUtf16Lossy(line.substr(line.find(' ') + 1));
      void* registration = nullptr;
      using Fn = HRESULT (*)(const WCHAR*, decltype(&OnHost), ULONG64, void**);
      const HRESULT hr = Bound<Fn>(library, "RegisterHostCallback")(list.c_str(), &OnHost, 0, &registration);
      if (SUCCEEDED(hr)) registrations.push_back(registration);
      Say("reghost " + Hex(hr));
    } else if (command == "regapps") {
      const std::u16string names = zyl::platform::Utf8ToUtf16Lossy(line.substr(line.find(' ') + 1));
      void* registration = nullptr;
      using Fn = HRESULT (*)(const WCHAR*, decltype(&OnApplication), ULONG64, void**);
      const HRESULT hr =
          Bound<Fn>(library, "RegisterApplicationCallback")(names.c_str(), &OnApplication, 0, &registration);
      if (SUCCEEDED(hr)) registrations.push_back(registration);
      Say("regapps " + Hex(hr));
    } else if (command == "app") {
      // app <name>: register; app-status <status>: the last one's new status;
      // app-end: unregister it; app-get <name>: the local status.
      const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(a);
      using Fn = HRESULT (*)(const WCHAR*, DWORD, DWORD, DWORD, void**);
      const HRESULT hr = Bound<Fn>(library, "RegisterApplication")(name.c_str(), 0, 0, 0, &application);
      Say("app " + Hex(hr));
    } else if (command == "app-status") {
      const HRESULT hr = Bound<HRESULT (*)(void*, DWORD)>(library, "SetApplicationStatus")(application,
                                                                                           std::stoul(a, nullptr, 16));
      Say("app-status " + Hex(hr));
    } else if (command == "app-end") {
      Say("app-end " + Hex(Bound<HRESULT (*)(void*)>(library, "UnregisterApplication")(application)));
    } else if (command == "app-get") {
      const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(a);
      DWORD status = 0;
      using Fn = HRESULT (*)(const WCHAR*, const WCHAR*, DWORD*, DWORD);
      const HRESULT hr = Bound<Fn>(library, "GetApplicationStatus")(u".", name.c_str(), &status, 1000);
      Say("app-get " + Hex(hr) + " " + Hex(static_cast<HRESULT>(status)));
    } else if (command == "wmi") {
      using Fn = HRESULT (*)(decltype(&OnOldForm), ULONG64);
      const HRESULT first = Bound<Fn>(library, "RegisterWMIEvent")(&OnOldForm, 0);
      const HRESULT second = Bound<Fn>(library, "RegisterWMIEvent")(&OnOldForm, 0);
      const HRESULT gone = Bound<HRESULT (*)()>(library, "UnregisterWMIEvent")();
      const HRESULT again = Bound<HRESULT (*)()>(library, "UnregisterWMIEvent")();
      Say("wmi " + Hex(first) + " " + Hex(second) + " " + Hex(gone) + " " + Hex(again));
    } else if (command == "unreg") {
      HRESULT hr = S_OK;
      for (void* registration : registrations)
        if (FAILED(Bound<HRESULT (*)(void*)>(library, "UnregisterHostCallback")(registration))) hr = E_FAIL;
      registrations.clear();
      Say("unreg " + Hex(hr));
    }
  }
  return 0;
}

// The ICMP echo requests a host has received.
long EchoesReceived(const zyl::test::TestNetwork& net, int host) {
  const std::string command = "ip netns exec " + net.Namespace(host) + " cat /proc/net/snmp";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  std::vector<std::string> lines;
  char buffer[2048];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) lines.emplace_back(buffer);
  pclose(out);
  // "Icmp: <names>" then "Icmp: <values>".
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("Icmp: ", 0) != 0 || lines[i + 1].rfind("Icmp: ", 0) != 0) continue;
    std::istringstream names(lines[i]), values(lines[i + 1]);
    std::string name, value;
    while (names >> name && values >> value)
      if (name == "InEchos") return std::stol(value);
  }
  return -1;
}

class PlonderMonitorHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    net_ = std::make_unique<zyl::test::TestNetwork>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
    monitor_ = net_->StartProgram(0, VIGREM_PROGRAM, {"-debug"});
    ASSERT_TRUE(monitor_.valid());
    station_ = net_->StartChild(0, "plonder_monitor_station");
    ASSERT_TRUE(station_.WaitForLine("ready", 30s)) << "station or monitor did not start";
  }
  void TearDown() override {
    if (station_.valid()) {
      station_.CloseInput();
      EXPECT_EQ(station_.Wait(20s), 0);
    }
    if (monitor_.valid()) {
      monitor_.Kill(SIGINT);
      EXPECT_TRUE(monitor_.Wait(20s).has_value());
    }
  }
  // The answer line that begins with the command's first word; other lines
  // (callback reports) are kept in `reports_`.
  std::string Ask(const std::string& command) {
    EXPECT_TRUE(station_.WriteLine(command));
    const std::string word = command.substr(0, command.find(' '));
    return Await(word + " ", 20s);
  }
  std::string Await(const std::string& prefix, std::chrono::milliseconds bound) {
    for (auto it = reports_.begin(); it != reports_.end(); ++it) {
      if (it->rfind(prefix, 0) != 0) continue;
      std::string found = *it;
      reports_.erase(it);
      return found;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = station_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->rfind(prefix, 0) == 0) return *line;
      reports_.push_back(*line);
    }
    return "(none)";
  }
  std::unique_ptr<zyl::test::TestNetwork> net_;
  zyl::test::ChildProcess monitor_;
  zyl::test::ChildProcess station_;
  std::vector<std::string> reports_;
};

TEST_F(PlonderMonitorHostTest, PingsAnswerFromTheMonitorsMapWithCountedEchoes) {
  // A host the monitor does not know: handed over, then in its map.
  EXPECT_EQ(Ask("PingByName 127.0.0.9"), "PingByName 00000000");
  EXPECT_EQ(Ask("inmap 127.0.0.9"), "inmap 1");

  const std::string quiet = zyl::test::TestNetwork::Address(1);
  ASSERT_EQ(std::system(("ip netns exec " + net_->Namespace(1) + " sysctl -qw net.ipv4.icmp_echo_ignore_all=1").c_str()), 0);
  struct Case {
    const char* stored;
    const char* command;
    const char* result;
    long echoes;
  } cases[] = {
      {"80004005", "PingByIP", "80004005", 1},        // one 200 ms echo
      {"80004005", "Cache_PingByIP", "80004005", 0},  // never an echo
      {"00000000", "Cache_PingByIP", "00000000", 0},
      {"00000000", "PingByIP", "80004005", 1 + 2},    // 200 ms, then CS_ICMP_RETRY echoes
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Ask(std::string("put ") + quiet + " " + c.stored), "put ok");
    const long before = EchoesReceived(*net_, 1);
    ASSERT_GE(before, 0);
    std::istringstream answer(Ask(std::string(c.command) + " " + quiet));
    std::string word, result;
    long took = 0;
    answer >> word >> result >> took;
    EXPECT_EQ(result, c.result) << c.command << " " << c.stored;
    EXPECT_EQ(EchoesReceived(*net_, 1) - before, c.echoes) << c.command << " " << c.stored;
    if (c.echoes == 1) {
      EXPECT_GE(took, 190) << "the echo waited its 200 ms";
      EXPECT_LT(took, 290 + 200) << "and no configured echo followed";
    }
  }
}

// The monitor stores a host it is handed before it pings it for the first
// time: a cached ping that comes meanwhile (another connection's watchdog,
// a send after a silence) waits for that first result instead of taking
// the stored placeholder for "not reachable". The peer ignores the first
// echo and answers once the second caller has asked.
TEST_F(PlonderMonitorHostTest, ACachedPingDuringAHostsFirstPingGetsThatPingsResult) {
  const std::string peer = zyl::test::TestNetwork::Address(1);
  const std::string echoes =
      "ip netns exec " + net_->Namespace(1) + " sysctl -qw net.ipv4.icmp_echo_ignore_all=";
  ASSERT_EQ(std::system((echoes + "1").c_str()), 0);
  ASSERT_TRUE(station_.WriteLine("race " + peer));
  ASSERT_EQ(Await("race stored", 20s), "race stored");
  ASSERT_EQ(std::system((echoes + "0").c_str()), 0);
  EXPECT_EQ(Await("race ", 20s), "race 00000000 00000000");
}

TEST_F(PlonderMonitorHostTest, AdapterStatesAndTheFirstNotification) {
  ASSERT_EQ(Ask("adapter 02:00:00:00:00:01 1"), "adapter ok");
  ASSERT_EQ(Ask("adapter 02:00:00:00:00:02 2"), "adapter ok");
  ASSERT_EQ(Ask("adapter 02:00:00:00:00:03 6"), "adapter ok");
  EXPECT_EQ(Ask("status 02:00:00:00:00:03"), "status 00000000 1");
  EXPECT_EQ(Ask("status 02:00:00:00:00:02"), "status 00000000 2");
  EXPECT_EQ(Ask("status 02:00:00:00:00:99"), "status 80004005 0");
  reports_.clear();
  ASSERT_EQ(Ask("regadapter"), "regadapter 00000000");
  // Reported before the registration returned, in entry order.
  std::vector<std::string> mine;
  for (const std::string& report : reports_)
    if (report.find("02:00:00:00:00:0") != std::string::npos) mine.push_back(report);
  EXPECT_EQ(mine, (std::vector<std::string>{"adapter 3 02:00:00:00:00:01", "adapter 4 02:00:00:00:00:02",
                                            "adapter 7 02:00:00:00:00:03"}));
  // The host's own link goes down: the monitor reports it.
  reports_.clear();
  ASSERT_EQ(std::system(("ip netns exec " + net_->Namespace(0) + " ip link set eth0 down").c_str()), 0);
  const std::string down = Await("adapter 2 ", 20s);
  EXPECT_NE(down, "(none)") << "no report of the link going down";
  EXPECT_EQ(Ask("unreg"), "unreg 00000000");
}

TEST_F(PlonderMonitorHostTest, HostCallbacksReportEachListedHost) {
  const std::string peer = zyl::test::TestNetwork::Address(1);
  ASSERT_EQ(Ask("reghost " + peer + "; 127.0.0.1,,127.0.0.2"), "reghost 00000000");
  std::vector<std::string> started;
  started.swap(reports_);
  EXPECT_EQ(started, (std::vector<std::string>{"hostcb " + peer + " " + peer + " 1",
                                               "hostcb 127.0.0.1 127.0.0.1 1",
                                               "hostcb 127.0.0.2 127.0.0.2 1"}));
  EXPECT_EQ(Ask("inmap " + peer), "inmap 1");
  // The peer goes quiet: the monitor's supervision reports it.
  ASSERT_TRUE(net_->CutLink(1));
  EXPECT_EQ(Await("hostcb", 30s), "hostcb " + peer + " " + peer + " 0");
  EXPECT_EQ(Ask("unreg"), "unreg 00000000");
}

// A host that no longer answers when it is registered is reported
// unreachable at once (the monitor announces only later changes), and its
// return is announced; a second registration hears the kept result.
TEST_F(PlonderMonitorHostTest, AHostUnreachableAtItsRegistrationIsReportedSoAndItsReturnToo) {
  const std::string peer = zyl::test::TestNetwork::Address(1);
  ASSERT_TRUE(net_->CutLink(1));
  ASSERT_TRUE(station_.WriteLine("reghost " + peer));
  ASSERT_TRUE(station_.WriteLine("reghost " + peer));
  EXPECT_EQ(Await("reghost ", 20s), "reghost 00000000");
  EXPECT_EQ(Await("reghost ", 20s), "reghost 00000000");
  EXPECT_EQ(Await("hostcb", 1s), "hostcb " + peer + " " + peer + " 0");
  EXPECT_EQ(Await("hostcb", 1s), "hostcb " + peer + " " + peer + " 0");
  ASSERT_TRUE(net_->RestoreLink(1));
  EXPECT_EQ(Await("hostcb", 30s), "hostcb " + peer + " " + peer + " 1");
  EXPECT_EQ(Ask("unreg"), "unreg 00000000");
}

TEST_F(PlonderMonitorHostTest, ApplicationsRegisterReportAndAnswer) {
  ASSERT_EQ(Ask("regapps app1, App2"), "regapps 00000000");
  EXPECT_EQ(Ask("app APP22"), "app 00000000");
  EXPECT_EQ(Ask("app app2"), "app 00000000");
  // Reports come in order: the one of APP2 comes after APP22 was judged.
  EXPECT_EQ(Await("appcb", 10s), "appcb APP2 00000000");
  EXPECT_EQ(Ask("app-get App2"), "app-get 00000000 00000000");
  EXPECT_EQ(Ask("app-status 5"), "app-status 00000000");
  EXPECT_EQ(Await("appcb", 10s), "appcb APP2 00000005");
  EXPECT_EQ(Ask("app-get app2"), "app-get 00000000 00000005");
  EXPECT_EQ(Ask("app-get nobody"), "app-get 80070490 00000000");
  EXPECT_EQ(Ask("app-end"), "app-end 00000000");
  // The handle is no registration any more.
  EXPECT_EQ(Ask("app-status 6"), "app-status 80070057");
  EXPECT_EQ(Ask("app-end"), "app-end 80070057");
  for (const std::string& report : reports_) EXPECT_EQ(report.find("APP22"), std::string::npos) << report;
  // The process has one old-form adapter registration at most.
  EXPECT_EQ(Ask("wmi"), "wmi 00000000 80004005 00000000 80004005");
  EXPECT_EQ(Ask("unreg"), "unreg 00000000");
}

}  // namespace
