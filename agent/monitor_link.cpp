#include "agent/monitor_link.h"

namespace zyl::agent {

CMonitorPipeLink::~CMonitorPipeLink() { disconnect(); }

bool CMonitorPipeLink::IsConnected() { return isConnected(); }

HRESULT CMonitorPipeLink::Connect() { return connect(kPipeName, kReadWrite, kDefaultBufferSize); }

void CMonitorPipeLink::Disconnect() { disconnect(); }

void CMonitorPipeLink::onReceiveData(const void* data, DWORD length) {
  if (onRecord) onRecord(static_cast<const BYTE*>(data), length);
}

}  // namespace zyl::agent
