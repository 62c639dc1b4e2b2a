// Remote commands between two test hosts: each host runs the command
// language and the remote commands in an agent process of its own, joined
// by UDP datagrams between the hosts' addresses, and a caller process on
// host A waits for the reply of its command to host B.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "agent/remote_commands.h"
#include "agent/tests/command_test_host.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace zyl::agent {
namespace {

using test::Narrow;
using test::Wide;
using zyl::test::TestNetwork;

constexpr uint16_t kPort = 47611;

// One agent: computer names map to host addresses; what arrives on the
// port goes to the remote commands as the telegram interpreter hands it on.
class UdpAgent : public IRemoteCommandHost {
 public:
  UdpAgent(std::u16string name, std::map<std::u16string, std::string> addresses)
      : host("<ComputerList><Computer>" + Narrow(name) + "</Computer></ComputerList>"),
        language(&host),
        commands(this),
        name_(std::move(name)),
        addresses_(std::move(addresses)) {}
  ~UdpAgent() override {
    std::lock_guard<std::mutex> lock(pool_lock_);
    for (std::thread& thread : pool_) thread.join();
  }

  bool Bind(const std::string& address) {
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kPort);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    timeval timeout{0, 200000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  // Receives until `quit`.
  void Receive(const std::atomic<bool>& quit) {
    std::string buffer(65536, '\0');
    while (!quit) {
      const ssize_t got = recv(socket_, buffer.data(), buffer.size(), 0);
      if (got <= 0) continue;
      const std::u16string text = Wide(buffer.substr(0, static_cast<size_t>(got)));
      if (text.rfind(u"<UBXCommandReply>", 0) == 0) {
        zyl::test::ChildSay("reply " + std::to_string(commands.OnReplyTelegram(text.c_str())));
      } else {
        commands.OnCommandTelegram(text.c_str());
      }
    }
    close(socket_);
  }

  const WCHAR* LocalName() override { return name_.c_str(); }
  DWORD TickCount() override {
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
  }
  bool QueueWork(std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(pool_lock_);
    pool_.emplace_back(std::move(work));
    return true;
  }
  HRESULT SendToHost(const WCHAR* host_name, const WCHAR* text) override {
    auto it = addresses_.find(host_name);
    if (it == addresses_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, it->second.c_str(), &to.sin_addr);
    const std::string bytes = Narrow(text);
    return sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(bytes.size())
               ? S_OK
               : E_FAIL;
  }
  HRESULT SendMulticast(const WCHAR*) override { return E_NOTIMPL; }
  HRESULT RunBuiltIn(const WCHAR* body, CommandOrigin origin, BSTR* answer) override {
    return language.TalkByString(body, answer, origin);
  }
  HRESULT RunTyped(const WCHAR*, const WCHAR*, BSTR*) override {
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT PassToProjectManager(const WCHAR*) override { return S_OK; }

  test::RecordingCommandHost host;
  CCommandLanguage language;
  CRemoteCommands commands;

 private:
  std::u16string name_;
  std::map<std::u16string, std::string> addresses_;
  int socket_ = -1;
  std::mutex pool_lock_;
  std::vector<std::thread> pool_;
};

// args: own name, own address, then name=address of the other computers.
// stdin: "send <command>" routes a local caller's command; "raw <computer>
// <text>" sends a datagram; "calls" lists
// what the command host was asked; "quit".
ZYL_CHILD(udp_command_agent) {
  std::map<std::u16string, std::string> addresses;
  for (size_t i = 2; i < args.size(); ++i) {
    const size_t equals = args[i].find('=');
    addresses[Wide(args[i].substr(0, equals))] = args[i].substr(equals + 1);
  }
  UdpAgent agent(Wide(args.at(0)), addresses);
  if (!agent.Bind(args.at(1))) return 2;
  std::atomic<bool> quit{false};
  std::thread receiver([&] { agent.Receive(quit); });
  zyl::test::ChildSay("ready");
  while (auto line = zyl::test::ChildHear(60s)) {
    if (line->rfind("send ", 0) == 0) {
      const std::u16string command = Wide(line->substr(5));
      xml::xmlNode root;
      xml::xmlLoad(command.c_str(), &root);
      zyl::test::ChildSay("routed " + std::to_string(agent.commands.Route(root, command.c_str(), CommandOrigin::kLocalUser)));
    } else if (line->rfind("raw ", 0) == 0) {
      // raw <computer> <text>: a datagram as another agent would send it.
      const std::string rest = line->substr(4);
      const size_t blank = rest.find(' ');
      agent.SendToHost(Wide(rest.substr(0, blank)).c_str(), Wide(rest.substr(blank + 1)).c_str());
      zyl::test::ChildSay("raw sent");
    } else if (*line == "calls") {
      std::string calls = "calls";
      for (const std::string& call : agent.host.Calls()) calls += " " + call;
      zyl::test::ChildSay(calls);
    } else if (*line == "quit") {
      break;
    }
  }
  quit = true;
  receiver.join();
  return 0;
}

std::string Command(const std::string& id, const std::string& body, const char* timeout = nullptr) {
  return "<UBXCommand><Header><Host>BRAVO</Host><Type>Built-In</Type><UniqueID>" + id +
         "</UniqueID><CallerID>hosts.test.caller</CallerID><Sender>ALPHA</Sender>" +
         (timeout ? std::string("<TimeOut>") + timeout + "</TimeOut>" : std::string()) + "</Header>" + body +
         "</UBXCommand>";
}

std::string NextLineStarting(zyl::test::ChildProcess& child, const std::string& prefix) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    auto line = child.ReadLine(5s);
    if (!line) break;
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  return "nothing";
}

TEST(AgentRemoteCommandHostsTest, ACommandFromAToBAndItsReplyAcrossHosts) {
  ZYL_SKIP_IF_NO_TEST_NETWORK();
  TestNetwork net(2);
  ASSERT_TRUE(net.ok()) << net.error();
  zyl::test::ChildProcess alpha = net.StartChild(
      0, "udp_command_agent", {"ALPHA", TestNetwork::Address(0), "BRAVO=" + TestNetwork::Address(1)});
  zyl::test::ChildProcess bravo = net.StartChild(
      1, "udp_command_agent", {"BRAVO", TestNetwork::Address(1), "ALPHA=" + TestNetwork::Address(0)});
  ASSERT_TRUE(alpha.WaitForLine("ready", 10s));
  ASSERT_TRUE(bravo.WaitForLine("ready", 10s));

  // The caller on A waits in a process of its own.
  const std::string id = "Global\\Command(424242:1:7)";
  zyl::test::ChildProcess caller = net.StartChild(0, "command_caller", {id});
  ASSERT_TRUE(caller.WaitForLine("waiting", 10s));
  alpha.WriteLine("send " + Command(id, "<GetComputerList/>"));
  EXPECT_EQ(NextLineStarting(alpha, "routed"), "routed 0");
  EXPECT_EQ(caller.ReadLine(15s).value_or("no reply"),
            "0x00000000 <ComputerList><Computer>BRAVO</Computer></ComputerList>");
  EXPECT_EQ(caller.Wait(10s), 0);
  EXPECT_EQ(NextLineStarting(alpha, "reply"), "reply 0");

  // Remote settings are refused on B, and the refusal comes back.
  const std::string refused = "Global\\Command(424242:2:7)";
  zyl::test::ChildProcess second = net.StartChild(0, "command_caller", {refused});
  ASSERT_TRUE(second.WaitForLine("waiting", 10s));
  alpha.WriteLine("send " + Command(refused, "<NewSettings><Restart>1</Restart></NewSettings>"));
  EXPECT_EQ(second.ReadLine(15s).value_or("no reply"), "0x80070005 ");
  EXPECT_EQ(second.Wait(10s), 0);
  EXPECT_EQ(NextLineStarting(alpha, "reply"), "reply 0");

  // TimeOut 0: B runs it and sends nothing back.
  alpha.WriteLine("send " + Command("Global\\Command(424242:3:7)", "<ReadSecSettings/>", "0"));
  EXPECT_EQ(NextLineStarting(alpha, "routed"), "routed 0");
  EXPECT_TRUE(zyl::test::WaitUntil(
      [&] {
        bravo.WriteLine("calls");
        return NextLineStarting(bravo, "calls") == "calls computers security";
      },
      10s));

  // Replies that A awaits no longer, or never did, are refused: one that
  // names a server event of A, and the first reply again.
  const std::string denied = "reply " + std::to_string(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  for (const std::string& named : {std::string("Global\\IsolateServerOnFault"), id}) {
    bravo.WriteLine("raw ALPHA <UBXCommandReply><Header><UniqueID>" + named +
                    "</UniqueID><hresult>0x00000000</hresult></Header><Result>forged</Result></UBXCommandReply>");
    EXPECT_EQ(NextLineStarting(alpha, "reply"), denied);
  }

  for (auto* agent : {&alpha, &bravo}) {
    agent->WriteLine("quit");
    EXPECT_EQ(agent->Wait(10s), 0);
  }
}

}  // namespace
}  // namespace zyl::agent
