// CClientProxy: one application connection inside the central communication
// client, from the application's Connect until the connection ends. It owns
// the pair of local channels to the application process ("AS" in, "SA"
// out), holds the application's callback interface, runs the connect
// procedure towards the server, forwards the application's messages to the
// physical connection and delivers the server's messages and the connection
// events back to the application. It belongs to one CServerProxy, which
// gives it its ClientID and sends for it.
//
// Ownership: reference counted (starts at 0). The server proxy's map, the
// COM singleton and each of its two threads hold references; the threads
// (roles run by the process's handler pool) hold theirs until they have ended, so the object is never freed under a
// running thread, also when a stop gave up waiting. Messages and events in
// its queues are owned by the queue until taken.
//
// Threads: the singleton's caller (construction, SetClientID, Connect), the
// EventToServerThread (connect procedure), the EventToClientThread (delivery
// to the application), the local receiver's thread (ManageIncomingData) and
// the one-PAL client's event thread (OnData, OnStatus). No lock of its own is
// held across a call; coordination is by the queues, events and interlocked
// counters. HandleConnectError acts once, whichever thread comes first.
//
// Answers that carry no data (a call the client could not forward, an error
// answer of the server) go to the application as a channel message without
// data whose status word holds the result (CQvEIPCSend::SendStatus), so that
// the application's waiting call ends at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/pooled_worker.h"
#include "central/client/qve_client_messages.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "common/base/work_queue.h"

class CServerProxy;
class ICorvaleNotifySink;

class CClientProxy {
 public:
  static constexpr DWORD kDefaultConnectTimeout = 120000;
  static constexpr uint32_t kNoPid = 0xFFFFFFFFu;

  // `notify` may be null (no application callbacks).
  CClientProxy(CServerProxy* server_proxy, ICorvaleNotifySink* notify, uint16_t connect_id);
  CClientProxy(const CClientProxy&) = delete;
  CClientProxy& operator=(const CClientProxy&) = delete;

  LONG AddRef();
  LONG Release();

  // Stores the ClientID, opens the local channels and tells the application
  // its three ids.
  void SetClientID(uint16_t client_id);
  // Queues the connect (QVE_CONNECT for 1, else QVE_CONNECT_NOWAIT); the
  // connect runs on the EventToServerThread.
  HRESULT Connect(const WCHAR* connect_name, BOOL wait_for_initial_connect);
  // Application data is refused from now on.
  void Disconnect();
  HRESULT OnStatus(uint32_t code);
  // Takes the message in every case.
  HRESULT OnData(QvEMessageInfo* message, uint32_t source_id);
  void StopCommunicationToServer();
  // Ends the channel's receiver (idempotent; any thread).
  void EndReceiving();
  void HandleConnectError(bool from_client_thread);
  // Kind-5 error answer to a server's call (other kinds: S_OK, nothing sent).
  HRESULT SendBackRPCError(uint32_t send_id, uint32_t kind_word, uint32_t destination,
                           HRESULT status = E_FAIL);
  void AddRefCOMCallbackCount();
  void ReleaseCOMCallbackCount();

  std::u16string GetConnectName();
  uint32_t GetClientPID() const { return pid_; }
  uint16_t GetConnectID() const { return connect_id_; }
  uint16_t GetClientID() const { return client_id_.load(); }
  uint32_t GetHarbekID() const { return harbek_id_.load(); }
  uint32_t GetCorvaleID() const;
  std::u16string GetUuid() const { return uuid_; }
  bool IsConnected() const;
  void SetConnectTimeout(DWORD milliseconds) { connect_timeout_ = milliseconds; }
  // Longest wait for one of its threads to stop (default 50 s); then the
  // thread is left to finish on its own references.
  void SetStopTimeout(DWORD milliseconds) { stop_timeout_ = milliseconds; }

  // Data callback and prefix-size callback of the local receiver.
  static HRESULT ManageIncomingData(void* self, IpcBlockHeader* header, uint8_t* buffer,
                                    uint32_t length, uint32_t* owned);
  static uint16_t GetHeaderReserve(void* self);

 private:
  ~CClientProxy();

  void PushToClient(uint32_t kind, uint32_t argument, QvEMessageInfo* message);
  // A server message for the application: written into its channel on the
  // calling thread when nothing is queued ahead, the EventToClientThread is
  // idle and the channel takes it without a wait; queued otherwise.
  void DataToClient(uint32_t source_id, QvEMessageInfo* message);
  HRESULT StartEventToServerThread();
  HRESULT StartEventToClientThread();
  void StopEventToServerThread();
  void StopEventToClientThread();
  // A thread's own reference to the application's callback interface (none
  // once the proxy gave back its own), taken on its first turn and given
  // back on its last.
  void HoldNotify(std::atomic<ICorvaleNotifySink*>* held);
  void DropNotify(std::atomic<ICorvaleNotifySink*>* held);
  void EndEventToServer();
  // One connect event: sends the connect and lets the thread wait for its
  // answer (false when the thread is to leave).
  bool HandleConnectEvent(const QvEEvent& event);
  // The EventToServerThread's wait for the connect answer: the role sleeps
  // meanwhile, holding no worker, and each turn looks at the wait's events
  // (stop, connected, connect error) and its time. True while it still waits.
  bool ContinueConnectWait();
  bool ConnectWaitOver() const;
  void ArmConnectWait();
  // Sets the connected or connect-error event and wakes the waiting connect.
  void SetConnectOutcome(HANDLE event);
  void DispatchEventToClient(QvEEvent* event, ICorvaleNotifySink* notify);
  // The notify reference of the proxy itself, given back once.
  void ReleaseOwnNotify();
  void RegisterServerInfo();
  void UnregisterServerInfo();
  void UpdateServerConnectState(uint16_t state);
  void ReportConnectEvent(uint32_t code);
  // The one-PAL client's normalized address and protocol name (empty when
  // there is none).
  void PhysicalNames(std::u16string* address, std::u16string* protocol);
  void SetCOMReleasedEvent();

  std::atomic<LONG> references_{0};
  CServerProxy* server_proxy_;
  ICorvaleNotifySink* notify_;
  // The EventToServerThread's and the EventToClientThread's own references
  // while they run (else null).
  std::atomic<ICorvaleNotifySink*> server_thread_notify_{nullptr};
  std::atomic<ICorvaleNotifySink*> client_thread_notify_{nullptr};
  std::atomic<bool> own_notify_held_{false};
  std::mutex name_lock_;
  std::u16string connect_name_;  // name lock
  std::u16string uuid_;
  std::u16string network_address_;
  uint32_t pid_ = kNoPid;
  const uint16_t server_id_;
  std::atomic<uint16_t> client_id_{0xFFFF};
  const uint16_t connect_id_;
  std::atomic<uint32_t> harbek_id_{QVE_NO_ID};
  DWORD connect_timeout_ = kDefaultConnectTimeout;
  std::atomic<DWORD> stop_timeout_{PooledWorker::kStopTimeout};
  std::atomic<LONG> com_callback_count_{0};
  std::atomic<LONG> connect_error_count_{0};
  CWorkQueue<QvEEvent, QvEEventFree> to_server_queue_;
  CWorkQueue<QvEEvent, QvEEventFree> to_client_queue_;
  // The channel's receiver starts and ends on one thread at a time: the
  // proxy's threads and the stop of the whole client may end it together.
  std::mutex receiver_lock_;
  CQvEIPCReceive receiver_;  // receiver_lock_ around Initialize and Terminate
  CQvEIPCSend sender_;
  HANDLE connected_;      // EventConnectToServer
  HANDLE connect_error_;  // EventConnectError
  // The connect that waits for its answer (EventToServerThread only, but
  // connect_waiting_ and connect_deadline_ also read by the pool's lookups).
  HANDLE connect_timer_;
  std::atomic<bool> connect_waiting_{false};
  std::atomic<ULONGLONG> connect_deadline_{0};
  uint16_t waiting_send_id_ = 0;
  std::u16string waiting_name_;
  std::mutex thread_lock_;
  // The EventToServerThread and the EventToClientThread: roles of the
  // process's handler pool (handler_pool.h), each one turn at a time.
  PooledWorker to_server_;
  PooledWorker to_client_;
  // Held while messages go into the application's channel: by the
  // EventToClientThread from taking a batch off its queue until it has
  // handled it, by a thread that writes a message itself while the queue is
  // empty. So order is that of the queue.
  zyl::CCriticalSection to_client_order_;
};
