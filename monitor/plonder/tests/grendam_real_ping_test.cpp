// The TCP provider with this ping library instead of a stand-in: it loads,
// resolves the names it is given, pings before it connects, and its watchdog
// drops a connection whose peer stops answering pings. Each computer is a
// process that loads the provider by name from the build's library
// directory, where the real ping library lies beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/net/icmp_echo.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/held_port.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/pal_provider.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_say;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_say);
  zyl::test::ChildSay(line);
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
  return text;
}

void SetNumber(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
}

HRESULT OnServer(ULONG64, DWORD id, DWORD event, void*, DWORD length, ULONG64) {
  Say("event server " + std::to_string(id) + " " + std::to_string(event) + " " +
      std::to_string(length));
  return S_OK;
}

HRESULT OnClient(ULONG64 handle, DWORD event, void*, DWORD length, ULONG64) {
  Say("event client " + std::to_string(handle) + " " + std::to_string(event) + " " +
      std::to_string(length));
  return S_OK;
}

void* Allocate(DWORD size) { return std::malloc(size); }
void Release(void* p) { std::free(p); }

template <typename Fn>
Fn Bound(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

}  // namespace

// One computer with the provider: commands on stdin, answers and events on
// stdout. Plain connections, a fast watchdog and short pings.
ZYL_CHILD(grendam_station) {
  unsetenv("ZYL_LIB_DIR");
  SetNumber(u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 0);
  SetNumber(u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL", u"WatchdogInterval", 100);
  SetNumber(u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL", u"LifebeatTimeout", 300);
  SetNumber(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_TIMEOUT", 300);
  SetNumber(u"Software\\Wow6432Node\\HALVORN\\OSTLIN\\RPC\\CONFIG", u"CS_ICMP_CACHE_LIFETIME", 500);
  HMODULE grendam = LoadLibraryW(u"Grendam_x64.dll");
  if (grendam == nullptr) {
    Say("no provider");
    return 1;
  }
  // The provider binds the ping library by name: it must be the real one.
  HMODULE plonder = GetModuleHandleW(u"Plonder_x64.dll");
  if (plonder == nullptr || GetProcAddress(plonder, "PlonderDouble_SetPing") != nullptr) {
    Say("not the ping library");
    return 1;
  }
  auto listen = Bound<PFN_PAL_Listen>(grendam, "PAL_Listen");
  auto stop_listen = Bound<PFN_PAL_StopListen>(grendam, "PAL_StopListen");
  auto connect = Bound<PFN_PAL_Connect>(grendam, "PAL_Connect");
  auto send = Bound<PFN_PAL_Send>(grendam, "PAL_Send");
  auto stop = Bound<PFN_PAL_Stop>(grendam, "PAL_Stop");
  Say("ready");
  ULONG64 listener = 0;
  while (auto line = zyl::test::ChildHear(60s)) {
    std::istringstream in(*line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "listen") {
      std::string port;
      in >> port;
      const std::u16string wide = zyl::platform::Utf8ToUtf16Lossy(port);
      Say("listen " + Hex(listen(wide.c_str(), &OnServer, nullptr, nullptr, 0, &listener)));
    } else if (command == "connect") {
      std::string name, port;
      in >> name >> port;
      const std::u16string wide_name = zyl::platform::Utf8ToUtf16Lossy(name);
      const std::u16string wide_port = zyl::platform::Utf8ToUtf16Lossy(port);
      ULONG64 handle = 0;
      const HRESULT hr =
          connect(wide_name.c_str(), wide_port.c_str(), &OnClient, &Allocate, &Release, 0, &handle);
      Say("connect " + Hex(hr) + " " + std::to_string(handle));
    } else if (command == "send") {
      ULONG64 handle = 0;
      DWORD size = 0;
      in >> handle >> size;
      void* data = std::malloc(size);
      std::memset(data, 0x5A, size);
      Say("send " + Hex(send(handle, data, size)));
    } else if (command == "stoplisten") {
      Say("stoplisten " + Hex(stop_listen(listener)));
    }
  }
  stop();
  return 0;
}

namespace {

// Reads answers of a station; events met on the way are kept for later.
class Station {
 public:
  explicit Station(zyl::test::ChildProcess child) : child_(std::move(child)) {}
  ~Station() {
    if (!child_.valid()) return;
    child_.WriteLine("quit");
    EXPECT_EQ(child_.Wait(20s), 0);
  }
  std::string Ask(const std::string& command) {
    child_.WriteLine(command);
    return Await(command.substr(0, command.find(' ')));
  }
  std::string Await(const std::string& prefix, std::chrono::milliseconds timeout = 15s) {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].rfind(prefix, 0) == 0) {
        std::string found = kept_[i];
        kept_.erase(kept_.begin() + static_cast<long>(i));
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->rfind(prefix, 0) == 0) return *line;
      kept_.push_back(*line);
    }
    return "";
  }

 private:
  zyl::test::ChildProcess child_;
  std::vector<std::string> kept_;
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

constexpr const char* kNameUnresolved = "80008500";
constexpr const char* kNotReachable = "80008501";

TEST(GrendamWithPingLibrary, ConnectsToThisComputerByNameAndRefusesUnknownNames) {
  // The provider pings before it connects.
  if (!zyl::platform::IcmpEcho().Available()) {
    GTEST_SKIP() << "no ICMP socket can be opened here";
  }
  zyl::test::TempInstance instance;
  Station station(zyl::test::ChildProcess::Start("grendam_station"));
  ASSERT_EQ(station.Await("ready", 30s), "ready");
  const zyl::test::HeldTcpPort held;
  ASSERT_NE(held.number(), 0);
  const std::string port = held.text();
  ASSERT_EQ(station.Ask("listen " + port), "listen 00000000");
  for (const char* name : {"localhost", "127.0.0.1"}) {
    const auto connected = Words(station.Ask(std::string("connect ") + name + " " + port));
    ASSERT_EQ(connected.size(), 3u);
    EXPECT_EQ(connected[1], "00000000") << name;
    EXPECT_EQ(station.Ask("send " + connected[2] + " 1000"), "send 00000000");
    // The connect event comes first, then the data.
    std::vector<std::string> data;
    for (int i = 0; i < 2 && (data.size() != 5 || data[3] != "4"); ++i)
      data = Words(station.Await("event server", 10s));
    ASSERT_EQ(data.size(), 5u) << name;
    EXPECT_EQ(data[3], "4");
    EXPECT_EQ(data[4], "1000");
  }
  EXPECT_EQ(Words(station.Ask("connect unknown-station " + port)).at(1), kNameUnresolved);
}

TEST(GrendamWithPingLibrary, PingsDecideAcrossComputers) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  Station server(net.StartChild(0, "grendam_station"));
  Station client(net.StartChild(1, "grendam_station"));
  ASSERT_EQ(server.Await("ready", 30s), "ready");
  ASSERT_EQ(client.Await("ready", 30s), "ready");
  ASSERT_EQ(server.Ask("listen 5150"), "listen 00000000");

  // Nobody has this address: the ping before the connect finds no one.
  EXPECT_EQ(Words(client.Ask("connect 10.213.0.99 5150")).at(1), kNotReachable);

  const auto connected =
      Words(client.Ask("connect " + zyl::test::TestNetwork::Address(0) + " 5150"));
  ASSERT_EQ(connected.size(), 3u);
  ASSERT_EQ(connected[1], "00000000");
  const std::string handle = connected[2];
  EXPECT_EQ(client.Ask("send " + handle + " 5000"), "send 00000000");
  EXPECT_NE(server.Await("event server", 10s), "");

  // The server's computer goes silent: the client's watchdog pings it, the
  // ping fails and the connection ends with its rundown.
  ASSERT_TRUE(net.CutLink(0));
  EXPECT_NE(client.Await("event client " + handle + " 1", 20s), "");
  ASSERT_TRUE(net.RestoreLink(0));
}

}  // namespace
