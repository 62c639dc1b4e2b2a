// COnePALClient: one physical connection of the central communication
// client: one connection of one transport provider (protocol id) to one
// server address and endpoint, carrying the messages of every server proxy
// that uses it. It connects through the protocol's CorvalePALWrapper,
// receives the provider's callbacks, sends through its SendToServerThread,
// dispatches what arrives to the server proxies (by Srv-ID) and their client
// proxies (by ClientID), on the provider's callback thread while nothing
// waits in the event queue, on its EventFromServerThread otherwise, re-establishes a lost
// connection every 4 s while the protocol allows it, and closes itself when
// it stays unused for a whole watchdog period (60 s) without server proxies.
//
// Ownership: reference counted, 1 at construction (the creator's, kept in
// the COM singleton's map under the one-PAL id). Each of its three threads
// holds a reference while it runs, so the object outlives them; the owner
// calls Rundown before it lets go, which ends them. The providers' callbacks
// find the object through the process's host by id (corvale_host.h).
//
// Threads: the providers' callback threads (OnCallback), the WatchDogThread,
// the EventFromServerThread, the SendToServerThread, and callers from the
// server and client proxies. Locks: the connect gate serializes the physical
// connect (Connect and the reconnect tick) and may be held across the
// provider's PAL_Connect; the state lock guards the counts and names and is
// never held across a provider call, a host call or a wait, so Disconnect,
// the watchdog and the event thread never wait for a connect in progress.
// Lock order: server proxy state lock, server proxy map lock, connect gate,
// state lock, thread locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "central/client/corvale_clock.h"
#include "central/client/corvale_worker.h"
#include "central/client/qve_client_messages.h"
#include "platform/base/types.h"
#include "platform/oleaut/variant.h"
#include "common/base/work_queue.h"
#include "common/base/ubx_critical_section.h"

class CorvalePALWrapper;
class CServerProxy;
class ICorvaleHost;

class COnePALClient {
 public:
  static constexpr DWORD kWatchDogPeriod = 60000;
  // The reconnect period unless the protocol's key sets "ReconnectPeriod".
  static constexpr DWORD kReconnectPeriod = 4000;
  static constexpr DWORD kWatchDogStartTimeout = 5000;

  // `clock` null: the system clock.
  COnePALClient(uint16_t one_pal_id, ICorvaleHost* host, uint16_t protocol_id,
                uint32_t security_mode, const WCHAR* network_address, const WCHAR* endpoint,
                ICorvaleClock* clock = nullptr);
  COnePALClient(const COnePALClient&) = delete;
  COnePALClient& operator=(const COnePALClient&) = delete;

  LONG AddRef();
  LONG Release();

  // The singleton's match test (exact comparisons after normalizing the
  // given address); a match counts as a use.
  BOOL ExistConnection(uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint);
  // Opens or reuses the physical connection and installs the server proxy.
  // With bWaitForInitialConnect 1 a failed connect starts the reconnection.
  HRESULT Connect(CServerProxy* server_proxy, BOOL wait_for_initial_connect, BOOL wait);
  HRESULT Disconnect(CServerProxy* server_proxy, BOOL immediate_shutdown);
  // Queues a block (transport allocator) for the provider. S_OK: the block
  // belongs to the send thread; E_FAIL: it stays the caller's. With
  // `here`, a caller that holds no lock of this layer hands the block to the
  // provider itself when nothing is queued ahead and the send thread is idle
  // (the provider queues or refuses; it does not wait).
  HRESULT SendToServer(uint8_t* block, uint32_t length, bool here = false);
  // Ends the connection and the threads; waits for the WatchDogThread.
  void Rundown();
  HRESULT GetConnectionInfo(DWORD info_id, VARIANT* out);
  void GetDiagnosisText(std::u16string* text);

  // The provider's event callback; `context` is the one-PAL id.
  static HRESULT OnCallback(ULONG64 connection, DWORD event, void* data, DWORD length,
                            ULONG64 context);

  uint16_t OnePALId() const { return id_; }
  uint16_t ProtocolId() const { return protocol_id_; }
  uint32_t SecurityMode() const { return security_mode_; }
  std::u16string ProtocolName();
  std::u16string NetworkAddress() const { return address_; }
  std::u16string NormalizedNetworkAddress();
  std::u16string Endpoint() const { return endpoint_; }
  bool IsServerConnected() const;
  bool IsInReconnect() const { return in_reconnect_ != 0; }
  bool IsInvalid() const { return invalid_ != 0; }
  uint16_t ServerProxyCount();
  // The provider's handle of the live connection, 0 when none.
  ULONG64 ConnectionHandle() const { return handle_.load(); }
  // Watchdog periods handled so far (diagnosis).
  uint32_t WatchDogTicks() const { return watchdog_ticks_.load(); }

 private:
  struct SendItem {
    uint8_t* block;  // transport allocator; null once handed over
    uint32_t length;
  };
  // Frees a telegram that was not handed over.
  struct SendItemFree {
    void operator()(SendItem* item) const;
  };
  // Frees an event with its contents; an added server proxy that no thread
  // took loses the reference the event held.
  struct EventFree {
    void operator()(QvEEvent* event) const;
  };
  using EventQueue = CWorkQueue<QvEEvent, EventFree>;
  using SendQueue = CWorkQueue<SendItem, SendItemFree>;

  ~COnePALClient();

  void CreatePALWrapper();
  void NormalizeNetworkAddress();
  // The wrapper with an added reference, or null.
  CorvalePALWrapper* Wrapper();
  HRESULT ConnectItrn(bool from_reconnect);
  HRESULT DisconnectItrn(bool check_server_proxy_count, bool remove_pal_client,
                         bool watchdog_called);
  HRESULT InstallServerProxy(CServerProxy* server_proxy);
  HRESULT RemoveServerProxy(CServerProxy* server_proxy);
  void InitWatchDogTimer();
  void StartReconnection();
  HRESULT HandleCallback(ULONG64 connection, DWORD event, const uint8_t* data, DWORD length);
  void PushEvent(uint32_t kind, uint32_t argument, QvEMessageInfo* message, CServerProxy* proxy);
  void OnSendError(uint16_t connect_id, uint32_t source_id, uint32_t send_id, uint16_t kind);
  // Sends a control block; frees it when it cannot be queued.
  void SendControl(QvETelegramHeader* block);
  HRESULT StartThreads();
  void StopThreads();

  static DWORD WatchDogThread(void* self);
  static DWORD EventFromServerThread(void* self);
  static DWORD SendToServerThread(void* self);
  void WatchDog();
  void EventsFromServer();
  void SendsToServer();
  // Hands one telegram to the provider; what the provider refuses ends the
  // call waiting for it. Holding send_order_.
  void SendOneToServer(SendQueue::Item item, bool stopping);
  static void QueueMessage(void* self, QvEMessageInfo* message, uint32_t source_id);
  // A message from the server handled at once; holding event_order_.
  static void DispatchMessage(void* self, QvEMessageInfo* message, uint32_t source_id);
  // Handles one event (takes what it uses out of it); holding event_order_.
  void HandleEvent(QvEEvent* event);

  const uint16_t id_;
  volatile LONG references_ = 1;
  volatile LONG watchdog_use_ = 0;
  volatile LONG invalid_ = 0;
  volatile LONG in_reconnect_ = 0;
  uint16_t server_proxy_count_ = 0;  // state lock
  ICorvaleHost* host_;
  ICorvaleClock* clock_;
  CorvalePALWrapper* wrapper_ = nullptr;  // state lock
  const uint16_t protocol_id_;
  const uint32_t security_mode_;
  const std::u16string address_;
  std::u16string normalized_;  // state lock
  const std::u16string endpoint_;
  std::u16string protocol_name_;  // state lock
  std::atomic<ULONG64> handle_{0};
  ULONG64 ended_early_ = 0;  // state lock: a PAL_RUNDOWN before its handle was stored
  std::atomic<uint32_t> watchdog_ticks_{0};
  volatile LONG install_result_ = 0;

  EventQueue event_queue_;
  SendQueue send_queue_;
  HANDLE server_connected_;
  HANDLE exit_;
  HANDLE immediate_shutdown_;
  HANDLE install_done_;
  HANDLE watchdog_timer_;
  HANDLE reconnect_timer_;
  CorvaleWorker watchdog_;
  CorvaleWorker event_thread_;
  CorvaleWorker send_thread_;
  CUbxCriticalSection connect_gate_;
  CUbxCriticalSection state_lock_;
  CUbxCriticalSection event_thread_lock_;
  CUbxCriticalSection send_thread_lock_;
  // Held while telegrams go to the provider: by the send thread from taking
  // a batch off its queue until it has handed it on, by a caller that hands
  // on its own while the queue is empty. So order is that of the queue.
  zyl::CCriticalSection send_order_;
  // Held while events are handled: by the event thread from taking a batch
  // off its queue until it has handled it, by a provider callback that
  // handles the server's messages itself while the queue is empty. It
  // guards the server proxies by Srv-ID and whether the thread serves.
  zyl::CCriticalSection event_order_;
  std::unordered_map<uint16_t, CServerProxy*> event_proxies_;
  bool events_served_ = false;
};
