// CRemoteClient: where one remote command goes. The command is any XML
// text; its root's children Receiver (else HOST), ProcessContext and
// ASYNCHRON decide:
//   - receiver "*": every computer, through the local agent's "Multicast"
//     command (the reply stays untouched);
//   - ProcessContext "OSTRIG": the agent of the receiver, as a command of
//     the type TYPE_REMOTECALL (time-out 2000 ms);
//   - otherwise the remote-call endpoint of the receiver over RPC
//     (command 777).
// ASYNCHRON "YES"/"TRUE" runs the command on a worker thread of its own and
// returns at once. The own computer's aliases name the local computer.
//
// The roads are virtual so that a test sees which one a command takes.
// Threads: any; each call makes its own clients.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace quarrin {

inline constexpr const WCHAR* kAgentEndpoint = u"GUID_OSTRIG";

class CRemoteClient {
 public:
  virtual ~CRemoteClient() = default;

  HRESULT doRemoteCommand(const WCHAR* sender, const WCHAR* command, BSTR* reply);
  // One command to one host, waiting for the answer.
  HRESULT doCommand(const WCHAR* client, const WCHAR* endpoint, const WCHAR* host,
                    const WCHAR* command, BSTR* reply);
  // S_OK once the worker runs the command; E_FAIL when it could not start.
  HRESULT doAsyncCommand(const WCHAR* endpoint, const WCHAR* host, const WCHAR* command);
  // Waits up to `timeout_ms` until no worker of an asynchronous command of
  // this process runs any more (its connection given back); true when none
  // runs. For an owner that ends the central communication after its last
  // commands: a worker still connecting would otherwise start it again.
  static bool WaitForAsyncCommands(DWORD timeout_ms);

 protected:
  // The roads.
  virtual HRESULT sendToAgentOf(const WCHAR* host, const WCHAR* command, BSTR* reply);
  virtual HRESULT sendToEndpoint(const WCHAR* client, const WCHAR* endpoint, const WCHAR* host,
                                 const WCHAR* command, BSTR* reply);
  virtual HRESULT sendToLocalAgent(const WCHAR* text);
  // Runs `doCommand` for the job on a thread of its own; false when the
  // thread could not be started.
  virtual bool startWorker(const std::u16string& endpoint, const std::u16string& host,
                           const std::u16string& command);
};

}  // namespace quarrin
