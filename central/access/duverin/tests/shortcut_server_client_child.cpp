// A client process of the local shortcut for the server access layer's
// tests: it connects to a service with the client side of the shortcut,
// reports the events it gets, and on command opens a connection's channel
// pair, calls the server and answers the server's requests.
//
//   args: <service id> <connections>
//   says: "server <pid>" (first), "event <event> <connect id>" (from the worker),
//         "opened", "answer <result> <body>", "served <body>"
//   hears: "open <connect id>", "call <text>", "serve", "exit"
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "central/access/tibbert/shortcut_client.h"
#include "central/access/tests/server_channel_peer.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/thread/process.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;

// The worker reports a connection's events while later connections are
// still being made; those lines wait until "server <pid>" is said, which is
// always the first line.
std::mutex said_lock;
bool server_said = false;
std::vector<std::string> held_lines;

HRESULT OnEvent(uint64_t, uint32_t, uint32_t, uint16_t connect_id, uint16_t event) {
  std::string line = "event " + std::to_string(event) + " " + std::to_string(connect_id);
  std::lock_guard<std::mutex> hold(said_lock);
  if (server_said) {
    zyl::test::ChildSay(line);
  } else {
    held_lines.push_back(std::move(line));
  }
  return S_OK;
}

void SayServer(uint32_t server_pid) {
  std::lock_guard<std::mutex> hold(said_lock);
  zyl::test::ChildSay("server " + std::to_string(server_pid));
  for (const std::string& line : held_lines) zyl::test::ChildSay(line);
  held_lines.clear();
  server_said = true;
}

}  // namespace

ZYL_CHILD(cal_local_client) {
  if (args.size() < 2) return 2;
  std::u16string text(args[0].begin(), args[0].end());
  UUID service{};
  if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(text.data()), &service) != RPC_S_OK) return 3;
  int connections = std::stoi(args[1]);
  auto* client = new CCALClientLocalConnection();
  uint32_t server_pid = 0;
  for (int i = 1; i <= connections; ++i) {
    HRESULT hr = client->Connect(&OnEvent, static_cast<uint64_t>(i), service, &server_pid,
                                 static_cast<uint32_t>(i));
    if (hr != S_OK) {
      zyl::test::ChildSay("connect-failed " + std::to_string(hr));
      return 4;
    }
  }
  SayServer(server_pid);
  ServerChannelPeer peer;
  uint16_t send_id = 0x300;
  for (;;) {
    auto line = zyl::test::ChildHear(60s);
    if (!line || *line == "exit") break;
    if (line->rfind("open ", 0) == 0) {
      uint16_t connect_id = static_cast<uint16_t>(std::stoi(line->substr(5)));
      HRESULT hr = peer.OpenLocal(server_pid, GetCurrentProcessId(), connect_id);
      zyl::test::ChildSay(hr == S_OK ? "opened" : "open-failed");
    } else if (line->rfind("call ", 0) == 0) {
      std::string body = line->substr(5);
      peer.Write(0, 4, ++send_id, std::vector<uint8_t>(body.begin(), body.end()));
      auto answer = peer.Next(20s);
      char result[16];
      std::snprintf(result, sizeof(result), "%08X",
                    answer ? static_cast<unsigned>(answer->caller.Result) : 0u);
      zyl::test::ChildSay(
          std::string("answer ") + result + " " +
          (answer ? std::string(answer->body.begin(), answer->body.end()) : "none"));
    } else if (*line == "serve") {
      auto request = peer.Next(20s);
      if (!request) {
        zyl::test::ChildSay("served none");
        continue;
      }
      peer.Write(0, 5, request->header.HighWord, {'p', 'o', 'n', 'g'});
      zyl::test::ChildSay("served " + std::string(request->body.begin(), request->body.end()));
    }
  }
  peer.Close();
  client->Close();
  client->Release();
  return 0;
}
