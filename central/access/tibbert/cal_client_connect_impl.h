// CCALClientConnectImpl: the parameters of one CAL_Connect and the gate of
// the caller's event callback. Every call of the callback is bracketed by
// BeginCallback and EndCallback; switching the callbacks off stops new
// calls at once. CloseCallbacks, the caller's close, switches them off for
// good and waits for the running ones to end, so that the caller may free
// what its callback uses once the close has returned; a callback further
// up the closing thread's own stack is not waited for (it ends after the
// close, and its end is the last use).
//
// Ownership: reference counted (starts at 1); the request queue, the
// module's current request and callers hold references. Threads: the
// connection thread, the notification threads and the closing caller; the
// lock guards the gate fields, the other fields are set before the request
// is queued and only read afterwards (the protocol flag in use is written
// by the connection thread and read by callers, hence atomic). The lock is
// never held while the callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/types.h"
#include "platform/oleaut/bstr.h"

class CCALClientConnectImpl {
 public:
  CCALClientConnectImpl();
  CCALClientConnectImpl(const CCALClientConnectImpl&) = delete;
  CCALClientConnectImpl& operator=(const CCALClientConnectImpl&) = delete;

  ULONG AddRef();
  ULONG Release();

  // The callback when callbacks are enabled (one more running on this
  // thread), else null. EndCallback runs on the thread of its
  // BeginCallback.
  CalEventCallback BeginCallback();
  void EndCallback();
  // Stores the flag; once CloseCallbacks has run, the callbacks stay off.
  void EnableCallbacks(uint32_t flag);
  // Switches the callbacks off for good and waits up to timeout_ms until
  // no callback runs but those of the calling thread. True when none runs
  // on another thread any more.
  bool CloseCallbacks(DWORD timeout_ms);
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
  std::mutex lock_;
  std::condition_variable callback_ended_;
  uint32_t callbacks_enabled_ = 0;
  bool closed_ = false;
  // The thread of each running callback, once per call (a thread whose
  // callback calls into the layer that calls it again counts twice).
  std::vector<DWORD> running_threads_;
  HANDLE idle_;
};
