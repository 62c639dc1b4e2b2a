// Two test computers (network namespaces) with the Harbek program on the
// first: the shared key and the TCP provider on protocol 1 set on both, the
// program registered and started as a service, and an application child
// (data_path_host_app) installed at it through COM. Tests of the data path
// and of the central client drive their remote client on the second host.
// One test thread owns a HarbekHosts; it starts and ends the child processes.
//
// The scripted remote client child "data_path_host_client" (optional
// argument: the client provider library, by default the TCP one) takes
// one command a line and answers one line:
//   connect <address> <port>  -> "connected <server side id>" (connect request)
//   calls <n>                 -> "calls <done>" (synchronous echo calls)
//   await-telegram            -> "telegram <msg> <send-to id> <connect id>"
//   await-rundown             -> "rundown" / "no rundown"
//   rundowns                  -> "rundowns <n>"
//   disconnect                -> "disconnected <hr>" (PAL_Disconnect)
//   garbage <n>               -> "garbage <hr>" (sends n bytes 0xFF as one telegram)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace harbek_test {

// The service the application child installs.
extern const char16_t* const kHostService;
// The remote client's side of its logical connection.
inline constexpr uint32_t kClientSide = 0x00010001;
inline constexpr uint16_t kConnectID = 0x0101;

struct HarbekHosts {
  // Lays out the library directory and both hosts with their settings; the
  // protocol listens on `port`. Returns an empty string or what failed.
  std::string Start(const std::string& port);
  // Starts the program on host 0 and waits for its "Service started".
  std::string StartHarbek();
  // Starts the application child on host 0 and waits for its installation
  // on the protocols of `protocol_flags` (a number, by default TCP's 0x2).
  std::string StartApp(const std::string& protocol_flags = "2");
  // Ends the program (if it still runs), then the application, then the hosts.
  void Stop();
  // Asks the application child one line (see data_path_host_app).
  std::string AskApp(const std::string& command);

  std::string lib_dir;
  std::unique_ptr<zyl::test::TestNetwork> net;
  zyl::test::ChildProcess harbek;
  zyl::test::ChildProcess app;
};

}  // namespace harbek_test
