// The provider's answer to the adapters the monitor reports through the
// ping library: the product adapter's address (the adapter whose MAC is the
// "LocalMAC" setting) becomes the local address. Host 0 runs the monitor and
// a server that loads the provider and the real ping library; its eth0 is
// the adapter whose address the test changes with `ip addr`, which the
// monitor reports as an IP change. Host 1 holds a silent peer whose computer
// ignores echo requests. Every ping of the provider goes through the monitor,
// which keeps a record of each host it was asked to ping in its ping map (and
// goes on pinging it for a while): a host without a record was never pinged.
// The normalising of a name that resolves to the product
// adapter's address is not shown here: no name resolves to a test host's
// adapter address unless the test names a computer of its own making.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ipc/shm_table_base.h"
#include "monitor/vigrem/host_pinger.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "transport/tcp/tests/host_child_support.h"
#include "platform/base/utf.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_lines.h"
#include "tests/support/echo_requests.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/pal_provider.h"

namespace {

using namespace std::chrono_literals;
using namespace grendam_host_test;

constexpr int kPort = 5151;
const WCHAR* const kDiscoveryKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery";

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

std::string Narrow(const WCHAR* text) {
  return text != nullptr ? zyl::platform::Utf16ToUtf8Lossy(text) : std::string();
}

// Every adapter report the ping library delivers in this process, as the
// provider receives them: "adapter <state> <mac> <ip>".
HRESULT OnAdapter(void*, DWORD state, const WCHAR*, const WCHAR* mac, const WCHAR* ip, ULONG64) {
  Say("adapter " + std::to_string(state) + " " + Narrow(mac) + " " + Narrow(ip));
  return S_OK;
}

// A TCP connection to `address`:kPort, tried until `ms` have passed (once
// for 0); -1 when none was made.
int Connect(const std::string& address, int ms) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kPort);
  server.sin_addr.s_addr = inet_addr(address.c_str());
  int connected = -1;
  auto attempt = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
      connected = fd;
      return true;
    }
    ::close(fd);
    return false;
  };
  if (!attempt() && ms > 0)
    zyl::test::WaitUntil(attempt, std::chrono::milliseconds(ms));
  return connected;
}

// Whether the monitor of this computer has been asked to ping `address`:
// its ping map holds a record for every such host.
bool MonitorPinged(const std::string& address) {
  vigrem::CShmPingMap pings;
  zyl::CShmTableLock lock(pings);
  return lock.held() &&
         pings.FindValue(zyl::platform::Utf8ToUtf16Lossy(address).c_str()) != nullptr;
}

}  // namespace

// The server's computer: the provider with a fast watchdog and echoes that
// wait 500 ms once, never answered from a cache, and an adapter callback of
// its own on the same library. Commands on stdin: "localmac <mac>",
// "connect <address> <ms>" (a silent client of this computer, kept open),
// "refused <address> <ms>" (until a connection there is refused), "close"
// (the clients), "ignore" (this computer stops answering echo requests),
// "pinged <address>" (whether the monitor was asked to ping it).
ZYL_CHILD(adapter_server) {
  // The product adapter is, to begin with, none of this computer's.
  SetText(kDiscoveryKey, u"LocalMAC", u"02-00-5A-00-00-09");
  // The silent clients stay, however long a loaded machine takes: only a
  // failed ping may drop one, not the time a caller has to send its first
  // package.
  SetNumber(u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL", u"PendingTimeout", 600000);
  HMODULE grendam = LoadProviderBesideMonitor(500);
  if (grendam == nullptr) return 1;
  HMODULE plonder = GetModuleHandleW(u"Plonder_x64.dll");
  using RegisterFn = HRESULT (*)(decltype(&OnAdapter), ULONG64, void**);
  auto register_adapters =
      reinterpret_cast<RegisterFn>(GetProcAddress(plonder, "RegisterAdapterCallback"));
  auto unregister_adapters = reinterpret_cast<HRESULT (*)(void*)>(
      GetProcAddress(plonder, "UnregisterAdapterCallback"));
  auto listen = reinterpret_cast<PFN_PAL_Listen>(GetProcAddress(grendam, "PAL_Listen"));
  auto stop = reinterpret_cast<PFN_PAL_Stop>(GetProcAddress(grendam, "PAL_Stop"));
  void* registration = nullptr;
  Say("registered " + Hex(register_adapters(&OnAdapter, 0, &registration)));
  const std::u16string port = zyl::platform::Utf8ToUtf16Lossy(std::to_string(kPort));
  ULONG64 listener = 0;
  Say("listen " + Hex(listen(port.c_str(), &OnServer, &Allocate, &Release, 0, &listener)));
  std::vector<int> clients;
  while (auto line = zyl::test::ChildHear(60s)) {
    const auto words = Words(*line);
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    if (words[0] == "localmac" && words.size() == 2) {
      SetText(kDiscoveryKey, u"LocalMAC", zyl::platform::Utf8ToUtf16Lossy(words[1]));
      Say("localmac");
    } else if (words[0] == "connect" && words.size() == 3) {
      const int fd = Connect(words[1], std::stoi(words[2]));
      if (fd >= 0) clients.push_back(fd);
      Say(fd >= 0 ? "connect ok" : "connect failed");
    } else if (words[0] == "refused" && words.size() == 3) {
      const bool refused = zyl::test::WaitUntil([&] {
        const int fd = Connect(words[1], 0);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      }, std::chrono::milliseconds(std::stoi(words[2])));
      Say(refused ? "refused yes" : "refused no");
    } else if (words[0] == "close") {
      for (int fd : clients) ::close(fd);
      clients.clear();
      Say("closed");
    } else if (words[0] == "ignore") {
      Say(zyl::test::IgnoreEchoRequests(true) ? "ignore yes" : "ignore no");
    } else if (words[0] == "pinged" && words.size() == 2) {
      Say(MonitorPinged(words[1]) ? "pinged yes" : "pinged no");
    }
  }
  for (int fd : clients) ::close(fd);
  if (registration != nullptr) unregister_adapters(registration);
  stop();
  return 0;
}

// A silent client in another computer: connects to args[0] and stays until
// told to quit.
ZYL_CHILD(remote_peer) {
  const int fd = Connect(args.at(0), 10000);
  Say(fd >= 0 ? "connected" : "not connected");
  if (fd < 0) return 1;
  while (auto line = zyl::test::ChildHear(60s))
    if (*line == "quit") break;
  ::close(fd);
  return 0;
}

namespace {


class AdapterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZYL_SKIP_IF_NO_TEST_NETWORK();
    net_ = std::make_unique<zyl::test::TestNetwork>(2);
    ASSERT_TRUE(net_->ok()) << net_->error();
    monitor_ = net_->StartProgram(0, VIGREM_PROGRAM, {"-debug"});
  }
  void TearDown() override {
    if (monitor_.valid() && !vigrem::test::StopMonitor(monitor_)) monitor_.Kill();
    net_.reset();
  }
  // Gives host 0's eth0 the address `to` in place of `from`.
  bool MoveAddress(const std::string& from, const std::string& to) {
    const std::string command = "ip netns exec " + net_->Namespace(0) + " sh -c 'ip addr del " +
                                from + "/24 dev eth0 && ip addr add " + to + "/24 dev eth0'";
    return std::system(command.c_str()) == 0;
  }
  // The next report of an adapter with address `ip`: {state, mac, ip}.
  static std::vector<std::string> Report(Lines& server, const std::string& ip) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      const auto words = Words(server.Await("adapter ", 2s));
      if (words.size() == 4 && words[3] == ip) return {words[1], words[2], words[3]};
    }
    return {};
  }
  // The highest connection id in the events that have come so far, which
  // are taken; connection ids only grow.
  static unsigned long TakeEvents(Lines& server) {
    unsigned long highest = 0;
    for (std::string line; !(line = server.Await("event ", 0ms)).empty();) {
      const auto words = Words(line);
      if (words.size() == 4) highest = std::max(highest, std::stoul(words[1]));
    }
    return highest;
  }
  // The id of the next connection reported with an id above `above` (events of
  // earlier connections, such as the probes of "refused", are passed over).
  static std::string ConnectedClient(Lines& server, unsigned long above) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      const auto words = Words(server.Await("event ", 1s));
      if (words.size() == 4 && words[2] == std::to_string(PAL_SERVER_CONNECTED) &&
          std::stoul(words[1]) > above)
        return words[1];
    }
    return "";
  }

  std::unique_ptr<zyl::test::TestNetwork> net_;
  zyl::test::ChildProcess monitor_;
};

TEST_F(AdapterHostTest, ProductAdapterSetsTheLocalAddress) {
  const std::string address = zyl::test::TestNetwork::Address(0);
  const std::string moved = "10.213.0.101";
  auto server = std::make_unique<Lines>(net_->StartChild(0, "adapter_server"));
  ASSERT_EQ(server->Await("registered", 40s), "registered 00000000");
  ASSERT_EQ(server->Await("listen", 40s), "listen 00000000");
  // eth0 as the monitor reported it at registration.
  const auto eth0 = Report(*server, address);
  ASSERT_EQ(eth0.size(), 3u) << "eth0 was not reported";
  const std::string mac = eth0[1];

  // An adapter that is not the product's changes nothing: its new address
  // is reported, and the listener still takes clients at any address.
  ASSERT_TRUE(MoveAddress(address, moved));
  ASSERT_EQ(Report(*server, moved).size(), 3u) << "the new address was not reported";
  ASSERT_EQ(server->Ask("connect 127.0.0.1 0", "connect"), "connect ok");
  const std::string before = ConnectedClient(*server, 0);
  ASSERT_NE(before, "");
  ASSERT_EQ(server->Ask("close", "closed"), "closed");
  ASSERT_NE(server->Await(Disconnected(before), 10s), "");

  // eth0 becomes the product adapter: once the monitor reports its address,
  // the listener restarts on that address alone.
  ASSERT_EQ(server->Ask("localmac " + mac, "localmac"), "localmac");
  ASSERT_TRUE(MoveAddress(moved, address));
  ASSERT_EQ(Report(*server, address).size(), 3u) << "the address was not reported";
  EXPECT_EQ(server->Ask("refused 127.0.0.1 10000", "refused", 20s), "refused yes")
      << "the listener did not move to the product adapter's address";
  // The probes that still connected were reported before the old listener
  // closed, so before "refused".
  const unsigned long probes = TakeEvents(*server);
  ASSERT_EQ(server->Ask("connect " + address + " 10000", "connect", 20s), "connect ok");
  const std::string local = ConnectedClient(*server, probes);
  ASSERT_NE(local, "");

  // Peers at the local address are never pinged, however silent. Both
  // computers now ignore echo requests: a ping of the local peer would fail
  // and drop it, and would leave the local address in the monitor's ping
  // map. (This computer's own echo counters say nothing here: the monitor
  // goes on pinging 127.0.0.1, whose silent client above was pinged.) The
  // silent peer in host 1 is dropped, which shows that the watchdog passed
  // over the silent local peer too.
  ASSERT_EQ(server->Ask("ignore", "ignore"), "ignore yes");
  auto silence = net_->StartProgram(
      1, "/bin/sh", {"-c", "echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all"});
  ASSERT_EQ(silence.Wait(10s), 0);
  const std::string other_address = zyl::test::TestNetwork::Address(1);
  auto remote = std::make_unique<Lines>(net_->StartChild(1, "remote_peer", {address}));
  ASSERT_EQ(remote->Await("connected"), "connected");
  // The remote peer's connection, and any event that came before it.
  std::string other;
  std::vector<std::string> earlier;
  for (std::string line; other.empty() && !(line = server->Await("event ", 10s)).empty();) {
    const auto words = Words(line);
    if (words.size() == 4 && words[2] == std::to_string(PAL_SERVER_CONNECTED) &&
        std::stoul(words[1]) > std::stoul(local))
      other = words[1];
    else
      earlier.push_back(line);
  }
  ASSERT_NE(other, "");
  EXPECT_NE(server->Await(Disconnected(other), 20s), "")
      << "the silent remote peer was not dropped";
  bool local_dropped = server->Seen(Disconnected(local));
  for (const std::string& line : earlier) local_dropped |= line.rfind(Disconnected(local), 0) == 0;
  EXPECT_FALSE(local_dropped) << "the local peer was dropped";
  EXPECT_EQ(server->Ask("pinged " + other_address, "pinged"), "pinged yes")
      << "the monitor's ping map does not show the pinged remote peer";
  EXPECT_EQ(server->Ask("pinged " + address, "pinged"), "pinged no")
      << "a peer at the local adapter address was pinged";
}

}  // namespace
