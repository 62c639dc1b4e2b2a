// CClientInstance: the connection manager of the RPC client library. One
// worker thread per instance alone holds the instance's object of the
// central communication client, creates one connection object (CClientRPC)
// per logical connection and keeps them in a table keyed by the connection
// handle. Callers post commands to the thread; a command that needs an
// answer carries its own done event and result, so concurrent callers never
// share one. A send is handed to its connection on the caller's own thread
// when the worker is idle with nothing queued (the worker then waits for it
// before it handles anything), so order and the worker's sole say over the
// connections stay as if it had been posted. The thread runs while connections exist: it starts with a
// connect and ends when the last connection goes, when a connect fails with
// none left, or when the client service cannot be reached.
//
// The thread watches the client service's exit mutex; when the service ends
// every connection of the table gets its rundown on the worker thread, and a
// new service object is made for later connects. An application handler
// that runs there may call back into its instance: a disconnect is then
// queued and answered TRUE at once, a connect answers 0 (it would wait for
// the thread that runs it), and handler, binding and memory-function calls
// run directly on the worker thread.
//
// Ownership: created and deleted by the library's instance facade. The state
// shared with the thread lives as long as either, so the thread never uses
// freed memory. Threads: any application thread, the worker thread, and the
// connections' notification threads (RemoveConnection). Locks: the connect
// lock (connects and disconnects of callers) before the binding lock; the
// queue lock before the table's lock; the start lock is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "central/access/rpc_client/rpc_client_connection.h"
#include "central/access/rpc_client/rpc_client_requests.h"
#include "central/access/rpc_client/rpc_client_sync_event.h"
#include "platform/base/types.h"

// One connection's binding as the library hands it to an application
// (978 bytes of UTF-16 code units; layout fixed, read by offset).
struct UserBinding {
  WCHAR ProtocolSequence[61];
  WCHAR NetworkAddress[129];
  WCHAR Endpoint[129];
  WCHAR Options[129];
  WCHAR Uuid[41];
};
static_assert(sizeof(UserBinding) == 978);
static_assert(offsetof(UserBinding, NetworkAddress) == 122);
static_assert(offsetof(UserBinding, Endpoint) == 380);
static_assert(offsetof(UserBinding, Options) == 638);
static_assert(offsetof(UserBinding, Uuid) == 896);

inline constexpr uint32_t kClientInstanceLastHandle = 65519;

class CClientInstance {
 public:
  CClientInstance();
  ~CClientInstance();
  CClientInstance(const CClientInstance&) = delete;
  CClientInstance& operator=(const CClientInstance&) = delete;

  // Replaces the binding for later connects (null clears a field). TRUE.
  BOOL SetUserBinding(uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint,
                      const WCHAR* uuid);
  // Mode 1 asks the client service to wait for the initial connect. The
  // handle (1 to 65519), or 0.
  uint32_t Connect(const WCHAR* connect_name, uint32_t mode);
  uint32_t ConnectEx(uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint,
                     const WCHAR* uuid, const WCHAR* connect_name, uint32_t mode);
  BOOL Disconnect(uint32_t handle);
  // immediate 1: the client service shuts the connection down at once.
  BOOL DisconnectEx(uint32_t handle, uint32_t immediate);
  BOOL SetHandlerProc(uint32_t handle, uint16_t kind, HandlerProc procedure, ULONG_PTR context);
  // TRUE when the thread handled the query; out is written only for a handle
  // of the table.
  BOOL GetUserBinding(uint32_t handle, UserBinding* out);
  void SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate, RpcFreeFunc release);
  // S_OK: queued, the request belongs to the instance (record gets a
  // reference); E_FAIL: the thread does not run or no request (the request
  // stays with the caller).
  HRESULT SendData(ClientSendRequest* request, CClientSyncEvent* record);
  bool ThreadRunning() const;

  // Running instance threads of the process.
  static LONG ThreadCount();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};
