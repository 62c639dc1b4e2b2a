// A redundancy state server's client of the redundancy control (a
// multi-client) on a test computer of its own: the child
// "tandrel_multi_client" starts the computer's central communication,
// connects to the named server's RPC handler, announces itself as a
// redundancy state server does and says what the server sends. Include in
// one source file of a test binary (it defines the child).
#pragma once

#include <chrono>
#include <string>

#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "redundancy/control/mc_map.h"
#include "redundancy/control/rpc_handler_base.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "central/access/brandock/tests/central_hosts.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace tandrel_test {

using namespace zyl::redundancy;
using zyl::test::ChildSay;

// A redundancy state server's client of the redundancy control (a
// multi-client): the client side of the RPC handler's base without a server.
class MultiClient : public CRPCHandlerBase {
 public:
  explicit MultiClient(const std::u16string& server) : CRPCHandlerBase(server, nullptr) {}
  ~MultiClient() override { Shutdown(); }
  // Connected to the server (the client's connect thread tries every 5 s).
  bool ConnectPartner() override {
    if (!client_ || !client_->Connect()) return false;
    partner_server_id_ = client_->connection_id();
    return true;
  }
  BOOL ServerHandler(const RPCMessage&) override { return FALSE; }
  // Says what the server sends: "state <text> <ansi|utf16>", "version <n>".
  BOOL ClientHandler(const RPCMessage& message) override {
    if (!message.has_data) return TRUE;
    if (message.kind == RPC_IS_MC) {
      std::u16string text;
      const HRESULT form = DecodeTelegram(message.bytes.data(), message.bytes.size(), &text);
      ChildSay("state " + zyl::platform::Utf16ToUtf8Lossy(message.text) +
               (form == kTelegramNoHeader ? " ansi" : " utf16"));
    } else if (message.kind == RPC_IS_MC_VERSION && message.bytes.size() == 4) {
      DWORD version = 0;
      for (int i = 3; i >= 0; --i) version = version << 8 | message.bytes[static_cast<size_t>(i)];
      ChildSay("version " + std::to_string(version));
    }
    return TRUE;
  }
  // As a redundancy state server announces itself: its version (4 bytes,
  // least significant first), its name in the form of its version, and its
  // version again.
  bool Announce(const std::u16string& name, DWORD version) {
    OutMessage announced;
    announced.kind = RPC_IS_RS_VERSION;
    announced.is_text = false;
    for (int i = 0; i < 4; ++i) announced.raw.push_back(static_cast<BYTE>(version >> (8 * i)));
    OutMessage named;
    named.kind = RPC_IS_MC;
    named.text = name;
    return Send2Server(announced, false) &&
           Send2Server(named, version > kVersionWithUnicodeTelegrams) &&
           Send2Server(announced, false);
  }
};

}  // namespace tandrel_test

// A multi-client on its own computer. args: its name, the server's computer,
// its version (decimal). Says "announced" once connected and announced (or
// "failed <what>"), then what the server sends (see MultiClient). Ends when
// its input closes.
ZYL_CHILD(tandrel_multi_client) {
  const std::u16string computer = u"HOSTC";
  RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                  u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                  u"ComputerName", REG_SZ, computer.c_str(),
                  static_cast<DWORD>((computer.size() + 1) * sizeof(WCHAR)));
  rpc_lib_road::CentralCommunication central;
  const std::string failed = central.Start();
  if (!failed.empty()) {
    zyl::test::ChildSay("failed " + failed);
    return 2;
  }
  {
    tandrel_test::MultiClient client(zyl::platform::Utf8ToUtf16Lossy(args.at(1)));
    if (!client.Start() || !client.StartClient()) {
      zyl::test::ChildSay("failed start");
      return 3;
    }
    if (!zyl::test::WaitUntil([&] { return client.ConnectPartner(); }, std::chrono::seconds(60))) {
      zyl::test::ChildSay("failed connect");
      return 4;
    }
    zyl::test::ChildSay(client.Announce(zyl::platform::Utf8ToUtf16Lossy(args.at(0)),
                                        static_cast<DWORD>(std::stoul(args.at(2))))
                            ? "announced"
                            : "failed announce");
    while (zyl::test::ChildHear(std::chrono::seconds(600))) {
    }
  }
  return central.Stop() ? 0 : 5;
}
