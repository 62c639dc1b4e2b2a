// CCALServerModul: one listening service of the server access layer. It
// owns the service object (CServRPC, a CAL service) that the central
// communication server calls for remote clients and that the local shortcut
// feeds with local clients, turns the service's handler records into calls
// of the application's callback, and sends to single clients through the
// service's channels.
//
// Ownership: counted; the library object's map holds one reference, every
// lookup another for the time of its operation, so a module stopped while a
// send runs goes only after the send.
//
// Threads: StartListen, Stop and the sends on the application's threads;
// HandlerProc on channel threads, the central server's COM threads and the
// shortcut's worker thread, several at once. callback_lock_ guards the
// running-callback count and the idle event only; the application's
// callback runs without any lock of the module. Stop waits until no
// callback runs, except on a thread that is itself inside a callback of
// this service (that callback would never return): there it stops without
// that wait.
//
// A module made on a thread without COM cannot reach the central server:
// its service then serves clients of this computer only, and StartListen
// says so in a warning (trace and debugger output) that names the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "central/access/duverin/duverin_exports.h"
#include "central/access/rpc_server/rpc_server_service.h"
#include "platform/base/types.h"

class CCALServerLocalConnection;

class CCALServerModul {
 public:
  explicit CCALServerModul(CCALServerLocalConnection* shortcut);
  CCALServerModul(const CCALServerModul&) = delete;
  CCALServerModul& operator=(const CCALServerModul&) = delete;

  ULONG AddRef();
  ULONG Release();
  void SetListenId(uint32_t listen_id) { listen_id_copy_ = listen_id; }

  HRESULT StartListen(uint32_t listen_id, uint32_t protocol_flags, const WCHAR* service_id,
                      const WCHAR* endpoint, CalServerEventCallback callback,
                      CalAllocFunction allocate, CalFreeFunction release, uint64_t context);
  HRESULT Stop();
  HRESULT SendSync(uint32_t client_id, uint32_t compress, const void* data, uint32_t length,
                   void** answer_data, uint32_t* answer_length, uint32_t reserved);
  HRESULT SendAsync(uint32_t client_id, uint32_t compress, const void* data, uint32_t length,
                    uint32_t user_value, CalServerSendCompletion completion, uint64_t context);
  HRESULT GetConnectionInfo(uint32_t client_id, uint32_t kind, void** out);

  // The service object's handler and the shortcut's event handler.
  static HRESULT HandlerProc(uint16_t client_id, void* reserved, HandlerRecord* record);
  static HRESULT OnLocalEvent(uint64_t module, uint32_t client_process_id, uint32_t own_process_id,
                              uint16_t connect_id, uint16_t event);

  static uint32_t ListenModeFromFlags(uint32_t flags);
  static uint32_t FlagsFromListenMode(uint32_t mode);
  // The next send id of the process (2 first; 1 follows 65520).
  static uint16_t NextSendId();

  bool IsListening() const;
  // The service object with a reference of the caller's, or null.
  CServRPC* Service();

 private:
  ~CCALServerModul();
  HRESULT Callback(uint16_t client_id, uint16_t event, void* data, uint32_t length,
                   void** answer_data, uint32_t* answer_length);
  SendRequest* BuildRequest(bool expects_answer, uint32_t compress, uint32_t client_id,
                            const void* data, uint32_t length);
  void* Allocate(uint32_t size) const;
  HRESULT StartService(CServRPC* service, uint32_t listen_id, const UUID& uuid,
                       CalAllocFunction allocate, CalFreeFunction release);
  // The warning of a listen without COM on the module's thread.
  void WarnLocalOnly() const;
  HRESULT DispatchLocalEvent(CServRPC* service, uint32_t client_process_id, uint16_t connect_id,
                             uint16_t event);

  uint64_t listen_id_ = 0;
  uint64_t caller_context_ = 0;
  HANDLE listening_event_;
  uint32_t listen_id_copy_ = 0;
  std::atomic<ULONG> refs_{1};
  DWORD sync_timeout_ = 60000;
  uint32_t listen_mode_ = 0;
  BSTR service_id_ = nullptr;
  std::mutex service_lock_;  // the pointer below
  CServRPC* service_ = nullptr;
  IQvEPhysRPCServerPAL* server_ = nullptr;
  HRESULT server_result_ = S_OK;  // of the server object's creation
  std::mutex callback_lock_;
  HANDLE idle_event_;
  uint32_t running_callbacks_ = 0;
  std::atomic<CalServerEventCallback> callback_{nullptr};
  uint64_t caller_context_copy_ = 0;
  CalAllocFunction allocate_ = nullptr;
  CalFreeFunction release_ = nullptr;
  CCALServerLocalConnection* shortcut_;
};
