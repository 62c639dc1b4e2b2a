#include "central/server/server_stub.h"

#include <cstring>
#include <vector>

#include "central/access/channel/qve_message.h"
#include "central/access/channel/qve_telegram.h"
#include "central/server/client_stub.h"
#include "central/server/listener.h"
#include "central/server/physical_connection.h"
#include "central/server/harbek_trace.h"
#include "central/server/stub_events.h"
#include "common/registry_util.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"


namespace {

constexpr uint16_t kNoStubID = 0xFFFF;
constexpr uint32_t kReasonRemove = QVE_REMOVE;
constexpr uint32_t kReasonEnd = 1024;
constexpr uint32_t kClientIDRange = 57328;




// A text answer, or its length when the size form was asked.
void AnswerText(VARIANT* info, bool size_only, const std::u16string& text) {
  if (size_only) {
    info->vt = VT_UI4;
    info->ulVal = static_cast<ULONG>(text.size());
  } else {
    info->vt = VT_BSTR;
    info->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
}

void AnswerNumber(VARIANT* info, bool size_only, uint32_t value) {
  info->vt = VT_UI4;
  info->ulVal = size_only ? 4u : value;
}

}  // namespace

CServerStub::CServerStub(uint16_t server_stub_id, IQvEAppNotify* notify, IQvEServerHost* owner)
    : id_(server_stub_id), notify_(notify), owner_(owner) {
  HarbekTrace(kTraceInfo, 2, u"<QVE> start c'tor CServerStub (Srv-ID=0x%04X) (pServerStub=%p)", id_,
            this);
  if (notify_ != nullptr) {
    notify_->AddRef();
    DWORD pid = 0;
    if (SUCCEEDED(notify_->GetApplicationPID(&pid))) application_pid_ = pid;
  }
  if (owner_ != nullptr) owner_->AddRef();
  installed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  remove_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ended_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  queue_ = new CQvEEventQueue;
  HarbekTrace(kTraceInfo, 2, u"<QVE> end c'tor CServerStub (Srv-ID=0x%04X) (pServerStub=%p)", id_,
            this);
}

CServerStub::~CServerStub() {
  HarbekTrace(kTraceInfo, 2, u"<QVE> start d'tor CServerStub (Srv-ID=0x%04X) (pServerStub=%p)", id_,
            this);
  if (!IsSignalled(thread_ended_)) {
    SetEvent(stop_);
    if (WaitForSingleObject(thread_ended_, kStubThreadStopTimeout) != WAIT_OBJECT_0) {
      HarbekTrace(kTraceError, 1,
                u"<QVE> CServerStub::d'tor  - Wait for EventToServerThreadClosed TIMEOUT (50s) "
                "Terminate thread TID=0x%X !!, (pServerStub=%p)",
                thread_id_, this);
      SetEvent(thread_ended_);
    }
  }
  if (thread_ != nullptr) CloseHandle(thread_);
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    if (notify_ != nullptr) notify_->Release();
    notify_ = nullptr;
  }
  delete queue_;
  RemoveAllClientStubs(kReasonEnd);
  for (HANDLE h : {installed_, remove_done_, thread_ended_, stop_})
    if (h) CloseHandle(h);
  if (owner_ != nullptr) owner_->Release();
  HarbekTrace(kTraceInfo, 2, u"<QVE> end d'tor CServerStub (Srv-ID=0x%04X) (pServerStub=%p)", id_,
            this);
}

ULONG CServerStub::AddRef() { return ++refs_; }

void CServerStub::SetInstallation(const ApplicationIdentity& identity, IHarbekNotify* notify) {
  identity_ = identity;
  harbek_notify_ = notify;
  if (identity.process_id != 0xFFFFFFFFu) application_pid_ = identity.process_id;
}

ULONG CServerStub::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

uint32_t CServerStub::AdjustProtocols(uint32_t requested, bool remote_enabled, DWORD level,
                                      DWORD compat_mode) {
  if (!remote_enabled) return 0x8;
  uint32_t flags = requested;
  if (level != 0) {
    if (compat_mode == 0) flags &= ~0x1u;
    flags |= 0x2;
  } else {
    flags &= ~0x2u;
  }
  if (flags & 0x3) flags |= 0x8;
  return flags;
}

HRESULT CServerStub::InstallService(DWORD protocol_flags, bool remote_enabled) {
  const DWORD level =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"Level", 0);
  const DWORD compat =
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kSecurityKey, u"CompatMode", 0);
  requested_ = protocol_flags;
  const uint32_t flags = AdjustProtocols(protocol_flags, remote_enabled, level, compat);
  HRESULT hr = remote_enabled ? E_FAIL : S_OK;
  IQvEAppNotify* notify = nullptr;
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    notify = notify_;
    if (notify) notify->AddRef();
  }
  if (notify == nullptr || owner_ == nullptr) {
    if (notify) notify->Release();
    return hr;
  }
  BSTR uuid = nullptr;
  if (SUCCEEDED(notify->GetUuid(&uuid)) && uuid != nullptr) {
    uuid_.assign(uuid, SysStringLen(uuid));
    has_uuid_ = true;
  } else {
    uuid_.clear();
    has_uuid_ = false;
  }
  SysFreeString(uuid);
  notify->Release();
  HarbekTrace(kTraceInfo, 28, u"<QVE> CServerStub: InstallService (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
            uuid_.c_str(), id_, this);

  hr = owner_->EnsurePALServers(flags);
  for (uint16_t n = 0; n < 32; ++n) {
    if (!(flags & (1u << n))) continue;
    COnePALServer* listener = owner_->GetOnePALServer(n);
    if (listener == nullptr) continue;
    hr = listener->InstallServerStub(this);
    if (SUCCEEDED(hr)) {
      enabled_.fetch_or(1u << n);
      listener->AddUse();
      owner_->WriteDiagEvent(kDiagInstallServer, listener->ProtocolName().c_str(), nullptr,
                             uuid_.c_str());
    } else {
      owner_->WriteDiagEvent(kDiagInstallServerFailed, listener->ProtocolName().c_str(), nullptr,
                             uuid_.c_str());
    }
    listener->Release();
  }
  if (enabled_.load() != 0) {
    hr = StartEventToServerThread();
    if (hr == S_OK) SetEvent(installed_);
  }
  if (hr != S_OK)
    HarbekTrace(kTraceError, 1,
              u"<QVE> CServerStub: InstallService failed (hr=0x%08X) (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
              static_cast<unsigned>(hr), uuid_.c_str(), id_, this);
  return hr;
}

HRESULT CServerStub::StartEventToServerThread() {
  if (thread_ != nullptr && !IsSignalled(thread_ended_)) return S_OK;
  if (thread_ != nullptr) {
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  HRESULT hr = E_FAIL;
  if (stop_ == nullptr) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  } else {
    ResetEvent(stop_);
  }
  started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    thread_notify_ = notify_;
    if (thread_notify_) thread_notify_->AddRef();
  }
  if (started_ != nullptr && stop_ != nullptr && thread_notify_ != nullptr) {
    ResetEvent(thread_ended_);
    thread_ = CreateThread(nullptr, 0, &CServerStub::EventToServerThreadProc, this, 0, &thread_id_);
    if (thread_ == nullptr) {
      SetEvent(thread_ended_);
    } else if (WaitForSingleObject(started_, kStubThreadStopTimeout) == WAIT_OBJECT_0) {
      hr = S_OK;
    } else {
      HarbekTrace(kTraceError, 1,
                u"<QVE> CServerStub::StartEventToServerThread  - Wait for StartMegEvent FAILED, "
                "Terminate EventToServerThread TID=0x%X !!, (pServerStub=%p)",
                thread_id_, this);
      SetEvent(stop_);
      CloseHandle(thread_);
      thread_ = nullptr;
      thread_id_ = 0;
    }
  }
  if (started_ != nullptr) {
    CloseHandle(started_);
    started_ = nullptr;
  }
  // A pointer that no thread took is released here.
  if (thread_notify_ != nullptr && hr != S_OK && thread_ == nullptr) {
    thread_notify_->Release();
    thread_notify_ = nullptr;
  }
  HarbekTrace(kTraceInfo, 2,
            u"<QVE> CServerStub (%ls) (Srv-ID=0x%04X) (EventToServerThread) Thread-ID=0x%X, "
            "Thread-Handle=%p (pServerStub=%p)",
            uuid_.c_str(), id_, thread_id_, thread_, this);
  return hr;
}

DWORD CServerStub::EventToServerThreadProc(void* self) {
  auto* stub = static_cast<CServerStub*>(self);
  if (stub == nullptr) {
    HarbekTrace(kTraceError, 1,
              u"<QVE> CServerStub::EventToServerThreadProc (EventToClientThreadProc) pThis==NULL");
    return static_cast<DWORD>(E_POINTER);
  }
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  stub->AddRef();
  HarbekTrace(kTraceInfo, 2, u"<QVE> Enter CServerStub (EventToServerThread) (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
            stub->uuid_.c_str(), stub->id_, stub);
  IQvEAppNotify* notify = stub->thread_notify_;
  stub->thread_notify_ = nullptr;
  SetEvent(stub->started_);
  stub->RunEvents(&notify);
  stub->RemoveAllClientStubs(kReasonEnd);
  if (notify != nullptr) notify->Release();
  HarbekTrace(kTraceInfo, 2, u"<QVE> Leave CServerStub (EventToServerThread) (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
            stub->uuid_.c_str(), stub->id_, stub);
  stub->queue_->Clear();
  SetEvent(stub->thread_ended_);
  if (SUCCEEDED(co)) CoUninitialize();
  stub->Release();
  return 0;
}

void CServerStub::RunEvents(IQvEAppNotify** notify) {
  RunQvEEventQueue(stop_, queue_, [this, notify](QvEEvent* event) {
    HandleEvent(event, notify);
    return false;
  });
}

bool CServerStub::QueueEvent(QvEEvent* event) {
  if (!IsSignalled(installed_) || IsSignalled(thread_ended_)) {
    HarbekTrace(kTraceError, 1, u"<QVE> CServerStub: event %u not queued (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
              event->Kind, uuid_.c_str(), id_, this);
    return false;
  }
  queue_->Push(StubEventPtr(event));
  return true;
}

uint32_t CServerStub::OnDisconnect(uint16_t protocol_id, ULONG64 listen_handle,
                                   DWORD pal_connect_id, COnePhysPALConnection* counted) {
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub: OnDisconnect (%ls) (Srv-ID=0x%04X, RPCCSINITConnect=0x%04X) (pServerStub=%p)",
            uuid_.c_str(), id_, pal_connect_id, this);
  QvEEvent* e = NewQvEEvent(QVE_DISCONNECT, protocol_id, listen_handle, pal_connect_id, QVE_NO_ID);
  CountEventOf(e, counted);
  if (QueueEvent(e)) return 1;
  FreeStubEvent(e, false);
  return 0;
}

uint32_t CServerStub::OnRundown(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                               COnePhysPALConnection* counted) {
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub: OnRundown (%ls) (Srv=0x%04X, RPCCSINITConnect=0x%04X) (pServerStub=%p)",
            uuid_.c_str(), id_, pal_connect_id, this);
  QvEEvent* e = NewQvEEvent(QVE_RUNDOWN, protocol_id, listen_handle, pal_connect_id, QVE_NO_ID);
  CountEventOf(e, counted);
  if (QueueEvent(e)) return 1;
  FreeStubEvent(e, false);
  return 0;
}

uint32_t CServerStub::OnData(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                             QvEMessage* message, uint32_t reply_to_id,
                             COnePhysPALConnection* counted) {
  if (message == nullptr) return 0;
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub: OnData (%ls) (Srv-ID=0x%04X, RPCCSINITConnect=0x%04X, "
            "Harbek=0x%08X, MSG-ID=0x%X) (pServerStub=%p)",
            uuid_.c_str(), id_, pal_connect_id, SendToOf(*message), MsgIdOf(*message), this);
  QvEEvent* e = NewQvEEvent(QVE_DATA, protocol_id, listen_handle, pal_connect_id, reply_to_id);
  e->Message = message;
  CountEventOf(e, counted);
  if (QueueEvent(e)) return 1;
  FreeStubEvent(e, false);
  return 0;
}

bool CServerStub::HandOnNow(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                            const QvEMessage& message, uint32_t reply_to_id) {
  const uint16_t kind = MsgIdOf(message);
  if (kind == QVE_RPC_CLIENTCONNECT || kind == QVE_RPC_CLIENTDISCONNECT ||
      kind == QVE_RPC_CLIENTRUNDOWN)
    return false;
  if (!IsSignalled(installed_) || IsSignalled(thread_ended_)) return false;
  CClientStub* client = FindClientStub(message.DestLowID);
  if (client == nullptr) return false;
  const HRESULT hr =
      client->OnData(protocol_id, listen_handle, pal_connect_id, &message, reply_to_id, false);
  client->Release();
  if (hr != S_OK) return false;
  HarbekTrace(kTraceInfo, 24,
              u"<QVE> CServerStub: data handed on at once (SendID=0x%04X) (%ls) (Srv-ID=0x%04X, "
              "Harbek=0x%08X) (pServerStub=%p)",
              SendIdOf(message), uuid_.c_str(), id_, SendToOf(message), this);
  return true;
}

void CServerStub::HandleEvent(QvEEvent* event, IQvEAppNotify** notify) {
  switch (event->Kind) {
    case QVE_REMOVE:
      HarbekTrace(kTraceInfo, 24, u"<QVE> CServerStub (EventToServerThread) start QVE_REMOVE (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
                uuid_.c_str(), id_, this);
      RemoveAllClientStubs(kReasonRemove);
      SetEvent(remove_done_);
      if (*notify != nullptr) (*notify)->Release();
      *notify = nullptr;
      HarbekTrace(kTraceInfo, 24, u"<QVE> CServerStub (EventToServerThread) end QVE_REMOVE (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
                uuid_.c_str(), id_, this);
      break;
    case QVE_DISCONNECT:
    case QVE_RUNDOWN:
      RundownPhysConnection(event, *notify);
      break;
    case QVE_DATA:
      if (event->Message == nullptr) break;
      switch (MsgIdOf(*event->Message)) {
        case QVE_RPC_CLIENTCONNECT:
          HandleConnect(event, *notify);
          break;
        case QVE_RPC_CLIENTDISCONNECT:
        case QVE_RPC_CLIENTRUNDOWN:
          HandleClientEnd(event, *notify);
          break;
        default:
          HandleData(event);
          break;
      }
      break;
    default:
      break;
  }
}

void CServerStub::HandleConnect(QvEEvent* event, IQvEAppNotify* notify) {
  const QvEMessage& m = *event->Message;
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub (EventToServerThread) WM_CLIENT_CONNECT (SendID=0x%04X) (%ls) "
            "(Srv-ID=0x%04X, Harbek=0x%08X) (pServerStub=%p)",
            SendIdOf(m), uuid_.c_str(), id_, SendToOf(m), this);
  uint32_t client_side_id = 0;
  WCHAR name[QVE_CONNECT_NAME_UNITS];
  WCHAR uuid[QVE_CONNECT_UUID_UNITS];
  if (FAILED(QvEReadConnectRequest(m.Data, m.DataLength, &client_side_id, name, uuid))) return;

  uint16_t client_id = kNoStubID;
  bool connected = false;
  COnePALServer* listener = owner_ ? owner_->GetOnePALServer(event->ProtocolID) : nullptr;
  if (notify != nullptr) client_id = NewClientStubID();
  if (client_id != kNoStubID && listener != nullptr) {
    COnePhysPALConnection* connection =
        listener->GetOnePhysPALConnectionRef(event->ListenHandle, event->PALConnectID);
    if (connection != nullptr) {
      connection->SetContainerMode(m.ContainerFlag != 0);
      BSTR peer = nullptr;
      BSTR protocol = nullptr;
      connection->GetNames(&peer, &protocol);
      auto* client = new CClientStub(client_id, this, nullptr, event->ReplyToID, ConnectIdOf(m),
                                     connection, name);
      client->AddRef();
      HRESULT hr = InsertIntoClientStubMap(client_id, client);
      if (SUCCEEDED(hr)) hr = client->OnConnect(0);
      if (FAILED(hr)) {
        if (CClientStub* taken = RemoveFromClientStubMap(client_id)) taken->Release();
        WriteStubDiagEvent(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                           kDiagLogConnectFailed, peer);
      } else {
        BSTR connect_name = SysAllocString(name);
        IUnknown* data_notify = nullptr;
        const HRESULT app = notify->OnClientConnect(client_id, id_, 0, connect_name, peer,
                                                    &data_notify);
        SysFreeString(connect_name);
        if (FAILED(app)) {
          client->OnDisconnect();
          if (CClientStub* taken = RemoveFromClientStubMap(client_id)) taken->Release();
          // The diagnosis file shows what the application decided.
          WriteStubDiagEvent(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                             kDiagLogConnectFailed, peer);
        } else {
          connected = true;
          client->SetDataNotify(data_notify);
          WriteStubDiagEvent(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                             kDiagLogConnected, peer);
        }
        if (data_notify != nullptr) data_notify->Release();
      }
      client->Release();
      SysFreeString(peer);
      SysFreeString(protocol);
      connection->Release();
    }
  }
  const uint32_t server_side_id =
      connected ? (static_cast<uint32_t>(id_) << 16 | client_id) : QVE_NO_ID;
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub (EventToServerThread) WM_CLIENT_CONNECT BACK (SendID=0x%04X) (%ls) "
            "(Harbek=0x%08X) (Srv-ID=0x%04X, Corvale=0x%08X) (pServerStub=%p)",
            SendIdOf(m), uuid_.c_str(), server_side_id, id_, client_side_id, this);
  QvETelegramHeader* answer =
      QvEBuildConnectAnswer(client_side_id, server_side_id, S_OK, SendIdOf(m), ConnectIdOf(m));
  if (answer != nullptr) {
    if (listener != nullptr) {
      listener->QueueToConnection(event->PALConnectID, answer, QVE_CONNECT_ANSWER_SIZE);
    } else {
      QvETransportFree(answer);
    }
  }
  if (listener != nullptr) listener->Release();
}

void CServerStub::HandleClientEnd(QvEEvent* event, IQvEAppNotify* notify) {
  const QvEMessage& m = *event->Message;
  const bool rundown = MsgIdOf(m) == QVE_RPC_CLIENTRUNDOWN;
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub (EventToServerThread) start WM_CLIENT_DISCONNECT (SendID=0x%04X) (%ls) "
            "(Srv-ID=0x%04X, Harbek=0x%08X) (pServerStub=%p)",
            SendIdOf(m), uuid_.c_str(), id_, SendToOf(m), this);
  if (notify != nullptr) {
    if (CClientStub* client = RemoveFromClientStubMap(m.DestLowID)) {
      client->OnDisconnect();
      client->Release();
      if (rundown) {
        notify->OnRundown(m.DestLowID);
      } else {
        notify->OnClientDisconnect(m.DestLowID);
      }
      WriteStubDiagEvent(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                         rundown ? kDiagLogRundown : kDiagLogDisconnected);
    }
  }
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub (EventToServerThread) end WM_CLIENT_DISCONNECT (SendID=0x%04X) (%ls) "
            "(Srv-ID=0x%04X, Harbek=0x%08X) (pServerStub=%p)",
            SendIdOf(m), uuid_.c_str(), id_, SendToOf(m), this);
}

void CServerStub::HandleData(QvEEvent* event) {
  const QvEMessage& m = *event->Message;
  HarbekTrace(kTraceInfo, 24,
            u"<QVE> CServerStub (EventToServerThread) start WM_DATA (SendID=0x%04X) (%ls) "
            "(Srv-ID=0x%04X, Harbek=0x%08X) (pServerStub=%p)",
            SendIdOf(m), uuid_.c_str(), id_, SendToOf(m), this);
  HRESULT hr = E_FAIL;
  if (CClientStub* client = FindClientStub(m.DestLowID)) {
    hr = client->OnData(event->ProtocolID, event->ListenHandle, event->PALConnectID, &m,
                        event->ReplyToID);
    client->Release();
  }
  if (FAILED(hr)) {
    // The one answer to an undeliverable call (the client stub sends none).
    if (event->ReplyToID != QVE_NO_ID && MsgIdOf(m) == QVE_RPC_CLIENTSYNCHRON && owner_ != nullptr) {
      if (COnePALServer* listener = owner_->GetOnePALServer(event->ProtocolID)) {
        AnswerError(listener, event->PALConnectID, event->ReplyToID, m);
        listener->Release();
      }
    }
    HarbekTrace(kTraceInfo, 24,
              u"<QVE> CServerStub (EventToServerThread) end WM_DATA (SendID=0x%04X) (%ls) "
              "(Srv-ID=0x%04X, Harbek=0x%08X) (hr=0x%08X) (pServerStub=%p)",
              SendIdOf(m), uuid_.c_str(), id_, SendToOf(m), static_cast<unsigned>(hr), this);
  }
}

void CServerStub::AnswerError(COnePALServer* listener, DWORD pal_connect_id, uint32_t reply_to_id,
                              const QvEMessage& call) {
  QvETelegramHeader h{};
  h.SenderID = reply_to_id;
  h.SendID = SendIdOf(call);
  h.ConnectID = ConnectIdOf(call);
  h.MsgID = MsgIdOf(call);
  if (QvETelegramHeader* answer = QvEBuildErrorAnswer(h))
    listener->QueueToConnection(pal_connect_id, answer, sizeof(QvETelegramHeader));
}

void CServerStub::RundownPhysConnection(QvEEvent* event, IQvEAppNotify* notify) {
  HarbekTrace(kTraceInfo, 24, u"<QVE> CServerStub (EventToServerThread) start QVE_RUNDOWN (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
            uuid_.c_str(), id_, this);
  std::vector<CClientStub*> lost;
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      COnePhysPALConnection* c = it->second->GetConnectionRef();
      const bool match = c != nullptr && c->ProtocolID() == event->ProtocolID &&
                         c->PALClientID() == event->PALConnectID;
      if (c) c->Release();
      if (match) {
        lost.push_back(it->second);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CClientStub* client : lost) {
    const uint16_t id = client->ClientStubID();
    client->OnDisconnect();
    client->Release();
    if (notify != nullptr) notify->OnRundown(id);
    WriteStubDiagEvent(event->ProtocolID, event->ListenHandle, event->PALConnectID,
                       event->Kind == QVE_RUNDOWN ? kDiagLogRundown : kDiagLogDisconnected);
  }
  HarbekTrace(kTraceInfo, 24, u"<QVE> CServerStub (EventToServerThread) end QVE_RUNDOWN (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
            uuid_.c_str(), id_, this);
}

HRESULT CServerStub::RemoveAllClientStubs(uint32_t reason) {
  std::lock_guard<std::mutex> lock(clients_lock_);
  if (clients_.empty()) return E_FAIL;
  for (auto& [id, client] : clients_) {
    if (reason == kReasonRemove) {
      if (COnePhysPALConnection* c = client->GetConnectionRef()) {
        if (QvETelegramHeader* t = QvEBuildEndTelegram(QVE_RPC_CLIENTRUNDOWN, client->ClientSideID(),
                                                       QVE_NO_ID, client->ConnectID())) {
          if (FAILED(c->QueueSend(t, sizeof(QvETelegramHeader)))) QvETransportFree(t);
        }
        c->Release();
      }
    }
    client->OnDisconnect();
    client->Release();
  }
  clients_.clear();
  return S_OK;
}

HRESULT CServerStub::Rundown() {
  HarbekTrace(kTraceInfo, 28, u"<QVE> CServerStub: Rundown (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
            uuid_.c_str(), id_, this);
  HRESULT hr = E_FAIL;
  ResetEvent(installed_);
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    if (notify_ != nullptr) notify_->Release();
    notify_ = nullptr;
  }
  if (thread_ != nullptr && !IsSignalled(thread_ended_)) {
    ResetEvent(remove_done_);
    queue_->Push(StubEventPtr(NewQvEEvent(QVE_REMOVE, 0xFFFF, 0, 0, QVE_NO_ID)));
    const HANDLE waits[2] = {thread_ended_, remove_done_};
    // Bounded: an application that hangs in a notification must not hold
    // the removal for ever.
    WaitForMultipleObjects(2, waits, FALSE, kStubThreadStopTimeout);
  }
  if (stop_ != nullptr) SetEvent(stop_);
  if (owner_ != nullptr) {
    const uint32_t enabled = enabled_.load();
    for (uint16_t n = 0; n < 32; ++n) {
      if (!(enabled & (1u << n))) continue;
      COnePALServer* listener = owner_->GetOnePALServer(n);
      if (listener == nullptr) continue;
      hr = listener->RemoveServerStub(this);
      listener->ReleaseUse();
      owner_->WriteDiagEvent(kDiagRemoveServer, listener->ProtocolName().c_str(), nullptr,
                             uuid_.c_str());
      listener->Release();
    }
    hr = owner_->ReleaseIdlePALServers(0xFFFFFFFFu);
  }
  if (thread_ != nullptr) {
    if (WaitForSingleObject(thread_ended_, kStubThreadStopTimeout) == WAIT_OBJECT_0) {
      WaitForSingleObject(thread_, kStubThreadStopTimeout);
    } else {
      hr = E_FAIL;
      HarbekTrace(kTraceError, 1,
                u"<QVE> CServerStub: Rundown - wait for EventToServerThread TIMEOUT (50s), Terminate "
                "thread TID=0x%X!!, (%ls) (SrvStubID=0x%04X) (pServerStub=%p)",
                thread_id_, uuid_.c_str(), id_, this);
      SetEvent(thread_ended_);
    }
  }
  if (hr != S_OK)
    HarbekTrace(kTraceError, 1, u"<QVE> CServerStub: Rundown failed (hr=0x%08X) (%ls) (Srv-ID=0x%04X) (pServerStub=%p)",
              static_cast<unsigned>(hr), uuid_.c_str(), id_, this);
  return hr;
}

void CServerStub::RundownPal(uint16_t protocol_id) {
  HarbekTrace(kTraceInfo, 1024, u"<QVE> CServerStub::RundownPal - ProtocolID to remove: %d ", protocol_id);
  IQvEAppNotify* notify = nullptr;
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    notify = notify_;
    if (notify) notify->AddRef();
  }
  if (notify == nullptr) return;
  std::vector<CClientStub*> lost;
  {
    std::lock_guard<std::mutex> lock(clients_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      COnePhysPALConnection* c = it->second->GetConnectionRef();
      const bool match = c != nullptr && c->ProtocolID() == protocol_id;
      if (match) {
        uint32_t flag = 0;
        c->GetProtocolFlag(&flag);
        HarbekTrace(kTraceInfo, 1024, u"<QVE> CServerStub::RundownPal - Remove ClientStub ProtocolID: %d, ProtocolID: %d ",
                  protocol_id, static_cast<int>(flag));
        lost.push_back(it->second);
        it = clients_.erase(it);
      } else {
        ++it;
      }
      if (c) c->Release();
    }
  }
  for (CClientStub* client : lost) {
    const uint16_t id = client->ClientStubID();
    client->OnDisconnect();
    notify->OnRundown(id);
    client->Release();
  }
  notify->Release();
}

HRESULT CServerStub::GetClientInfo(uint16_t client_stub_id, DWORD info_flag, VARIANT* info) {
  HarbekTrace(kTraceInfo, 28, u"<QVE> CServerStub: GetClientInfo (Srv-ID=0x%04X)", id_);
  if (info == nullptr) {
    HarbekTrace(kTraceError, 1, u"<QVE> CServerStub: GetClientInfo failed (hr=0x%08X) (Srv-ID=0x%04X)",
              static_cast<unsigned>(E_FAIL), id_);
    return E_FAIL;
  }
  VariantClear(info);
  CClientStub* client = FindClientStub(client_stub_id);
  if (client == nullptr) return S_OK;
  HRESULT hr = E_FAIL;
  if (info_flag == 255) {
    AnswerText(info, false, client->ConnectName());
    hr = S_OK;
  } else {
    const bool size_only = (info_flag & 0x8000) != 0;
    const uint32_t flag = info_flag & ~0x8000u;
    COnePhysPALConnection* c = client->GetConnectionRef();
    const bool needs_connection = flag == 2 || flag == 3 || (flag >= 6 && flag <= 9);
    if (flag >= 1 && flag <= 10 && needs_connection && c == nullptr) {
      hr = S_OK;
    } else {
      switch (flag) {
        case 1:
          AnswerText(info, size_only, uuid_);
          hr = S_OK;
          break;
        case 2:
          AnswerText(info, size_only, c->ProtocolName());
          hr = S_OK;
          break;
        case 3:
        case 6:
          AnswerText(info, size_only, c->PeerName());
          hr = S_OK;
          break;
        case 4:
        case 5:
          AnswerText(info, size_only, std::u16string());
          hr = S_OK;
          break;
        case 7:
        case 8: {
          uint32_t code4 = 0, code5 = 0;
          c->GetInfoWords(&code4, &code5);
          AnswerNumber(info, size_only, flag == 7 ? code4 : code5);
          hr = S_OK;
          break;
        }
        case 9: {
          uint32_t protocol_flag = 0;
          c->GetProtocolFlag(&protocol_flag);
          AnswerNumber(info, size_only, protocol_flag);
          hr = S_OK;
          break;
        }
        case 10:
          AnswerNumber(info, size_only, enabled_.load());
          hr = S_OK;
          break;
        default:
          break;
      }
    }
    if (c != nullptr) c->Release();
  }
  client->Release();
  if (hr != S_OK)
    HarbekTrace(kTraceError, 1, u"<QVE> CServerStub: GetClientInfo failed (hr=0x%08X) (Srv-ID=0x%04X)",
              static_cast<unsigned>(hr), id_);
  return hr;
}

bool CServerStub::IsSameUuid(const WCHAR* uuid) const {
  if (uuid == nullptr || !has_uuid_) return uuid == nullptr && !has_uuid_;
  return uuid_ == uuid;
}

bool CServerStub::IsSameUuidValue(const WCHAR* uuid) const {
  if (uuid == nullptr || !has_uuid_) return false;
  GUID own{}, asked{};
  return zyl::platform::ParseGuid(std::u16string_view(uuid_), &own) &&
         zyl::platform::ParseGuid(std::u16string_view(uuid), &asked) && own == asked;
}

HRESULT CServerStub::GetUuidAsGuid(GUID* guid) const {
  if (guid == nullptr) return E_FAIL;
  *guid = GUID{};
  if (!has_uuid_) return E_FAIL;
  std::u16string text = uuid_;
  return UuidFromStringW(reinterpret_cast<RPC_WSTR>(text.data()), guid);
}

uint16_t CServerStub::NewClientStubID() {
  if (owner_ == nullptr) return kNoStubID;
  std::lock_guard<std::mutex> lock(clients_lock_);
  for (uint32_t tries = 0; tries < kClientIDRange; ++tries) {
    const uint16_t id = owner_->NextClientStubID();
    if (!clients_.count(id)) return id;
  }
  return kNoStubID;
}

HRESULT CServerStub::InsertIntoClientStubMap(uint16_t id, CClientStub* stub) {
  if (stub == nullptr) return E_FAIL;
  std::lock_guard<std::mutex> lock(clients_lock_);
  if (clients_.count(id)) {
    HarbekTrace(kTraceError, 1, u"<QVE> CServerStub::InsertIntoClientStubMap - wClientStubID=%d already exist in map ClientStub!!",
              id);
    return E_FAIL;
  }
  stub->AddRef();
  clients_.emplace(id, stub);
  return S_OK;
}

CClientStub* CServerStub::FindClientStub(uint16_t id) {
  std::lock_guard<std::mutex> lock(clients_lock_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

CClientStub* CServerStub::RemoveFromClientStubMap(uint16_t id) {
  std::lock_guard<std::mutex> lock(clients_lock_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return nullptr;
  CClientStub* stub = it->second;
  clients_.erase(it);
  return stub;
}

size_t CServerStub::ClientCount() {
  std::lock_guard<std::mutex> lock(clients_lock_);
  return clients_.size();
}

HRESULT CServerStub::DumpClients(std::u16string* text) {
  if (text == nullptr) return S_OK;
  std::lock_guard<std::mutex> lock(clients_lock_);
  auto number = [&](size_t n) {
    const std::string s = std::to_string(n);
    text->append(s.begin(), s.end());
  };
  text->append(u" ");
  number(clients_.size());
  text->append(u" Registered clients:\r\n");
  for (auto& [id, client] : clients_) {
    text->append(u" ClientId: ");
    number(id);
    text->append(u" -> ");
    client->WriteStatus(text);
  }
  return S_OK;
}

void CServerStub::WriteStubDiagEvent(uint16_t protocol_id, ULONG64 listen_handle,
                                     DWORD pal_connect_id, uint16_t code, const WCHAR* peer_known) {
  if (owner_ == nullptr) return;
  COnePALServer* listener = owner_->GetOnePALServer(protocol_id);
  if (listener == nullptr) return;
  const WCHAR* application = has_uuid_ ? uuid_.c_str() : nullptr;
  const std::u16string& protocol = listener->ProtocolName();
  if (code == kDiagInstallServer || code == kDiagRemoveServer ||
      (code == kDiagInstallServerFailed && !protocol.empty())) {
    owner_->WriteDiagEvent(code, protocol.c_str(), nullptr, application);
  } else if (code >= kDiagLogConnected && code <= kDiagLogRundown && listen_handle != 0) {
    std::u16string peer;
    if (peer_known != nullptr) {
      peer = peer_known;
    } else {
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(listener->GetConnectionInfo(listen_handle, pal_connect_id,
                                                PAL_INFO_COMPUTER_NAME, &v)) &&
          v.vt == VT_BSTR && v.bstrVal != nullptr)
        peer.assign(v.bstrVal, SysStringLen(v.bstrVal));
      VariantClear(&v);
    }
    owner_->WriteDiagEvent(code, protocol.c_str(), peer.empty() ? nullptr : peer.c_str(),
                           application);
  }
  listener->Release();
}
