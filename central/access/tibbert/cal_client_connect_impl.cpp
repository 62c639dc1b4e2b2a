#include "central/access/tibbert/cal_client_connect_impl.h"

#include "central/access/rpc_client/rpc_client_counter.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"

CCALClientConnectImpl::CCALClientConnectImpl()
    : idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CCALClientConnectImpl::~CCALClientConnectImpl() {
  caller_context = 0;
  reserved = 0;
  if (idle_) CloseHandle(idle_);
  SysFreeString(network_address);
  SysFreeString(endpoint);
  SysFreeString(service_id);
  SysFreeString(connect_name);
}

ULONG CCALClientConnectImpl::AddRef() { return ++references_; }

ULONG CCALClientConnectImpl::Release() {
  const ULONG before = DecrementNotBelowZero(references_);
  if (before == 1) delete this;
  return before > 0 ? before - 1 : 0;
}

CalEventCallback CCALClientConnectImpl::BeginCallback() {
  UbxLock lock(lock_);
  if (!callbacks_enabled_ || !callback) return nullptr;
  if (idle_) ResetEvent(idle_);
  ++callbacks_running_;
  return callback;
}

void CCALClientConnectImpl::EndCallback() {
  UbxLock lock(lock_);
  if (callbacks_running_ > 0) --callbacks_running_;
  if (callbacks_running_ < 1 && idle_) SetEvent(idle_);
}

void CCALClientConnectImpl::EnableCallbacks(uint32_t flag) {
  UbxLock lock(lock_);
  callbacks_enabled_ = flag;
  if (flag == 0 && callbacks_running_ < 1 && idle_) SetEvent(idle_);
}

bool CCALClientConnectImpl::IsIdle() {
  return idle_ && WaitForSingleObject(idle_, 0) == WAIT_OBJECT_0;
}
