// CClientRPC: the application side of one logical connection to a server,
// shared by the client access layer (CAL mode: every event goes to one
// callback of the connection module) and the RPC client library (RPC
// library mode: events go to handler procedures registered by kind).
//
// It is the ICorvaleNotify sink that the central communication client
// calls (ids, connect outcome, end of the connection), or, in local mode,
// the object that the local shortcut's handler drives (SetLocalIDs,
// OnConnect, OnDisconnect, OnRundown). Messages travel over a pair of local
// channels: the send role packs queued ClientSendRequests into telegrams
// and writes them into the "AS" channel (run by the process's channel pool,
// ipc_receive_pool.h, whenever the send queue holds items); the "SA"
// channel's receiver (run by the channel pool, or by a synchronous caller
// that waits on it, AnswerWait) runs ManageIncomingData, which completes
// pending synchronous calls at once and
// queues every other server message for the receive role (a role of the
// process's handler pool, handler_pool.h, one turn at a time in the queue's
// order), which calls the handler and sends the answer to a server's
// synchronous request.
//
// Ownership: COM reference counting (starts at 0); the owner, the central
// communication client and the connection module hold references. One
// object serves one connection: after CloseThreads it never receives again.
// Threads: owner threads (construction, connect, sends, Disconnect), COM
// threads (ICorvaleNotify), the local shortcut's worker (local events), the
// pool's workers (send role, receiving channel), the handler pool's workers
// (receive role).
// Locks: the pending-table lock before a record's lock, never the reverse;
// the close lock serialises CloseThreads. A thread never waits for itself:
// CloseThreads called in the receive role or in the send role (a handler
// closing its own connection) stops it without waiting for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "central/access/channel/handler_record.h"
#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/pooled_worker.h"
#include "central/access/channel/qve_ipc_send.h"
#include "corvale.h"
#include "central/access/rpc_client/rpc_client_requests.h"
#include "central/access/rpc_client/rpc_client_sync_event.h"
#include "common/result_codes.h"
#include "platform/base/types.h"
#include "platform/thread/thread.h"
#include "common/base/work_queue.h"
#include "common/base/ubx_critical_section.h"
#include "common/critical_section.h"

// Result of a send while the connection is not up.
inline constexpr HRESULT kRpcNotConnected = CAL_E_NOTCONNECTED;
// Plain Win32 codes of IsConnected and of unusable messages.
inline constexpr uint32_t kRpcConnectError = 1705;
inline constexpr uint32_t kRpcConnectTimeout = 1723;
inline constexpr uint32_t kRpcCallFailed = 1726;

using RpcAllocFunc = void* (*)(uint32_t size);
using RpcFreeFunc = void (*)(void* block);
// RPC library mode: HandlerProc (common/base/rpc_records.h).
// CAL mode.
using CalNotifyCallback = HRESULT (*)(uint32_t connect_handle, HandlerRecord* record);

// The owner in RPC library mode, told when the connection ends by itself.
class IClientRPCOwner {
 public:
  virtual void RemoveConnection(uint32_t connect_handle) = 0;

 protected:
  ~IClientRPCOwner() = default;
};

class CClientRPC : public ICorvaleNotify {
 public:
  CClientRPC(IClientRPCOwner* owner, uint32_t use_cal, uint32_t is_local, uint16_t protocol_id,
             const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* uuid,
             RpcAllocFunc allocate, RpcFreeFunc release);
  CClientRPC(const CClientRPC&) = delete;
  CClientRPC& operator=(const CClientRPC&) = delete;

  // IUnknown.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  // IDispatch: early-bound only.
  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)
  (REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  STDMETHOD(Invoke)
  (DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
   EXCEPINFO* exception, UINT* arg_error) override;
  // ICorvaleNotify.
  STDMETHOD(SetIDs)(uint16_t server_id, uint16_t client_id, uint16_t connect_id) override;
  STDMETHOD(GetIDs)(uint16_t* server_id, uint16_t* client_id, uint16_t* connect_id) override;
  STDMETHOD(OnConnect)(uint16_t connect_ok) override;
  STDMETHOD(OnDisconnect)() override;
  STDMETHOD(OnRundown)() override;
  STDMETHOD(SetConnectName)(BSTR name) override;
  STDMETHOD(GetConnectName)(BSTR* name) override;
  STDMETHOD(GetProtocolSequence)(BSTR* text) override;
  STDMETHOD(GetNetworkAddress)(BSTR* text) override;
  STDMETHOD(GetEndpoint)(BSTR* text) override;
  STDMETHOD(GetOptions)(BSTR* text) override;
  STDMETHOD(GetUuid)(BSTR* text) override;
  STDMETHOD(GetApplicationPID)(uint32_t* process_id) override;

  // Owner operations.
  HRESULT SetLocalIDs(uint32_t server_pid, uint16_t connect_id);
  HRESULT GetLocalIDs(uint32_t* server_pid, uint16_t* connect_id);
  HRESULT SetHandlerProc(uint16_t kind, HandlerProc proc, ULONG_PTR context);
  HRESULT SetCALCallback(CalNotifyCallback callback, ULONG_PTR context);
  void SetConnectionHandle(uint32_t handle);
  // The handle the connection takes the moment its connect is confirmed,
  // before anyone hears of it: an end that follows at once is then reported
  // for it, also while the connecting thread has not yet returned.
  void SetConnectionHandleOnConnect(uint32_t handle) { handle_on_connect_ = handle; }
  uint32_t GetConnectionHandle() const { return connect_handle_.load(); }
  void SetMemoryFunctions(RpcAllocFunc allocate, RpcFreeFunc release);
  void ActivateCallbacks();
  // 0 connected, 1705 connect error, 1723 time-out, E_FAIL otherwise.
  uint32_t IsConnected(DWORD timeout_ms);
  HRESULT Disconnect();
  uint32_t IsLocal() const { return is_local_.load(); }
  // Cleared by the access layer when a shortcut connect failed.
  void ClearLocal() { is_local_ = 0; }
  uint16_t GetSendMode() const { return send_mode_; }

  // Data path. S_OK: queued, the request belongs to the object; E_FAIL: no
  // send thread or no request; kRpcNotConnected: not connected.
  HRESULT SendDataToServer(ClientSendRequest* request, CClientSyncEvent* record);
  void* AllocateBlock(uint32_t size);
  void ReleaseBlock(void* block);
  HRESULT CancelSyncEvents(uint32_t release);
  // Pending synchronous calls (diagnosis and tests).
  size_t PendingCount();
  HRESULT CloseThreads();
  // Whether the caller runs on the receiving channel's thread, which
  // delivers the answers of synchronous calls and so must not wait for one.
  bool IsChannelThread() const;

  // The wait of a synchronous caller for its answer. Made before the call
  // is sent: when no other synchronous call of the connection waits, the
  // caller receives on the channel itself while it waits
  // (CQvEIPCReceive::BeginOwnWait), so that its answer wakes it alone; it
  // delivers whatever else comes meanwhile (events, server requests,
  // other callers' answers) as the channel's pool would, in order. The
  // channel goes back to the pool when the object goes. Otherwise Wait is
  // a plain wait for the answer's event. One per call, on the caller's
  // thread, within a reference to the connection.
  class AnswerWait {
   public:
    explicit AnswerWait(CClientRPC* rpc);
    ~AnswerWait();
    AnswerWait(const AnswerWait&) = delete;
    AnswerWait& operator=(const AnswerWait&) = delete;
    // As WaitForSingleObject(answered, timeout_ms).
    DWORD Wait(HANDLE answered, DWORD timeout_ms);
    // Whether the caller receives on the channel itself (tests).
    bool OnChannel() const { return receiver_ != nullptr; }

   private:
    CClientRPC* rpc_;
    CQvEIPCReceive* receiver_ = nullptr;
  };

  // Process-wide counters (traces).
  static LONG ObjectCount();
  static LONG ThreadCount();

 private:
  virtual ~CClientRPC();

  void ReadRegEntries();
  HRESULT InitSendStructures();
  void TraceChannelFailure(const WCHAR* channel, HRESULT hr);
  // What an item left in a queue leaves behind when it is freed: an unsent
  // request is freed and the call waiting for it ends with E_FAIL; a received
  // request is freed.
  struct UnsentItemFree {
    void operator()(RpcQueueItem* item) const { ReleaseQueueItem(item, true, true, 2); }
  };
  struct ReceivedItemFree {
    void operator()(RpcQueueItem* item) const { ReleaseQueueItem(item, true, false, 0); }
  };
  using SendQueue = CWorkQueue<RpcQueueItem, UnsentItemFree>;
  using ReceiveQueue = CWorkQueue<RpcQueueItem, ReceivedItemFree>;
  HRESULT NotifyEnd(uint16_t kind);
  HRESULT CallHandler(uint16_t kind, HandlerRecord* record, bool* called);

  HRESULT StartReceiveRole();
  void SendOne(RpcQueueItem* item);
  // The request's telegram, in a block of CRPCTelegram::PackToKept: given
  // back with CRPCTelegram::ReturnPacked on the thread that packed it.
  struct PackedTelegram {
    uint16_t mode = 0;
    uint32_t length = 0;
    BYTE* block = nullptr;
  };
  HRESULT PackRequest(const ClientSendRequest& request, PackedTelegram* packed);
  // Writes the packed telegram of `item` into the channel, ends a waiting
  // call that it cannot reach and frees both. Holding send_order_.
  void WriteOne(RpcQueueItem* item, PackedTelegram* packed);
  // Hands a message on to the server: on the calling thread when nothing is
  // queued ahead, the send thread is idle and the channel has room for the
  // whole message; to the send thread's queue otherwise.
  void Submit(RpcQueueItem* item);
  void DeliverOne(ClientReceivedRequest* request);

  static HRESULT ManageIncomingDataProc(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                        uint32_t length, uint32_t* owned);
  static uint16_t PrefixSizeProc(void* context);
  HRESULT ManageIncomingData(const IpcBlockHeader& header, const uint8_t* telegram,
                             uint32_t length);
  // The allocate and free functions as one pair (they change together).
  struct MemoryPair {
    RpcAllocFunc allocate;
    RpcFreeFunc release;
  };
  MemoryPair MemoryFunctions();
  static void ReleaseWith(const MemoryPair& memory, void* block);
  // The record's blocks come from `memory` and go back to it, whatever
  // functions are set meanwhile.
  uint32_t GetCallbackDataStruct(ClientReceivedRequest* request, HandlerRecord* record,
                                 const MemoryPair& memory);
  HRESULT SendBackResults(HRESULT result, uint16_t send_id, uint32_t kind, HandlerRecord* record);
  void FreeHandlerRecord(HandlerRecord* record, const MemoryPair& memory);

  HRESULT AddSyncEvent(CClientSyncEvent* record);
  CClientSyncEvent* FindSyncEvent(uint16_t send_id);
  void RemoveSyncEvent(uint16_t send_id);
  void SetSyncEvent(CClientSyncEvent* record, HRESULT result);
  void FailSyncCall(RpcQueueItem* item);
  // record_action: 0 leave, 1 release, 2 complete with E_FAIL then release.
  static void ReleaseQueueItem(RpcQueueItem* item, bool free_received, bool free_request,
                               int record_action);

  bool IsSet(HANDLE event) const;
  std::u16string Describe() const;

  IClientRPCOwner* owner_;
  std::atomic<ULONG> references_{0};
  std::atomic<RpcAllocFunc> allocate_;
  std::atomic<RpcFreeFunc> release_;
  const uint32_t use_cal_;
  std::atomic<uint32_t> is_local_;
  uint16_t server_id_ = 0xFFFF;
  uint16_t client_id_ = 0xFFFF;
  uint16_t connect_id_ = 0xFFFF;
  std::atomic<uint32_t> connect_handle_{0};
  std::atomic<uint32_t> handle_on_connect_{0};
  uint32_t server_pid_ = 0xFFFFFFFFu;
  HandlerProc procs_[4] = {};
  HANDLE proc_registered_[4] = {};
  ULONG_PTR proc_contexts_[4] = {};
  CalNotifyCallback cal_callback_ = nullptr;
  ULONG_PTR cal_context_ = 0;
  uint16_t protocol_id_;
  BSTR network_address_ = nullptr;
  BSTR endpoint_ = nullptr;
  BSTR uuid_ = nullptr;
  BSTR connect_name_ = nullptr;

  ReceiveQueue* receive_queue_ = nullptr;
  // The receive role: runs the handlers of the queued server messages, on
  // the handler pool.
  PooledWorker receive_worker_;

  // The send role: takes the send queue's items in order, one drain at a
  // time, until send_stop_ is set.
  class SendRole final : public IpcPooledRole {
   public:
    explicit SendRole(CClientRPC* owner) : owner_(owner) {}
    bool HasWork() const override;
    Step Drain() override;

   private:
    CClientRPC* owner_;
  };
  // Ends the send role (waits for a drain in progress unless it is this
  // thread's); signals send_thread_ended_.
  void StopSendRole();

  uint32_t initialized_ = 0;
  HANDLE send_thread_ended_ = nullptr;  // set while no send role runs
  std::atomic<DWORD> send_thread_id_{0};  // the thread of the drain in progress
  SendRole send_role_{this};
  IpcReceiveSlot* send_slot_ = nullptr;
  SendQueue* send_queue_ = nullptr;
  CQvEIPCSend* sender_ = nullptr;
  CQvEIPCReceive* receiver_ = nullptr;
  const uint32_t own_pid_;
  HANDLE send_stop_ = nullptr;
  HANDLE connected_ = nullptr;
  HANDLE connect_error_ = nullptr;
  HANDLE callbacks_allowed_ = nullptr;
  uint16_t send_mode_ = 1;
  // Held while messages go into the channel: by the send thread from taking
  // a group off its queue until it has sent it, by a caller that sends its
  // own message while the queue is empty. So order is that of the queue.
  zyl::CCriticalSection send_order_;
  CUbxCriticalSection pending_lock_;
  CUbxCriticalSection close_lock_;
  CUbxCriticalSection init_lock_;
  CUbxCriticalSection memory_lock_;  // makes the two functions one pair
  std::unordered_map<uint16_t, CClientSyncEvent*> pending_;
  std::atomic<uint32_t> has_sent_{0};
  std::atomic<DWORD> channel_thread_id_{0};
};
