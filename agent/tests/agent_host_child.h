// A test host's agent socket side in a child process (the real socket
// layer and reception with a saying interpreter), driven through its input;
// shared by the agent's host tests and the redundancy LAN's.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_helpers.h"
#include "agent/agent_security.h"
#include "agent/proxy_table.h"
#include "agent/socket_comm.h"
#include "agent/telegram_reception.h"
#include "agent/telegram_receive_queue.h"
#include "agent/telegram_sender.h"
#include "agent/tests/agent_test_util.h"
#include "agent/tests/host_commands.h"
#include "platform/base/win_time.h"
#include "platform/net/winsock.h"
#include "platform/registry/registry_api.h"

namespace zyl::agent::test {

class SayingInterpreter : public ITelegramInterpreter {
 public:
  void interpretTelegram(const WCHAR* text, WORD version) override {
    std::u16string wide(text);
    Say("got V" + std::to_string(version) + " " + std::string(wide.begin(), wide.end()));
  }
};

// The agent's socket side: receives into the reception, resolves proxy
// names through the proxy table.
class HostAgent : public CSocketComm {
 public:
  HostAgent(ILocalAdapter* adapter, CAgentSecurity* security, CTelegramReceiveQueue* queue,
            ITelegramInterpreter* interpreter)
      : CSocketComm(adapter), reception(security, this, queue, interpreter, &proxies) {}
  CProxyTable proxies;
  CTelegramReception reception;

 protected:
  void Receive(BYTE* bytes, DWORD length, DWORD source, WORD port) override {
    reception.onReceiveSocketTelegram(bytes, length, source, port);
  }
  DWORD ResolveHost(const WCHAR* host) override { return proxies.Lookup(host); }
};

// args: address, Level, CompatMode, MulticastPort, PortInbound,
// MulticastProxy ("-" for none), ReceiveBuffer. Then commands on stdin:
// "send <text>", "unicast <address> <text>", "flood <n>", "pause <ms>",
// "stats", "errors", "raw <address> <port> [text]", "quit".
inline int RunAgentHost(const std::vector<std::string>& args) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  test::ConfigureSecureAgent();
  PutDword(kDiscoverySecurityKey, u"Level", std::stoul(args.at(1)));
  PutDword(kDiscoverySecurityKey, u"CompatMode", std::stoul(args.at(2)));
  PutDword(kDiscoveryKey, u"MulticastPort", std::stoul(args.at(3)));
  PutDword(kDiscoverySecurityKey, u"PortInbound", std::stoul(args.at(4)));
  PutDword(kDiscoveryKey, u"ReceiveBuffer", std::stoul(args.at(6)));
  const std::u16string proxies = args.at(5) == "-" ? u"" : Wide(args.at(5));
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"MulticastProxy", REG_SZ, proxies.c_str(),
                  static_cast<DWORD>((proxies.size() + 1) * sizeof(WCHAR)));
  CAgentSecurity security;
  if (security.InitializeSecurity() != S_OK) return 4;

  DWORD local = 0;
  TextToAddress(Wide(args.at(0)).c_str(), &local);
  FixedAdapter adapter(local);
  SayingInterpreter interpreter;
  CTelegramReceiveQueue queue(&interpreter);
  HostAgent agent(&adapter, &security, &queue, &interpreter);
  agent.proxies.ReadList();
  CTelegramSender sender(&agent, &security);
  sender.ReadProxyList();
  const HRESULT init = agent.initComm();
  if (init != S_OK) {
    Say("initComm failed " + std::to_string(init));
    return 5;
  }
  Say("ready receivers V1=" + std::to_string(agent.HasReceiverV1()) +
      " V2=" + std::to_string(agent.HasReceiverV2()));

  const auto carry_out = [&](const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "send") {
      Say("sent " + std::to_string(sender.sendMulticast(Wide(rest).c_str(), kSendAll)));
    } else if (command == "unicast") {
      const std::string to = rest.substr(0, rest.find(' '));
      const std::string text = rest.substr(rest.find(' ') + 1);
      Say("sent " + std::to_string(sender.sendToHost(Wide(to).c_str(), HostSecurity{1, true},
                                                     Wide(text).c_str(), kSendAll)));
    } else if (command == "flood") {
      const int count = std::stoi(rest);
      const std::u16string text = u"<UBXObject>" + std::u16string(2000, u'x') + u"</UBXObject>";
      for (int i = 0; i < count; ++i) sender.sendMulticast(text.c_str(), kSendV2);
      Say("flooded");
    } else if (command == "pause") {
      Say("pausing");
      Sleep(static_cast<DWORD>(std::stoul(rest)));
      Say("resumed");
    } else if (command == "stats") {
      const auto& c = agent.reception.Counters();
      Say("stats received=" + std::to_string(c.received) + " redundant=" +
          std::to_string(c.redundant) + " ignored=" + std::to_string(c.ignored) +
          " proxied=" + std::to_string(c.proxied) + " overflow=" +
          std::to_string(agent.OverflowCount()));
    } else if (command == "raw") {
      // raw <address> <port> [text]: one datagram from a plain socket.
      std::istringstream parts(rest);
      std::string to, port, text;
      parts >> to >> port;
      std::getline(parts >> std::ws, text);
      SOCKET raw = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(static_cast<WORD>(std::stoul(port)));
      target.sin_addr.s_addr = inet_addr(to.c_str());
      const int n = sendto(raw, text.data(), text.size(), 0,
                           reinterpret_cast<sockaddr*>(&target), sizeof target);
      closesocket(raw);
      Say("raw " + std::to_string(n));
    } else if (command == "errors") {
      const auto& c = agent.reception.Counters();
      Say("errors parse=" + std::to_string(c.parseErrors) +
          " ignored=" + std::to_string(c.ignored));
    }
  };
  RunHostCommands(carry_out, [&](const MSG& msg) { return agent.NotifyWndProc(msg); });
  queue.StopThread();
  agent.cleanUpComm();
  WSACleanup();
  return 0;
}

}  // namespace zyl::agent::test
