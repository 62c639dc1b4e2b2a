// zyl::CPipeServerClient: one connected client of a CPipeServer: the server
// end's pipe instance, the owning server, an overlapped block with an event of
// its own, and the broken flag (set when a write in outbound kind failed).
//
// Owned by the server's client table; made and destroyed under the server's
// client lock. Destroying it flushes, disconnects and closes the instance,
// which also ends any operation still pending on it.
#pragma once

#include "common/ipc/pipe_overlapped.h"

namespace zyl {

class CPipeServer;

class CPipeServerClient {
 public:
  CPipeServerClient(HANDLE instance, CPipeServer* server);
  ~CPipeServerClient();
  CPipeServerClient(const CPipeServerClient&) = delete;
  CPipeServerClient& operator=(const CPipeServerClient&) = delete;

  HANDLE instance() const { return m_hPipe; }
  CPipeServer* server() const { return m_pServer; }
  CPipeOverlapped* block() { return &m_overlapped; }
  bool broken() const { return m_bBroken; }
  void setBroken() { m_bBroken = true; }

 private:
  HANDLE m_hPipe;
  CPipeServer* m_pServer;
  CPipeOverlapped m_overlapped;
  bool m_bBroken = false;
};

}  // namespace zyl
