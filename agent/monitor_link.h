// CMonitorPipeLink: the agent's pipe towards the monitor service
// ("Zyl_Monitor_X"). Records the monitor sends (cable and address
// notifications) go to `onRecord` on the pipe's thread; a lost pipe is
// connected again by the agent's timer (IsConnected false).
//
// Threads: Connect and Disconnect from the agent's main thread; records on
// the pipe's thread.
#pragma once

#include <functional>

#include "agent/agent_core.h"
#include "common/ipc/pipe_client.h"

namespace zyl::agent {

class CMonitorPipeLink final : public CPipeClient, public IMonitorLink {
 public:
  static constexpr const WCHAR* kPipeName = u"Zyl_Monitor_X";

  CMonitorPipeLink() = default;
  ~CMonitorPipeLink() override;

  bool IsConnected() override;
  HRESULT Connect() override;
  void Disconnect() override;

  std::function<void(const BYTE* data, DWORD length)> onRecord;

 private:
  void onReceiveData(const void* data, DWORD length) override;
  void onPipeError(HRESULT) override {}
};

}  // namespace zyl::agent
