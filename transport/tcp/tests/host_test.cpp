// Two simulated computers (network namespaces), each with its monitor and a
// process that loads the provider by name (with the real ping library) and
// uses only its PAL_ functions: delivery of messages of
// 1 byte to 1 MiB in order, connection events and texts, the watchdog
// dropping a peer whose link is cut, and no thread or descriptor left behind
// after PAL_StopListen and PAL_Stop.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "common/security/psk_setting.h"
#include "discovery/tests/host_agent.h"
#include "monitor/vigrem/tests/vigrem_process.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"
#include "transport/tcp/tcp_package.h"
#include "transport/tcp/tests/pal_harness.h"

namespace grendam_test {
namespace {

using namespace std::chrono_literals;

std::mutex g_say;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_say);
  zyl::test::ChildSay(line);
}

void* PeerAlloc(DWORD size) { return ::malloc(size); }
void PeerFree(void* p) { ::free(p); }

unsigned Hash(const void* data, DWORD length) {
  unsigned h = 2166136261u;
  for (DWORD i = 0; i < length; ++i) h = (h ^ static_cast<const BYTE*>(data)[i]) * 16777619u;
  return h;
}

// The process's open descriptors, "number:target" each, space-separated.
std::string Descriptors() {
  std::string list;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[256];
      const ssize_t n = readlinkat(own, e->d_name, target, sizeof target - 1);
      const std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
      list += std::string(" ") + e->d_name + ":" + what;
      if (what != "anon_inode:[pidfd]") continue;
      // Whose: the pid in the descriptor's information and its program.
      std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("Pid:", 0) != 0) continue;
        const std::string pid = line.substr(line.find_first_not_of(" \t", 4));
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        list += "(" + pid + " " + name + ")";
      }
    }
    closedir(d);
  }
  return list;
}

// Descriptors of processes (pidfds) open in this process.
size_t CountPidfds() {
  const std::string list = Descriptors();
  size_t n = 0;
  const std::string pidfd = ":anon_inode:[pidfd]";
  for (size_t at = list.find(pidfd); at != std::string::npos; at = list.find(pidfd, at + 1)) ++n;
  return n;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the directory stream itself
}

HRESULT PeerServerCallback(ULONG64, DWORD id, DWORD event, void* data, DWORD length, ULONG64) {
  Say("event server " + std::to_string(id) + " " + std::to_string(event) + " " +
      std::to_string(length) + " " + std::to_string(data ? Hash(data, length) : 0));
  return S_OK;
}

HRESULT PeerClientCallback(ULONG64 handle, DWORD event, void* data, DWORD length, ULONG64) {
  Say("event client " + std::to_string(handle) + " " + std::to_string(event) + " " +
      std::to_string(length) + " " + std::to_string(data ? Hash(data, length) : 0));
  return S_OK;
}

std::u16string Wide(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }

std::string Text(const VARIANT& v) {
  if (v.vt != VT_BSTR || v.bstrVal == nullptr) return "-";
  return zyl::platform::Utf16ToUtf8Lossy(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
}

void* Copy(size_t size, unsigned seed) {
  const std::vector<BYTE> bytes = Pattern(size, seed);
  void* p = ::malloc(size);
  std::memcpy(p, bytes.data(), size);
  return p;
}

}  // namespace

// One computer: commands on stdin, answers and events on stdout.
ZYL_CHILD(grendam_peer) {
  // The ping library talks to the monitor of this computer.
  if (!zyl::test::WaitUntil([] { return vigrem::test::MonitorServing(); }, 30s)) {
    Say("no monitor");
    return 2;
  }
  const Pal& pal = LoadPal();
  if (pal.Listen == nullptr) return 2;
  Say("ready");
  ULONG64 listen = 0;
  while (auto line = zyl::test::ChildHear(60s)) {
    std::istringstream in(*line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "counts") {
      // Threads, descriptors other than pidfds, pidfds: the platform keeps
      // pidfds of up to eight processes it found alive as owners of shared
      // objects, a cache that may fill in any round.
      const size_t pidfds = CountPidfds();
      Say("counts " + std::to_string(CountEntries("/proc/self/task")) + " " +
          std::to_string(CountEntries("/proc/self/fd") - pidfds) + " " + std::to_string(pidfds));
    } else if (cmd == "fds") {
      Say("fds" + Descriptors());
    } else if (cmd == "set") {
      std::string name;
      DWORD value = 0;
      in >> name >> value;
      SetDword(kPalKey, Wide(name).c_str(), value);
      Say("ok");
    } else if (cmd == "secure") {
      // Security level 1 with the pre-shared key of a pass phrase written as
      // the agent writes it ("-": no key).
      std::string phrase;
      in >> phrase;
      SetDword(u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security", u"Level", 1);
      zyl::tcp::SecretBytes key;
      if (phrase != "-") {
        zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
        if (!zyl::tcp::DerivePreSharedKey(api, Wide(phrase), &key)) key.clear();
        if (key.empty()) {
          Say("failed");
          continue;
        }
      }
      Say(SUCCEEDED(zyl::tcp::WritePreSharedKey(key)) ? "ok" : "failed");
    } else if (cmd == "dnsname") {
      // The computer's fully qualified name: <host>.<domain>.
      std::string host, domain;
      in >> host >> domain;
      const WCHAR* key = u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
      const std::u16string h = Wide(host), d = Wide(domain);
      const bool ok =
          RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"Hostname", REG_SZ, h.c_str(),
                          static_cast<DWORD>((h.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS &&
          RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"Domain", REG_SZ, d.c_str(),
                          static_cast<DWORD>((d.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
      Say(ok ? "ok" : "failed");
    } else if (cmd == "host") {
      // A computer written into the agent's table as the agent lists it:
      // for the secured cases, whose computers have different pass phrases
      // (their agents would never meet) and name the server by its DNS name.
      std::string name, address;
      in >> name >> address;
      Say(KnowComputer(Wide(name).c_str(), inet_addr(address.c_str())) ? "ok" : "failed");
    } else if (cmd == "listen") {
      std::string port;
      in >> port;
      Say("ok " + std::to_string(pal.Listen(Wide(port).c_str(), &PeerServerCallback, nullptr, nullptr, 0, &listen)));
    } else if (cmd == "stoplisten") {
      Say("ok " + std::to_string(pal.StopListen(listen)));
    } else if (cmd == "connect") {
      std::string name, port;
      in >> name >> port;
      ULONG64 handle = 0;
      const HRESULT hr = pal.Connect(Wide(name).c_str(), Wide(port).c_str(), &PeerClientCallback,
                                     &PeerAlloc, &PeerFree, 0, &handle);
      Say("handle " + std::to_string(handle) + " " + std::to_string(hr));
    } else if (cmd == "send" || cmd == "ssend") {
      ULONG64 id = 0;
      size_t size = 0;
      unsigned seed = 0;
      in >> id >> size >> seed;
      void* data = Copy(size, seed);
      const HRESULT hr = cmd == "send" ? pal.Send(id, data, static_cast<DWORD>(size))
                                       : pal.ServerSend(listen, static_cast<DWORD>(id), data, static_cast<DWORD>(size));
      if (cmd == "ssend") ::free(data);  // the listener was given no free function
      Say("sent " + std::to_string(hr) + " " + std::to_string(Hash(Pattern(size, seed).data(), static_cast<DWORD>(size))));
    } else if (cmd == "sinfo" || cmd == "cinfo") {
      ULONG64 id = 0;
      DWORD code = 0;
      in >> id >> code;
      VARIANT v;
      VariantInit(&v);
      const HRESULT hr = cmd == "sinfo" ? pal.ServerGetConnectionInfo(listen, static_cast<DWORD>(id), code, &v)
                                        : pal.GetConnectionInfo(id, code, &v);
      Say("info " + std::to_string(hr) + " " + Text(v));
      VariantClear(&v);
    } else if (cmd == "disconnect") {
      ULONG64 handle = 0;
      in >> handle;
      Say("ok " + std::to_string(pal.Disconnect(handle)));
    } else if (cmd == "rawban") {
      // A raw peer announces a package larger than any buffer, then tries again.
      std::string address;
      int port = 0;
      in >> address >> port;
      auto open = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = inet_addr(address.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
          ::close(fd);
          return -1;
        }
        return fd;
      };
      auto closed_by_peer = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        while (::poll(&p, 1, 5000) == 1)
          if (::recv(fd, buf, sizeof(buf), 0) <= 0) return true;
        return false;
      };
      // Right after a link comes back the computer may still hold the peer
      // unreachable (its neighbour entry failed while the monitor's pings
      // went unanswered): a connect that does not get through reaches no
      // listener, so it is retried (bounded).
      int fd = -1;
      zyl::test::WaitUntil([&] { return (fd = open()) >= 0; }, 15s);
      BYTE prefix[4];
      grendam::WriteU32(prefix, grendam::MakeLengthPrefix(40000, {}));
      const bool sent = fd >= 0 && ::send(fd, prefix, 4, MSG_NOSIGNAL) == 4;
      const bool first_closed = sent && closed_by_peer(fd);
      if (fd >= 0) ::close(fd);
      fd = open();
      const bool second_refused = fd < 0 || closed_by_peer(fd);
      if (fd >= 0) ::close(fd);
      Say(std::string("rawban ") + (first_closed ? "closed" : "open") + " " +
          (second_refused ? "refused" : "accepted"));
    } else if (cmd == "stop") {
      Say("ok " + std::to_string(pal.Stop()));
    }
  }
  return 0;
}

namespace {

// Reads lines until one starts with `prefix`; events met on the way are kept.
class Peer {
 public:
  explicit Peer(zyl::test::ChildProcess child) : child_(std::move(child)) {}
  std::string Ask(const std::string& command, const std::string& prefix) {
    child_.WriteLine(command);
    return Await(prefix);
  }
  std::string Await(const std::string& prefix, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].rfind(prefix, 0) == 0) {
        std::string found = events_[i];
        events_.erase(events_.begin() + static_cast<long>(i));
        return found;
      }
    }
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->rfind(prefix, 0) == 0) return *line;
      if (line->rfind("event ", 0) == 0) events_.push_back(*line);
    }
    return "";
  }
  zyl::test::ChildProcess& child() { return child_; }
  // Forgets the events kept so far (those of a finished round).
  void DropEvents() { events_.clear(); }

 private:
  zyl::test::ChildProcess child_;
  std::vector<std::string> events_;
};

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Sends each size from the client (pattern seed i) and from the server (seed
// i + 100) on the connection `handle`/`id`; each side receives every message
// whole and in order.
void ExchangeBothWays(Peer& server, Peer& client, const std::string& handle, const std::string& id,
                      const std::vector<size_t>& sizes) {
  for (unsigned i = 0; i < sizes.size(); ++i) {
    const auto sent = Words(client.Ask("send " + handle + " " + std::to_string(sizes[i]) + " " + std::to_string(i), "sent"));
    ASSERT_EQ(sent.at(1), "0");
    const auto back = Words(server.Ask("ssend " + id + " " + std::to_string(sizes[i]) + " " + std::to_string(i + 100), "sent"));
    ASSERT_EQ(back.at(1), "0");
  }
  for (unsigned i = 0; i < sizes.size(); ++i) {
    const auto got = Words(server.Await("event server " + id + " 4"));
    ASSERT_EQ(got.size(), 6u) << "message " << i << " did not reach the server";
    EXPECT_EQ(got[4], std::to_string(sizes[i]));
    EXPECT_EQ(got[5], std::to_string(Hash(Pattern(sizes[i], i).data(), static_cast<DWORD>(sizes[i]))));
    const auto back = Words(client.Await("event client " + handle + " 2"));
    ASSERT_EQ(back.size(), 6u) << "message " << i << " did not reach the client";
    EXPECT_EQ(back[4], std::to_string(sizes[i]));
    EXPECT_EQ(back[5], std::to_string(Hash(Pattern(sizes[i], i + 100).data(), static_cast<DWORD>(sizes[i]))));
  }
}

TEST(TwoHosts, MessagesEventsSupervisionAndCleanShutdown) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  zyl::test::TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  vigrem::test::HostMonitors monitors(net);
  // Each computer's agent lists the other before the provider names it.
  zyl::test::HostAgents agents(net, {"SERVER0", "CLIENT1"});
  ASSERT_TRUE(agents.ListEachOther(90s));
  Peer server(net.StartChild(0, "grendam_peer"));
  Peer client(net.StartChild(1, "grendam_peer"));
  ASSERT_EQ(server.Await("ready"), "ready");
  ASSERT_EQ(client.Await("ready"), "ready");
  ASSERT_EQ(server.Ask("set WatchdogInterval 100", "ok"), "ok");
  ASSERT_EQ(server.Ask("set LifebeatTimeout 300", "ok"), "ok");
  ASSERT_EQ(client.Ask("set WatchdogInterval 100", "ok"), "ok");
  ASSERT_EQ(client.Ask("set LifebeatTimeout 300", "ok"), "ok");

  // Before any connection: the process with the provider loaded.
  const auto server_idle = Words(server.Ask("counts", "counts"));
  const auto client_idle = Words(client.Ask("counts", "counts"));
  std::string server_counts, client_counts, server_fds, client_fds;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(server.Ask("listen 5150", "ok"), "ok 0");
    // After the link came back the bridge may need a moment: connect until the
    // server answers (bounded).
    std::vector<std::string> connected;
    ASSERT_TRUE(zyl::test::WaitUntil([&] {
      connected = Words(client.Ask("connect SERVER0 5150", "handle"));
      return connected.size() == 3 && connected[2] == "0";
    }, 15s));
    ASSERT_EQ(connected.size(), 3u);
    ASSERT_EQ(connected[2], "0");
    const std::string handle = connected[1];
    const auto event1 = Words(server.Await("event server"));
    ASSERT_EQ(event1.size(), 6u);
    ASSERT_EQ(event1[3], "1");
    const std::string id = event1[2];

    ASSERT_NO_FATAL_FAILURE(
        ExchangeBothWays(server, client, handle, id, {1, 1024, 31440, 31441, 100000, 1u << 20}));
    EXPECT_EQ(server.Ask("sinfo " + id + " 1", "info"), "info 0 IP=010.213.000.002");
    EXPECT_NE(server.Ask("sinfo " + id + " 6", "info"), "info 0 -");
    EXPECT_EQ(client.Ask("cinfo " + handle + " 2", "info"), "info 0 SERVER0");
    EXPECT_EQ(client.Ask("cinfo " + handle + " 3", "info"), "info 0 5150");

    if (round == 0) {
      // The client's computer goes silent: the server's watchdog pings it,
      // the ping fails and the connection is dropped.
      ASSERT_TRUE(net.CutLink(1));
      EXPECT_NE(server.Await("event server " + id + " 2", 20s), "");
      // The client's watchdog finds the server silent and unreachable too.
      EXPECT_NE(client.Await("event client " + handle + " 1", 20s), "");
      ASSERT_TRUE(net.RestoreLink(1));
      // A peer on the client's computer announces an oversized package: it is
      // dropped and its address refused until the listener restarts.
      EXPECT_EQ(client.Ask("rawban " + zyl::test::TestNetwork::Address(0) + " 5150", "rawban"),
                "rawban closed refused");
    } else {
      // The listener ends: the client gets PAL_RUNDOWN.
      ASSERT_EQ(server.Ask("stoplisten", "ok"), "ok 0");
      EXPECT_NE(server.Await("event server " + id + " 2"), "");
      EXPECT_NE(client.Await("event client " + handle + " 1"), "");
    }
    if (round == 0) {
      ASSERT_EQ(server.Ask("stoplisten", "ok"), "ok 0");
    }
    ASSERT_EQ(client.Ask("stop", "ok"), "ok 0");
    // Counted after each round: the second round must leave exactly what the
    // first left (the platform's own reactor threads stay once started).
    // No engine thread is left (an engine runs at least six). The platform's
    // socket reactor may remain, a sanitizer's background thread, and the
    // platform's registry watcher: the engine watches the discovery
    // settings' revision key, which exists once the computer's agent has
    // run. A thread that was joined may still be leaving /proc for a moment.
    constexpr int kStaying = 3;
    auto settled = [&](Peer& peer, const std::vector<std::string>& idle, const std::string& first) {
      std::string counts;
      zyl::test::WaitUntil([&] {
        counts = peer.Ask("counts", "counts");
        const auto now = Words(counts);
        if (round > 0) {
          // No growth from one round to the next.
          const auto before = Words(first);
          return std::stoi(now.at(1)) <= std::stoi(before.at(1)) &&
                 std::stoi(now.at(2)) <= std::stoi(before.at(2));
        }
        return std::stoi(now.at(1)) <= std::stoi(idle.at(1)) + kStaying;
      }, 5s);
      return counts;
    };
    const std::string s = settled(server, server_idle, server_counts);
    const std::string c = settled(client, client_idle, client_counts);
    std::cout << "after round " << round << ": server " << s << ", client " << c << "\n";
    // What is open, so that a count that grew names what stayed.
    const std::string s_fds = server.Ask("fds", "fds"), c_fds = client.Ask("fds", "fds");
    EXPECT_LE(std::stoi(Words(s).at(1)), std::stoi(server_idle.at(1)) + kStaying);
    EXPECT_LE(std::stoi(Words(c).at(1)), std::stoi(client_idle.at(1)) + kStaying);
    EXPECT_LE(std::stoi(Words(s).at(3)), 8) << s_fds;
    EXPECT_LE(std::stoi(Words(c).at(3)), 8) << c_fds;
    server.DropEvents();
    client.DropEvents();
    if (round == 0) {
      server_counts = s;
      client_counts = c;
      server_fds = s_fds;
      client_fds = c_fds;
    } else {
      EXPECT_LE(std::stoi(Words(s).at(1)), std::stoi(Words(server_counts).at(1)));
      EXPECT_LE(std::stoi(Words(s).at(2)), std::stoi(Words(server_counts).at(2)))
          << "after the first round: " << server_fds << "\nnow: " << s_fds;
      EXPECT_LE(std::stoi(Words(c).at(1)), std::stoi(Words(client_counts).at(1)));
      EXPECT_LE(std::stoi(Words(c).at(2)), std::stoi(Words(client_counts).at(2)))
          << "after the first round: " << client_fds << "\nnow: " << c_fds;
    }
  }
  server.child().WriteLine("quit");
  client.child().WriteLine("quit");
  EXPECT_EQ(server.child().Wait(10s), 0);
  EXPECT_EQ(client.child().Wait(10s), 0);
}

// Points the current process's machine instance at a host's root while it
// writes certificates there.
class HostRoot {
 public:
  explicit HostRoot(const std::string& root) : previous_(getenv("ZYL_ROOT") ? getenv("ZYL_ROOT") : "") {
    setenv("ZYL_ROOT", root.c_str(), 1);
  }
  ~HostRoot() { setenv("ZYL_ROOT", previous_.c_str(), 1); }

 private:
  std::string previous_;
};

struct SecureCase {
  const char* name;
  bool server_certificate;  // in the server's personal store, issued by the plant authority
  bool client_trusts;       // the authority is in the client's root store
  const char* server_phrase;  // pass phrase of the pre-shared key ("-": none)
  const char* client_phrase;
  bool connects;
};

// Neither side holding a key leaves only certificate security to connect;
// without a certificate only the key can. A certificate that does not
// validate never falls back to the key, and different keys never connect.
const SecureCase kSecureCases[] = {
    {"certificate", true, true, "-", "-", true},
    {"pre_shared_key", false, true, "plant-phrase", "plant-phrase", true},
    {"untrusted_certificate_never_falls_back", true, false, "plant-phrase", "plant-phrase", false},
    {"different_keys", false, true, "plant-phrase", "other-phrase", false},
};

void PrintTo(const SecureCase& c, std::ostream* os) { *os << c.name; }

class SecuredHosts : public ::testing::TestWithParam<SecureCase> {};

TEST_P(SecuredHosts, ConnectAndCarryMessagesBothWays) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  const SecureCase& c = GetParam();
  zyl::test::TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  {
    zyl::test::TestPki pki("Plant Root CA");
    {
      HostRoot root(net.Root(0));
      if (c.server_certificate) {
        pki.WriteCa("MY", "plant_ca");
        zyl::test::LeafOptions leaf;
        leaf.common_name = "server0.example.test";
        leaf.dns_names = {"server0.example.test"};
        pki.Issue("MY", "server0", leaf);
      }
    }
    HostRoot root(net.Root(1));
    if (c.client_trusts) pki.WriteCa("ROOT", "plant_ca");
  }
  vigrem::test::HostMonitors monitors(net);
  Peer server(net.StartChild(0, "grendam_peer"));
  Peer client(net.StartChild(1, "grendam_peer"));
  ASSERT_EQ(server.Await("ready"), "ready");
  ASSERT_EQ(client.Await("ready"), "ready");
  ASSERT_EQ(server.Ask("dnsname server0 example.test", "ok"), "ok");
  ASSERT_EQ(server.Ask(std::string("secure ") + c.server_phrase, "ok"), "ok");
  ASSERT_EQ(client.Ask(std::string("secure ") + c.client_phrase, "ok"), "ok");
  ASSERT_EQ(client.Ask("set SSPIHandshakeTimeout 5000", "ok"), "ok");
  ASSERT_EQ(client.Ask("host server0.example.test " + zyl::test::TestNetwork::Address(0), "ok"), "ok");
  ASSERT_EQ(server.Ask("listen 5150", "ok"), "ok 0");

  // The bridge may need a moment after the hosts came up: a plain TCP
  // refusal is retried (bounded); a failed handshake is the answer.
  std::vector<std::string> connected;
  ASSERT_TRUE(zyl::test::WaitUntil([&] {
    connected = Words(client.Ask("connect server0.example.test 5150", "handle"));
    return connected.size() == 3 && (connected[2] == "0" || !c.connects);
  }, 15s));
  if (!c.connects) {
    EXPECT_NE(connected.at(2), "0");
    // The server never reported the connection.
    EXPECT_EQ(server.Await("event server", 500ms), "");
    server.child().WriteLine("quit");
    client.child().WriteLine("quit");
    EXPECT_EQ(server.child().Wait(10s), 0);
    EXPECT_EQ(client.child().Wait(10s), 0);
    return;
  }
  const std::string handle = connected[1];
  const auto event1 = Words(server.Await("event server"));
  ASSERT_EQ(event1.size(), 6u);
  ASSERT_EQ(event1[3], "1");
  const std::string id = event1[2];

  // Around the chunk limits of both modes, up to 1 MiB.
  ASSERT_NO_FATAL_FAILURE(
      ExchangeBothWays(server, client, handle, id, {1, 9440, 9441, 31440, 31441, 100000, 1u << 20}));
  ASSERT_EQ(client.Ask("stop", "ok"), "ok 0");
  EXPECT_NE(server.Await("event server " + id + " 2"), "");
  ASSERT_EQ(server.Ask("stoplisten", "ok"), "ok 0");
  server.child().WriteLine("quit");
  client.child().WriteLine("quit");
  EXPECT_EQ(server.child().Wait(10s), 0);
  EXPECT_EQ(client.child().Wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Security, SecuredHosts, ::testing::ValuesIn(kSecureCases),
                         [](const ::testing::TestParamInfo<SecureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grendam_test
