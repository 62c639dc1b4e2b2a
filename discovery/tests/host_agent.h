// The agent of a test host (a network namespace with its own instance):
// the host configured as a computer of the plant, its agent started and
// kept, and the end of a test's hosts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ostrig.h"
#include "platform/base/types.h"
#include "tests/support/child_process.h"
#include "tests/support/test_hosts.h"

namespace zyl::test {

// A value under HKEY_LOCAL_MACHINE of the calling process's instance.
void PutText(const WCHAR* key, const WCHAR* name, const std::u16string& value);
void PutDword(const WCHAR* key, const WCHAR* name, DWORD value);

// Inside a test host: the instance becomes the computer `name` at `address`
// on eth0, with remote and secure discovery (security Level 1, one pass
// phrase for every host, the product's objects for the group "users"), with
// a tick of 100 ms and echo waits of 300 ms.
// 0, or 6 when the pass phrase could not be set.
int ConfigureHostDiscovery(const std::u16string& name, const std::string& address);
// The agent is registered, the calling thread enters the multithreaded
// apartment and the agent is started and kept in *kept (the caller releases
// it before CoUninitialize). 0, or 2 (registration), 3 (apartment), 4 (start).
int StartConfiguredAgent(IOstrigComp** kept);
// Both of the above.
int StartHostAgent(const std::u16string& name, const std::string& address, IOstrigComp** kept);

// Inside a test host: whether this computer's agent lists the computer
// `peer`, waiting at most `bound`. An agent addresses a command's reply to
// the caller's computer by the address that computer announced and drops
// the reply while it has none; a caller therefore commands a host once that
// host's agent lists the caller.
bool AgentListsComputer(const std::u16string& peer, std::chrono::seconds bound);

// The discovery agents of a test network's hosts, for a program whose
// subject is not discovery: host i becomes the computer names[i] at
// TestNetwork::Address(i) (ConfigureHostDiscovery), and a child of the host
// starts its agent and keeps it until the end. Started before the host's
// other programs, as a computer starts them.
class HostAgents {
 public:
  HostAgents(const TestNetwork& net, std::vector<std::string> names);
  ~HostAgents();
  HostAgents(const HostAgents&) = delete;
  HostAgents& operator=(const HostAgents&) = delete;
  // Whether every agent has started and lists every other host, waiting at
  // most `bound`.
  bool ListEachOther(std::chrono::seconds bound);

 private:
  std::vector<ChildProcess> keepers_;
  std::vector<std::string> names_;
};

// Stops the monitors, removes the hosts (the agents end with their
// instances) and waits until every process of the test has ended.
void EndHosts(std::vector<ChildProcess>* monitors, std::unique_ptr<TestNetwork>* net);

}  // namespace zyl::test
