// The central communication of a test computer (network namespace) for RPC
// links between test computers (the redundancy control's, the remote-call
// endpoint's), as shipped: secure mode with the shared
// key and the inbound port, the TCP provider on protocol 1 both ways, Harbek
// and Corvale started as services of the host's instance, the calling thread
// in the multithreaded apartment. The host's discovery agent is stood in for
// by its computer-name block, which names every test computer with its
// address on the terminal bus (the transport resolves a computer's name
// only so). Used by one thread of a child running in the host.
#pragma once

#include <string>

#include "agent/name_resolver_writer.h"
#include "central/access/brandock/tests/rpc_lib_road_support.h"

namespace rpc_lib_road {

// The names of the test computers, host 0 first.
inline const char16_t* const kTestComputers[] = {u"HOSTA", u"HOSTB", u"HOSTC"};

class CentralCommunication {
 public:
  CentralCommunication() = default;
  ~CentralCommunication() { Stop(); }
  CentralCommunication(const CentralCommunication&) = delete;
  CentralCommunication& operator=(const CentralCommunication&) = delete;

  // An empty string, or what failed.
  std::string Start();
  // Start as test computer `host`: the instance's computer name becomes
  // kTestComputers[host] first.
  std::string Start(int host);
  // False when a program did not end.
  bool Stop();
  // The longest Stop() takes.
  static constexpr std::chrono::milliseconds kStopWait = RoadPrograms::kStopWait;

 private:
  zyl::agent::CShmNameResolverWriter computers_;
  RoadPrograms programs_;
  bool com_ = false;
};

}  // namespace rpc_lib_road
