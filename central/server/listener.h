// COnePALServer: the server process's end of one transport protocol. It
// makes the protocol's provider listen (through its IQvEPalBinding), keeps
// one COnePhysPALConnection per accepted client connection, and turns the
// provider's events into events of its own queue. One event thread per
// listener takes them in order, keeps the table of the server stubs
// installed on this protocol and routes every received telegram: a connect
// request to the server stub whose service UUID text it names, every other
// telegram to the server stub numbered in its SendToID. A connect request
// that no installed server takes gets the refused connect answer; a client
// synchronous call that no server stub takes gets an error answer.
//
// Ownership: reference counted (starts at 0). The process object holds one
// reference, the running event thread another. The listener holds one
// reference on its binding and one on every connection of its map; the
// server-stub table (changed only by the event thread) one on each stub.
//
// A received telegram of a connection with none of its events pending is
// handed on by the provider's thread that received it, under the
// connection's receive lock, when it can go to the application without
// waiting (see CServerStub::HandOnNow); connect requests, disconnects,
// rundowns and everything that would wait are queued as before, and a
// connection's later telegrams queue behind them (its receive order).
//
// Threads: provider threads run OnConnect (they touch the connection map,
// the listening event, the queue, and for a telegram handed on at once the
// server-stub table); COM and settings threads call
// InstallService, Rundown, InstallServerStub and RemoveServerStub, which
// hand their work to the event thread and wait (bounded) for its answer.
// Locks: the service lock (InstallService, Rundown) is taken before the
// thread lock; a connection's receive lock before the stub-table lock; the
// connection-map lock and the stub-table lock are taken alone (the map
// lock is held only while a connection is switched active); no stub is
// called or released under the stub-table lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "central/server/harbek_parts.h"
#include "central/server/stub_interfaces.h"
#include "platform/base/types.h"

class CServerStub;
class COnePhysPALConnection;
class CQvEEventQueue;
struct QvEEvent;
struct QvEMessage;

class COnePALServer final : public IOnePALServerCore {
 public:
  // A binding that is null or not loaded is not kept: the listener then
  // exists without one, and InstallService fails.
  COnePALServer(IQvEServerHost* owner, uint16_t protocol_id, uint32_t protocol_flag,
                IQvEPalBinding* binding);
  COnePALServer(const COnePALServer&) = delete;
  COnePALServer& operator=(const COnePALServer&) = delete;

  ULONG AddRef() override;
  ULONG Release() override;

  // The process object's view (IOnePALServerCore).
  uint16_t GetProtocolId() const override { return protocol_id_; }
  DWORD GetProtocolFlag() const override { return protocol_flag_; }
  std::u16string GetProtocolName() const override { return protocol_name_; }
  HRESULT StartListen() override { return InstallService(); }
  HRESULT AddServerStub(IServerStubCore* stub) override;
  HRESULT RemoveServerStub(uint16_t stub_id) override;
  LONG GetInstalledServerCount() const override { return static_cast<LONG>(uses_.load()); }

  // Starts the event thread and makes the provider listen (the endpoint
  // comes from the binding's configuration).
  HRESULT InstallService();
  // Stops listening, ends the event thread and drops every connection. A
  // listener that was run down may listen again.
  HRESULT Rundown() override;

  HRESULT InstallServerStub(CServerStub* stub);
  HRESULT RemoveServerStub(CServerStub* stub);
  ULONG AddUse() { return ++uses_; }
  ULONG ReleaseUse() { return --uses_; }
  ULONG GetUseCount() const { return uses_.load(); }

  // The connection of a provider client number with one reference added.
  COnePhysPALConnection* GetOnePhysPALConnectionRef(ULONG64 listen_handle, DWORD pal_connect_id);
  HRESULT InsertIntoPALConnectMap(DWORD pal_client_id);
  HRESULT RemoveFromPALConnectMap(DWORD pal_connect_id);
  HRESULT ClearPALConnectMap();
  // Hands a telegram from the transport allocator to the send queue of a
  // connection; frees it when there is no such connection or the queue
  // refuses it. S_OK when queued.
  HRESULT QueueToConnection(DWORD pal_connect_id, void* telegram, uint32_t length);

  // The provider's event callback; context is the listener.
  static HRESULT OnConnect(ULONG64 listen_handle, DWORD pal_client_id, DWORD event, void* data,
                           DWORD length, ULONG64 context);
  // A telegram that the provider did not take. For a server synchronous
  // call (MsgID 5) an error answer is queued towards the calling server
  // application. 1 when queued or nothing is owed, 0 otherwise.
  uint32_t OnSendError(uint16_t connect_id, uint32_t sender_id, uint32_t send_id,
                       uint16_t msg_id);

  HRESULT GetConnectionInfo(ULONG64 listen_handle, DWORD pal_client_id, DWORD code,
                            VARIANT* value);
  HRESULT WriteDiagEvent(uint16_t code, const WCHAR* protocol, const WCHAR* peer,
                         const WCHAR* application);
  void WriteStatus(std::u16string* text) override;

  uint16_t ProtocolID() const { return protocol_id_; }
  uint32_t ProtocolFlag() const { return protocol_flag_; }
  const std::u16string& ProtocolName() const { return protocol_name_; }
  ULONG64 ListenHandle() const { return listen_handle_.load(); }
  bool IsListening() const;
  size_t ConnectionCount();

 private:
  ~COnePALServer() override;

  // Longest wait for a connection's queued telegrams at Rundown.
  static constexpr DWORD kFlushTimeout = 2000;
  void FlushConnections();
  HRESULT StartEventToServerThread();
  HRESULT StopEventToServerThread();
  static DWORD EventToServerThreadProc(void* self);
  void RunEvents();
  // Queues an event; false (and the event freed without its message) when
  // the listener does not listen.
  bool QueueEvent(QvEEvent* event);
  HRESULT HandOver(uint32_t kind, CServerStub* stub, uint16_t stub_id, HANDLE done,
                   std::atomic<HRESULT>* result);
  void HandleEvent(QvEEvent* event, bool* handed_on);
  void HandleConnectRequest(QvEEvent* event, bool* handed_on);
  void HandleData(QvEEvent* event, bool* handed_on);
  void ReleaseStubTable();
  // A telegram from a client, read in place in the provider's buffer
  // (`lent`, valid during the call): handed on at once when the
  // connection's receive order allows it and the stub takes it without
  // waiting, else queued (counted for the connection) as a copy. E_FAIL
  // when not listening or out of memory.
  HRESULT Receive(COnePhysPALConnection* connection, ULONG64 listen_handle, DWORD pal_client_id,
                  const QvEMessage& lent, uint32_t reply_to);
  // A provider's disconnect or rundown of a connection, queued behind the
  // connection's pending events.
  void ReceiveEnd(ULONG64 listen_handle, DWORD pal_client_id, bool rundown);
  // The stub of an id, with a reference added; null when none.
  CServerStub* FindStubRef(uint16_t stub_id);
  std::vector<CServerStub*> StubRefs();

  IQvEServerHost* const owner_;
  const uint16_t protocol_id_;
  const uint32_t protocol_flag_;
  std::atomic<ULONG> refs_{0};
  std::atomic<ULONG> uses_{0};
  std::atomic<ULONG64> listen_handle_{0xFFFFFFFFu};
  std::mutex map_lock_;
  std::unordered_map<DWORD, COnePhysPALConnection*> connections_;
  IQvEPalBinding* binding_ = nullptr;
  std::u16string protocol_name_;

  std::mutex service_lock_;
  std::mutex thread_lock_;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HANDLE listening_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE started_ = nullptr;
  HANDLE thread_ended_ = nullptr;
  HANDLE install_done_ = nullptr;
  HANDLE remove_done_ = nullptr;
  std::atomic<HRESULT> install_result_;
  std::atomic<HRESULT> remove_result_;
  CQvEEventQueue* queue_ = nullptr;
  // Changed only by the event thread; read by it and by provider threads
  // that hand a telegram on, under the stub-table lock.
  std::mutex stubs_lock_;
  std::unordered_map<uint16_t, CServerStub*> stubs_;
};
