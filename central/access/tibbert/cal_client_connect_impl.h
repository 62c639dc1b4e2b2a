// CCALClientConnectImpl: the parameters of one CAL_Connect and the gate of
// the caller's event callback. Every call of the callback is bracketed by
// BeginCallback and EndCallback; switching the callbacks off stops new
// calls at once (the layer never waits for running ones).
//
// Ownership: reference counted (starts at 1); the request queue, the
// module's current request and callers hold references. Threads: the
// connection thread and the notification threads; the lock guards the
// three gate fields, the other fields are set before the request is
// queued and only read afterwards (the protocol flag in use is written by
// the connection thread and read by callers, hence atomic).
#pragma once

#include <atomic>
#include <cstdint>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"
#include "common/base/ubx_critical_section.h"

class CCALClientConnectImpl {
 public:
  CCALClientConnectImpl();
  CCALClientConnectImpl(const CCALClientConnectImpl&) = delete;
  CCALClientConnectImpl& operator=(const CCALClientConnectImpl&) = delete;

  ULONG AddRef();
  ULONG Release();

  // The callback when callbacks are enabled (one more running), else null.
  CalEventCallback BeginCallback();
  void EndCallback();
  void EnableCallbacks(uint32_t flag);
  bool IsIdle();

  uint16_t protocol_id = 65535;
  std::atomic<uint32_t> protocol_flag_in_use{0};
  BSTR network_address = nullptr;
  BSTR endpoint = nullptr;
  BSTR service_id = nullptr;
  BSTR connect_name = nullptr;
  CalEventCallback callback = nullptr;
  CalAllocFunction allocate = nullptr;
  CalFreeFunction release = nullptr;
  uint32_t auto_reconnect = 0;
  uint64_t caller_context = 0;
  uint64_t reserved = 0;
  uint32_t timeout_ms = 0xFFFFFFFFu;
  uint32_t handle = 0;
  std::atomic<uint32_t> uses_shortcut{0};

 protected:
  virtual ~CCALClientConnectImpl();

 private:
  std::atomic<ULONG> references_{1};
  CUbxCriticalSection lock_;
  uint32_t callbacks_enabled_ = 0;
  int32_t callbacks_running_ = 0;
  HANDLE idle_;
};
