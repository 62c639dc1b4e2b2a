// COnePhysPALConnection: one physical connection that a transport provider
// has accepted for a protocol listener, known by the listen handle and the
// provider's client id. It owns the only send path towards the
// central-communication client at the other end: every telegram for that
// client goes through QueueSend: sent on the calling thread when nothing
// is queued or in a send, queued otherwise and sent by the connection's own
// send thread, one by one or packed into containers (container mode, set by
// the server stub when the client accepts containers); one send lock keeps
// them in the order they came. Telegrams that the provider does not take
// are reported to the listener (OnSendError).
//
// Ownership: reference counted (starts at 0; the listener takes the first
// reference, each client stub one more). The send thread shares a state
// record with the connection (queue, events, binding), so a thread that is
// still inside a provider call when the connection is destroyed (the
// destructor waits at most 50 s) touches only that record, never freed
// memory. A queued telegram belongs to the queue until it is handed to the
// binding, which then owns it whatever the result; QueueSend that refuses
// leaves the buffer with the caller.
//
// Receive order: the telegrams that arrive for the connection are handed
// on in arrival order. The provider's thread that received one takes the
// receive lock; while none of the connection's earlier events waits in an
// event queue or is being handled there (PendingEvents() == 0) it may hand
// the telegram straight on, otherwise it queues it, counted, behind them.
// Each counted event ends its count once its event thread has handled it.
//
// Threads: QueueSend from any thread (the queue locks itself); SetActive and
// DetachListener from the listener's threads; SendData only under the send
// lock, by the send thread or by a QueueSend that found nothing ahead of
// it, so telegrams leave in queue order.
// Locks: the connection lock around state changes; the listener lock around
// every call into the listener (taken inside the connection lock, never the
// other way round); the drain lock before the send lock, the send lock
// before the listener lock; the connection lock before the process's lock
// of the per-computer connection counts, which is held while the connect
// state is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "central/server/stub_interfaces.h"
#include "platform/base/types.h"

class COnePhysPALConnection {
 public:
  // Containers of n telegrams sent since the process started, for n = 1..16.
  static constexpr int kStatisticsSlots = 16;
  static uint32_t ContainersSent(int telegrams);

  COnePhysPALConnection(ULONG64 listen_handle, DWORD pal_client_id, COnePALServer* listener,
                        IQvEPalBinding* binding);
  COnePhysPALConnection(const COnePhysPALConnection&) = delete;
  COnePhysPALConnection& operator=(const COnePhysPALConnection&) = delete;

  ULONG AddRef();
  ULONG Release();

  // S_OK when sent or queued (the connection owns the telegram; a send that
  // fails is reported to the listener); E_FAIL when inactive or without
  // send thread: the buffer stays with the caller.
  HRESULT QueueSend(void* telegram, uint32_t length);
  // 1 active, 0 inactive. On a change: the active event, diagnosis event 1
  // or 3 and the peer computer's published connect state: connected while
  // any of its connections in this process is active, not connected when
  // the last one ends.
  bool SetActive(uint32_t state);
  void SetContainerMode(bool on);
  bool ContainerMode() const;
  // The listener forgets the connection: no further reports reach it.
  void DetachListener();
  // Waits (at most `timeout_ms`) until every queued telegram has been
  // handed to the provider; true when the queue ran empty.
  bool Flush(DWORD timeout_ms);

  // Copies of the peer computer name and the protocol name (empty when
  // unknown); an out that holds a string is freed first.
  HRESULT GetNames(BSTR* peer, BSTR* protocol);
  // Provider information codes 4 and 5 (0 unless answered with VT_I4).
  HRESULT GetInfoWords(uint32_t* code4, uint32_t* code5);
  HRESULT GetProtocolFlag(uint32_t* flag);
  HRESULT WriteStatus(std::u16string* text);

  ULONG64 ListenHandle() const { return listen_handle_; }
  DWORD PALClientID() const { return pal_client_id_; }
  uint16_t ProtocolID() const { return protocol_id_; }
  const std::u16string& PeerName() const { return peer_name_; }
  const std::u16string& ProtocolName() const { return protocol_name_; }
  size_t QueuedCount() const;

  // See "Receive order" above.
  std::mutex& ReceiveLock() { return receive_lock_; }
  uint32_t PendingEvents() const { return pending_events_.load(); }
  void AddPendingEvent() { ++pending_events_; }
  void EndPendingEvent() { --pending_events_; }

  struct SendState;

 private:
  ~COnePhysPALConnection();

  std::atomic<ULONG> refs_{0};
  const ULONG64 listen_handle_;
  const DWORD pal_client_id_;
  uint16_t protocol_id_ = 0xFFFF;
  uint32_t protocol_flag_ = 0;
  std::u16string protocol_name_;
  std::u16string peer_name_;
  std::shared_ptr<SendState> state_;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  std::mutex receive_lock_;
  std::atomic<uint32_t> pending_events_{0};
};
