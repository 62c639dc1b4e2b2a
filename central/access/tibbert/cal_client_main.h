// CCALClientMain: the process-wide object behind the CAL_ client functions
// of Tibbert: the map of open handles to their connection modules, the
// handle counter, the initialisation count and the local shortcut object.
//
// Ownership: one object per process (Instance), never destroyed before the
// process ends; the map holds one reference to each module (kept in the
// closing list after a disconnect until its connection thread has ended),
// the object one reference to the local shortcut. Threads: any; one re-entrant lock guards
// every field and is never held while a module connects, sends, waits or
// closes.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "central/access/tibbert/cal_api.h"
#include "platform/base/types.h"
#include "common/base/ubx_critical_section.h"

class CCALClientModul;
class CCALClientLocalConnection;

class CCALClientMain {
 public:
  static CCALClientMain& Instance();

  HRESULT Initialize();
  HRESULT UnInitialize();
  HRESULT Connect(const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* service_id,
                  const WCHAR* connect_name, uint32_t protocol_flag, CalEventCallback callback,
                  CalAllocFunction allocate, CalFreeFunction release, uint32_t auto_reconnect,
                  uint64_t caller_context, uint32_t timeout_ms, uint64_t reserved,
                  uint64_t* handle_out, uint32_t wait_for_connect);
  HRESULT Disconnect(uint32_t handle);
  HRESULT SendSync(uint32_t handle, uint32_t compress, const void* data, uint32_t length,
                   void** answer_data, uint32_t* answer_length);
  HRESULT SendAsync(uint32_t handle, uint32_t compress, const void* data, uint32_t length,
                    uint32_t user_value, CalSendCompletion completion, uint64_t caller_context);
  HRESULT GetConnectionInfo(uint32_t handle, uint32_t kind, void** out);

 private:
  CCALClientMain() = default;
  // The module of an open handle with a new reference, or null.
  CCALClientModul* Find(uint32_t handle);
  // Takes from closing_ the modules whose connection thread has ended;
  // their references are the caller's to give back (outside the lock).
  std::vector<CCALClientModul*> TakeEndedClosing();

  CUbxCriticalSection lock_;
  std::unordered_map<uint32_t, CCALClientModul*> connections_;
  // Disconnected modules whose connection thread may still run (it ends
  // after the close, without being waited for), each with the reference the
  // map held: the last uninitialisation waits for them too, so that no
  // thread of the layer goes on working once it has returned (the process
  // may end at once, tearing down what the thread still uses).
  std::vector<CCALClientModul*> closing_;
  uint32_t last_handle_ = 0;
  uint32_t init_count_ = 0;
  CCALClientLocalConnection* shortcut_ = nullptr;
  bool pinned_ = false;
};
