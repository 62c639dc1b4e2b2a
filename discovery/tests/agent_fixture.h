// A test instance with the agent program registered as the local server of
// the agent object: the discovery library's requests start it on demand.
// The test thread is in the multithreaded apartment. At the end every
// process the test started (the agent included) has ended.
#pragma once

#include <string>

#include "ostrig.h"
#include "platform/base/types.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {

class ScarrowAgentTest : public InstanceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Registers the agent program in the instance and starts it: one
  // reference is kept until the test ends, so that the agent runs as it
  // does as a service rather than ending between two requests.
  void RegisterAgent();
  // The agent object, for what the test does beside the library (creating
  // objects of a test type); the caller releases it.
  static IOstrigComp* Agent();
  // Creates an object "<this computer>:<type>:<name>:0" in state `state`.
  static LONG CreateObject(const std::u16string& type, const std::u16string& name,
                           const std::u16string& state = u"Running");
  IOstrigComp* kept_ = nullptr;

 public:
  // Waits (bounded) until every process this test started has ended.
  static bool AllProcessesEnded();
};

std::string Narrow(const std::u16string& text);

// Machine settings of the instance (HKLM).
void PutMachineText(const WCHAR* key, const WCHAR* name, const std::u16string& value);
void PutMachineDword(const WCHAR* key, const WCHAR* name, DWORD value);

// Inside a test host: names the computer, lets the discovery run over eth0
// with `address`, with remote communication, the secure communication of
// level 1 and the pass phrase `phrase` (set with the program `zylpsk`).
// 0, or 6 when the pass phrase could not be set.
int ConfigureHostDiscovery(const std::u16string& computer, const std::string& address, const std::string& phrase,
                           const char* zylpsk);
// Registers the agent program, enters the multithreaded apartment and
// starts the agent, whose object it keeps in *kept (released by the
// caller). 0, or 2 (registration), 3 (apartment), 4 (start) on failure.
int StartHostAgent(const char* ostrig, IOstrigComp** kept);

}  // namespace zyl::test
