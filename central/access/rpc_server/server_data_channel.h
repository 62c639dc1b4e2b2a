// CServDataRPC: one connected client as a server application sees it. Every
// request of the client reaches the application through it, and every
// message or answer to the client leaves through it.
//
// A channel owns the local channel pair to its peer (the central
// communication server for a remote client, the client's own process for a
// local-shortcut client), one receive role that calls the application's
// handler (one message at a time in order: on the thread that received the
// message when the role is idle, the channel's run lent meanwhile, see
// PooledWorker::PushAndRunHere; otherwise by the process's handler pool,
// handler_pool.h), a share of the process-wide send thread (CServerSendThread), and
// the table of server requests awaiting the client's answer (CSyncEvent by
// send id).
//
// A handler may give up its place in that order for the rest of its call
// (LendHandlerTurn): once it sleeps or works beyond the pool's keep limit,
// the client's next messages go to the handler on another thread, in order,
// while it finishes on its own. Handlers that do not ask are serialised.
// Closing the receive role does not wait for such handlers; the role keeps
// its reference to the channel until the last of them has returned.
//
// Ownership: made by the service object (CServRPC) with Create, which hands
// back the first reference; the service holds it in its client table. Each
// queued send holds a reference, and the receive thread holds one for its
// whole life, so a channel is never freed under a thread that uses it. The
// owner ends the receive thread (OnDisconnect, SetCallbackAllowed(0) or
// CloseThreads) before it drops its reference; the last reference may then
// go on any thread, the receive and send threads included (neither waits
// for itself).
//
// Threads: the receiver's thread of the pair (OnData), the receive thread
// (handlers), the send thread (WriteMessage), the application's sending
// threads (SendData) and the service's COM threads (connect, disconnect).
// Locks: sync_lock_ guards the synchronous-call table only; it may be held
// while a record's lock is taken or its completion runs, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "central/access/channel/pooled_worker.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/rpc_server/server_channel_message.h"
#include "central/access/rpc_server/server_harbek_interfaces.h"
#include "common/result_codes.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "common/base/work_queue.h"

class CSyncEvent;

// The receive thread's queue; messages left in it are freed with it.
using ChannelMessageQueue = CWorkQueue<ChannelMessage, FreeWith<FreeChannelMessage>>;

// A send to a client that is not connected fails with CAL_E_NOTCONNECTED.

struct ServDataChannelArgs {
  bool local = false;
  uint16_t server_stub_id = 0xFFFF;         // remote channels
  uint32_t client_process_id = 0xFFFFFFFF;  // local channels
  uint16_t client_stub_id = 0;
  uint16_t connect_id = 0;
  uint32_t handler_mode = 1;  // 1 CalServiceProc, 0 ServiceProc
  CalServiceProc cal_handler = nullptr;
  ServiceProc data_handler = nullptr;
  ULONG_PTR handler_context = 0;
  ServerAllocFunction allocate = nullptr;
  ServerFreeFunction release = nullptr;
  const WCHAR* service_uuid = nullptr;
  const WCHAR* connect_name = nullptr;
  const WCHAR* network_address = nullptr;
};

class CServDataRPC : public DispatchNotImplemented<IHarbekDataNotify> {
 public:
  // Makes a channel, opens its local channel pair and starts its receive
  // thread; *out holds the first reference. A pair that cannot be opened
  // or a receive thread that does not start fails the creation (traced).
  static HRESULT Create(const ServDataChannelArgs& args, CServDataRPC** out);

  // IUnknown / IDispatch / IHarbekDataNotify.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetID(unsigned short* client_stub_id) override;

  // Connection states (called by the service object).
  HRESULT OnConnect();
  void SetCallbackAllowed(uint32_t allowed);
  void SetMemoryFunctions(ServerAllocFunction allocate, ServerFreeFunction release);
  HRESULT OnPrepareDisconnect();
  HRESULT OnDisconnect();

  // Hands one message to the send thread. On S_OK the request belongs to
  // the send thread; on failure it stays with the caller.
  HRESULT SendData(SendRequest* request, CSyncEvent* record);

  // Synchronous-call table.
  HRESULT InsertIntoList(CSyncEvent* record);
  HRESULT RemoveFromList(uint16_t send_id);
  CSyncEvent* FindInList(uint16_t send_id);
  HRESULT FailAllSyncEvents(uint32_t release);
  void SetSyncEvent(CSyncEvent* record, HRESULT result);
  void FailSyncRequest(ChannelMessage* message, CSyncEvent* record);

  // Ends the receive thread (without waiting when called on it, nor for
  // handlers that gave up their turn), empties its queue and fails the
  // listed server requests. S_OK.
  HRESULT CloseThreads();

  // Called by an application's handler of a client message, on its thread,
  // before work that may wait: the client's later messages need not wait
  // for this call (see above). True when so (now or before in this call);
  // false outside a handler of a channel's message.
  static bool LendHandlerTurn();

  // Send thread: packs and writes one message (see CServerSendThread).
  void WriteMessage(ChannelMessage* message, HANDLE abort_event);
  // A message's telegram (CRPCTelegram::PackForSend): its plain pieces are
  // the request's own bytes; a packed block goes back with Release on the
  // thread that packed it.
  using PackedMessage = RpcSendTelegram;
  // Packs without side effects: a failure ends no request.
  HRESULT PackMessage(const ChannelMessage& message, PackedMessage* packed);
  // Whether a telegram of `length` bytes can be written now without any
  // wait (connected, not stuck, room in the channel).
  bool CanWriteAtOnce(uint32_t length) const;
  // WriteMessage with the telegram packed already; frees it.
  void WritePacked(ChannelMessage* message, PackedMessage* packed, HANDLE abort_event);
  void MarkHasSent() { has_sent_.store(1); }

  bool IsLocal() const { return local_ != 0; }
  uint32_t ClientProcessId() const { return client_process_id_; }
  uint16_t ClientStubId() const { return client_stub_id_; }
  BSTR ConnectName() const { return connect_name_; }
  BSTR NetworkAddress() const { return network_address_; }
  bool IsConnected() const;
  bool CallbacksAllowed() const;
  bool ReceiveThreadRunning() const;
  bool IsStuck() const { return stuck_.load(); }
  uint32_t AnswerMode() const { return answer_mode_; }

  // Live channels and service objects of the process; running core threads.
  static LONG ComObjects();
  // Waits up to `timeout` ms until no channel or service object lives; true
  // when none does. A call of the central server that still runs in a
  // removed service (the removal cuts off only later calls) keeps its
  // service alive until it returns, so the library that holds this code
  // waits for this before it may be unloaded. An object is counted out as
  // the last step of its final Release, and the count is looked at in short
  // steps rather than told, so that the releasing thread has left the
  // library's code by the time the waiter has seen it and unloaded it.
  static bool WaitComObjectsGone(DWORD timeout);
  static LONG ComThreadCount();
  static void CountComObject(int delta);
  static void CountComThread(int delta);
  // Code of the channels that may still run on another thread once every
  // channel was closed: a receive role's last release on the shared pool
  // (it runs after the role's stop returned) and a send thread that was
  // stopped from itself. The library that holds this code waits for both
  // before it may be unloaded, each up to `timeout` ms. Null when neither
  // runs any more, else what still runs, in words.
  static const WCHAR* WaitThreadsLeft(DWORD timeout);

 private:
  explicit CServDataRPC(const ServDataChannelArgs& args);
  virtual ~CServDataRPC();

  HRESULT OpenPair();
  HRESULT StartReceiveThread();
  void ReadRegEntries();
  // Handles one client message on the receive thread; false when the
  // thread must stop using the channel.
  bool HandleReceived(ReceivedRequest* request, HANDLE exit_event);
  uint32_t UnpackRequest(ReceivedRequest* request, HandlerRecord* record, uint16_t* client_stub_id);
  HRESULT SendBackResults(HRESULT result, uint16_t client_stub_id, uint16_t send_id, uint32_t kind,
                          HandlerRecord* record);
  static HRESULT OnDataCallback(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                uint32_t length, uint32_t* owned);
  static uint16_t PrefixSizeCallback(void*) { return 0; }
  // A message of the channel. With `owned` (the channel's *owned) a queued
  // client message takes the channel's buffer `data` over (*owned = 0)
  // instead of copying it.
  HRESULT OnData(const IpcBlockHeader& header, uint8_t* data, uint32_t length, uint32_t* owned);
  void FreeBlock(void* block) const;

  std::atomic<ULONG> refs_{0};
  uint16_t client_stub_id_;
  uint16_t connect_id_;
  uint32_t local_;
  uint32_t client_process_id_;
  uint16_t server_stub_id_;
  ChannelMessageQueue* receive_queue_ = nullptr;
  // The receive role (handlers), on the handler pool; it holds a reference
  // to the channel from its start until it has ended.
  PooledWorker receive_worker_;
  uint32_t handler_mode_;
  CalServiceProc cal_handler_;
  ServiceProc data_handler_;
  ULONG_PTR handler_context_;
  std::atomic<ServerAllocFunction> allocate_;
  std::atomic<ServerFreeFunction> release_;
  CQvEIPCSend sender_;
  CQvEIPCReceive receiver_;
  uint32_t process_id_;
  HANDLE callbacks_allowed_event_ = nullptr;
  HANDLE connected_event_ = nullptr;
  uint32_t answer_mode_ = 1;
  DWORD write_timeout_ = 10000;
  std::mutex sync_lock_;
  std::unordered_map<uint16_t, CSyncEvent*> sync_table_;
  std::atomic<uint32_t> has_sent_{0};
  std::atomic<bool> stuck_{false};
  std::mutex close_lock_;  // serialises CloseThreads
  BSTR service_uuid_ = nullptr;
  BSTR connect_name_ = nullptr;
  BSTR network_address_ = nullptr;
};
