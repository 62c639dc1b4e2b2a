// CServerStub: one application server installed with the central
// communication server. It holds the application's notification interface,
// the protocols on which the application is reachable (and its entry in the
// listener of each), the table of its client stubs (one per connected remote
// logical client) and one event thread that handles every connection event
// and telegram for the application in the order the listeners queued them:
// connect requests (answered here), client disconnects and rundowns, the
// loss of physical connections, and data for the client stubs.
//
// Ownership: reference counted (starts at 0): the process object's map, the
// running event thread and every client stub hold one reference each. The
// stub holds one reference on the process object, on the application's
// interface (until Rundown) and on each client stub of its table.
//
// Threads: COM and settings threads call InstallService, Rundown,
// RundownPal and GetClientInfo; the listeners' event threads call
// OnDisconnect, OnRundown, OnData and IsSameUuid, which only queue; all
// calls of the application's notification interface and every delivery
// that may wait run on the stub's own event thread. A provider's receive
// thread delivers a client's telegram itself (HandOnNow) when it can do so
// without waiting and none of its connection's events is pending.
// Locks: the client-stub lock guards only the table; the application and the
// client stubs are called after it is released (rundown telegrams are
// queued while it is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "central/server/harbek_parts.h"
#include "central/server/stub_interfaces.h"
#include "platform/base/guid.h"
#include "platform/base/types.h"

class CClientStub;
class COnePhysPALConnection;
class CQvEEventQueue;
struct QvEEvent;
struct QvEMessage;

class CServerStub final : public IServerStubCore {
 public:
  static constexpr const WCHAR* kSecurityKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";

  CServerStub(uint16_t server_stub_id, IQvEAppNotify* notify, IQvEServerHost* owner);
  CServerStub(const CServerStub&) = delete;
  CServerStub& operator=(const CServerStub&) = delete;

  ULONG AddRef() override;
  ULONG Release() override;

  // What the process object knows of the installation: who installed it
  // (from the installing call's credentials) and its sink.
  void SetInstallation(const ApplicationIdentity& identity, IHarbekNotify* notify);

  // The process object's view (IServerStubCore).
  uint16_t GetID() const override { return id_; }
  const ApplicationIdentity& GetIdentity() const override { return identity_; }
  IHarbekNotify* GetNotify() const override { return harbek_notify_; }
  DWORD GetRequestedFlags() const override { return requested_; }
  DWORD GetInstalledFlags() const override { return enabled_.load(); }
  void WriteStatus(std::u16string* report) override { DumpClients(report); }

  // The protocols an installation gets from the requested flags under the
  // current security settings (shared memory is added with any of RPC and
  // TCP; only shared memory while remote communication is off).
  static uint32_t AdjustProtocols(uint32_t requested, bool remote_enabled, DWORD level,
                                  DWORD compat_mode);

  HRESULT InstallService(DWORD protocol_flags, bool remote_enabled) override;
  HRESULT Rundown() override;
  void RundownPal(uint16_t protocol_id) override;
  HRESULT GetClientInfo(uint16_t client_stub_id, DWORD info_flag, VARIANT* info) override;

  // Queue an event for the event thread: 1 when queued, else 0. OnData
  // takes the message only when it answers 1. With `counted`, the event
  // counts among that connection's pending events until it was handled.
  uint32_t OnDisconnect(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                        COnePhysPALConnection* counted = nullptr);
  uint32_t OnRundown(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                     COnePhysPALConnection* counted = nullptr);
  uint32_t OnData(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                  QvEMessage* message, uint32_t reply_to_id,
                  COnePhysPALConnection* counted = nullptr);
  // A telegram for a client stub handed straight to the application on the
  // calling (receive) thread, without waiting for anything: true when it
  // was delivered (its data are copied into the channel before the call
  // returns; the message stays the caller's). False, with the message left
  // to the caller to queue, for connects, disconnects and rundowns (they
  // call the application, which may block), for a stub that is not
  // installed, an unknown client and a channel that is busy, full or fails.
  bool HandOnNow(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                 const QvEMessage& message, uint32_t reply_to_id);

  // Both present and equal unit by unit, or both absent.
  bool IsSameUuid(const WCHAR* uuid) const;
  // The same UUID in another spelling: either letter case, with or without
  // braces.
  bool IsSameUuidValue(const WCHAR* uuid) const;
  const std::u16string& GetUuid() const override { return uuid_; }
  bool HasUuid() const { return has_uuid_; }
  HRESULT GetUuidAsGuid(GUID* guid) const;
  DWORD GetApplicationPID() const { return application_pid_; }
  uint16_t GetServerStubID() const { return id_; }
  uint32_t GetRequestedProtocols() const { return requested_; }
  uint32_t GetEnabledProtocols() const { return enabled_.load(); }
  size_t ClientCount();
  HRESULT DumpClients(std::u16string* text);

  // Sends the error answer to an undeliverable client synchronous call over
  // a connection of `listener`.
  static void AnswerError(COnePALServer* listener, DWORD pal_connect_id, uint32_t reply_to_id,
                          const QvEMessage& call);

 private:
  ~CServerStub() override;

  bool QueueEvent(QvEEvent* event);
  HRESULT StartEventToServerThread();
  static DWORD EventToServerThreadProc(void* self);
  void RunEvents(IQvEAppNotify** notify);
  void HandleEvent(QvEEvent* event, IQvEAppNotify** notify);
  void HandleConnect(QvEEvent* event, IQvEAppNotify* notify);
  void HandleClientEnd(QvEEvent* event, IQvEAppNotify* notify);
  void HandleData(QvEEvent* event);
  void RundownPhysConnection(QvEEvent* event, IQvEAppNotify* notify);
  HRESULT RemoveAllClientStubs(uint32_t reason);
  uint16_t NewClientStubID();
  HRESULT InsertIntoClientStubMap(uint16_t id, CClientStub* stub);
  CClientStub* FindClientStub(uint16_t id);
  CClientStub* RemoveFromClientStubMap(uint16_t id);
  void WriteStubDiagEvent(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                          uint16_t code, const WCHAR* peer_known = nullptr);

  std::atomic<ULONG> refs_{0};
  const uint16_t id_;
  std::u16string uuid_;
  bool has_uuid_ = false;
  uint32_t requested_ = 0;
  std::mutex clients_lock_;
  std::unordered_map<uint16_t, CClientStub*> clients_;
  std::mutex notify_lock_;
  IQvEAppNotify* notify_ = nullptr;
  IQvEServerHost* owner_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD thread_id_ = 0;
  HANDLE started_ = nullptr;
  HANDLE installed_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE remove_done_ = nullptr;
  HANDLE thread_ended_ = nullptr;
  CQvEEventQueue* queue_ = nullptr;
  IQvEAppNotify* thread_notify_ = nullptr;  // handed to the thread at start
  std::atomic<uint32_t> enabled_{0};
  DWORD application_pid_ = 0xFFFFFFFFu;
  ApplicationIdentity identity_;
  IHarbekNotify* harbek_notify_ = nullptr;  // no reference: the sink adapter holds it
};
