// CCALClientModul: one logical connection of the client access layer, the
// object behind one CAL_ handle.
//
// Its connection thread makes every connect attempt with a fresh RPC client
// object (CClientRPC), over the local shortcut when the service runs on
// this computer, reconnects every 5 s after a failed attempt or a lost
// connection when the caller asked for automatic reconnect, and closes the
// connection. The callers' threads send through the current RPC object and
// ask for connection information; the RPC object's notifications and the
// local shortcut's events come back through OnClientRPCNotify and
// LocalConnectionHandlerProc, which find the module by its registry id and
// turn them into CAL_EVENT_ calls of the caller's callback. The end of a
// connection reaches the callback before the connection thread is given
// it, because that thread may close the connection and drop the request
// that carries the callback at once.
//
// The connection thread is a role run by the process's handler pool (see
// handler_pool.h): one turn at a time, it handles what the thread's wait
// would have returned; between turns it holds no thread.
//
// Every other connection goes through the central communication client: a
// COM object of that process (a local server, created on the connection
// thread, which is the only thread that uses it) connects the RPC object,
// and the thread watches the process's exit mutex (through the process's one
// CorvaleExitWatch) so that the end of that
// process runs the connection down (and, with automatic reconnect, makes it
// again once a new process serves).
//
// Ownership: reference counted (1 at construction); the library's map, the
// connection thread, the registry entry and callers' temporary references
// keep it. Threads: callers, the connection thread (the only one that
// connects and disconnects), the RPC object's and the shortcut's threads.
// Locks: the RPC lock and the request lock guard their pointers and are
// never held together or while calling out. Nothing waits for the thread
// it runs on: a connect that would wait on a thread of the layer whose work
// it needs does not wait (the caller hears CAL_EVENT_CONNECTED), and a
// synchronous send on the thread that delivers answers is refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "central/access/tibbert/cal_api.h"
#include "central/access/tibbert/cal_client_connect_impl.h"
#include "central/access/channel/handler_record.h"
#include "central/access/channel/ipc_receive_pool.h"
#include "central/access/rpc_client/rpc_client_connection.h"
#include "central/access/tibbert/shortcut_client.h"
#include "platform/base/types.h"
#include "common/base/work_queue.h"
#include "common/base/ubx_critical_section.h"

class CCALClientModul {
 public:
  explicit CCALClientModul(CCALClientLocalConnection* shortcut);
  CCALClientModul(const CCALClientModul&) = delete;
  CCALClientModul& operator=(const CCALClientModul&) = delete;

  ULONG AddRef();
  ULONG Release();

  HRESULT Connect(const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* service_id,
                  const WCHAR* connect_name, uint32_t protocol_flag, CalEventCallback callback,
                  CalAllocFunction allocate, CalFreeFunction release, uint32_t auto_reconnect,
                  uint64_t caller_context, uint32_t timeout_ms, uint64_t reserved, uint32_t handle,
                  uint32_t wait);
  // Switches the caller's callbacks off and waits (bounded) for those that
  // run on other threads; then asks the connection thread to close the
  // connection and end, without waiting for it.
  void Close();
  // Waits up to timeout_ms for the connection thread to end (at once when
  // it never ran or when called on that thread). True when it has ended.
  bool WaitForThreadEnd(DWORD timeout_ms);
  HRESULT SendSync(uint32_t compress, const void* data, uint32_t length, void** answer_data,
                   uint32_t* answer_length);
  HRESULT SendAsync(uint32_t compress, const void* data, uint32_t length, uint32_t user_value,
                    CalSendCompletion completion, uint64_t caller_context);
  HRESULT GetConnectionInfo(uint32_t kind, void** out);

  static HRESULT OnClientRPCNotify(uint32_t handle, HandlerRecord* record);
  // The central communication client's process has ended (CorvaleExitWatch).
  void OnCorvaleExit();
  static HRESULT LocalConnectionHandlerProc(uint64_t registry_id, uint32_t server_pid,
                                            uint32_t receiver_pid, uint16_t connect_id,
                                            uint16_t event);

  uint32_t GetHandle() const { return handle_; }
  void SetHandle(uint32_t handle) { handle_ = handle; }
  uint32_t GetRegistryId() const { return registry_id_; }
  void SetRegistryId(uint32_t id) { registry_id_ = id; }
  bool IsUp() const;

  static uint16_t ProtocolIdFromFlag(uint32_t flag);
  static uint32_t ProtocolFlagFromId(uint16_t id);
  static bool IsShortcutAllowed();
  static bool IsLocalName(const WCHAR* name);
  // For tests: called on the connection thread right after an attempt
  // started by a connect request has connected, before the thread goes on
  // (null: none).
  using ConnectedHook = void (*)();
  static void SetConnectedHookForTest(ConnectedHook hook);
  // For tests: called on the notifying thread right after the end of the
  // connection (disconnect or rundown) has been handed to the connection
  // thread, before the notification returns (null: none).
  using EndHandedHook = void (*)(CCALClientModul* module);
  static void SetEndHandedHookForTest(EndHandedHook hook);
  // For tests: called on the connection thread as an attempt started by a
  // connect request begins (null: none).
  static void SetAttemptHookForTest(ConnectedHook hook);

 private:
  ~CCALClientModul();

  HRESULT StartConnectionThread();
  // Sets the wake event of the connection thread (it looks at its events).
  void Wake();
  // Which of the thread's events it handles next (WAIT_OBJECT_0 + index
  // of its former wait list), WAIT_TIMEOUT when none.
  DWORD NextWaitResult();
  // Handles one; false when the thread ends.
  bool ConnectionStep(DWORD result);
  // The thread's last steps; gives back its reference (may free this).
  void EndConnectionThread();
  void CancelReconnectTimer();
  HRESULT ConnectItrn(CCALClientConnectImpl* request);
  HRESULT DisconnectItrn(CCALClientConnectImpl* request, bool send_to_server);
  // Sets the request's path: true when its name alone chose the shortcut.
  bool DecidePath(CCALClientConnectImpl* request);
  // After an attempt: a shortcut connection drops the central client's
  // object and stops watching its process; a connection through that
  // client watches its exit mutex.
  void AfterAttempt(CCALClientConnectImpl* request, bool decided_by_name);
  void EnsureCorvale(const WCHAR* where);
  void DropCorvale();
  // Watches the central communication client's process (CorvaleExitWatch)
  // or stops watching it.
  void OpenCorvaleExitMutex();
  void CloseCorvaleExitMutex();
  // The protocol flag of the transport that the central communication
  // client uses for the connection; 0 when it cannot tell.
  uint32_t ServerProtocolFlag(CClientRPC* rpc);
  HRESULT GetTransportInfo(uint32_t info_type, CCALClientConnectImpl* request, void** out);
  // The retry period in ms (the setting, read at each start).
  static DWORD ReconnectPeriod();
  void StartReconnectTimer();
  void ReleaseQueuedRequests();
  // Counted references (null when none).
  CClientRPC* GetClientRPC();
  void SetClientRPC(CClientRPC* rpc);
  CCALClientConnectImpl* GetCurrentRequest();
  void SetCurrentRequest(CCALClientConnectImpl* request);
  // Calls the caller's callback through the current request's gate.
  HRESULT CallCallback(uint16_t event, void* data, uint32_t length, void* reserved1,
                       void* reserved2, bool* called);

  std::atomic<uint32_t> handle_{0};
  std::atomic<ULONG> references_{1};
  HANDLE connected_ = nullptr;
  // The connection thread: a role of the process's handler pool
  // (handler_pool.h), one turn at a time. Its thread id is that of the
  // pool's worker during a turn, else 0.
  class ConnectionRole final : public IpcPooledRole {
   public:
    explicit ConnectionRole(CCALClientModul* owner) : owner_(owner) {}
    bool HasWork() const override;
    Step Drain() override;
    size_t WakeHandles(HANDLE* out) const override;
    void Woken(size_t index, bool abandoned) override;

   private:
    CCALClientModul* owner_;
  };
  static constexpr uint32_t kWokenByWake = 1, kWokenByTimer = 2, kWokenByExitMutex = 4;
  ConnectionRole role_{this};
  std::atomic<uint32_t> fired_{0};  // kWokenBy* taken by the pool's wait
  bool started_ = false;
  bool timer_armed_ = false;  // connection thread only
  std::atomic<DWORD> thread_id_{0};
  HANDLE exit_ = nullptr;
  HANDLE thread_ended_ = nullptr;
  HANDLE reconnect_timer_ = nullptr;
  HANDLE rundown_ = nullptr;
  HANDLE connected_notice_ = nullptr;
  // Which of the two notices of the link (connected_notice_, rundown_) was
  // given last; set before its event.
  enum class LinkNotice : uint32_t { kNone, kConnected, kEnded };
  std::atomic<LinkNotice> last_notice_{LinkNotice::kNone};
  DWORD sync_call_timeout_ = 60000;
  DWORD trace_call_timeout_ = 0xFFFFFF;
  // Each request holds one reference.
  CWorkQueue<CCALClientConnectImpl, ReleaseReference> requests_;
  CUbxCriticalSection rpc_lock_;
  CClientRPC* rpc_ = nullptr;
  CCALClientLocalConnection* shortcut_;
  CUbxCriticalSection request_lock_;
  CCALClientConnectImpl* current_ = nullptr;
  std::atomic<uint32_t> registry_id_{0};
  // Connection thread only.
  IQvEPhysRPCClientPAL* corvale_ = nullptr;
  bool corvale_watched_ = false;
};
