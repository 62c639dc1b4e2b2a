#include "central/client/client_proxy.h"

#include <algorithm>
#include <vector>

#include "central/client/corvale_counters.h"
#include "central/client/corvale_host.h"
#include "central/client/corvale_notify_sink.h"
#include "central/client/one_pal_client.h"
#include "central/client/server_proxy.h"
#include "central/info/ketterly.h"
#include "common/trace_helper.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/guid.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/kernel/waitable_timer.h"
#include "platform/base/win_time.h"
#include "platform/registry/registry_api.h"

namespace {

constexpr DWORD kLevel = 2;
// How much earlier than the connect deadline a timer's wake is taken as due.
constexpr ULONGLONG kConnectTimerSlack = 50;
constexpr const WCHAR* kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";
constexpr const WCHAR* kDebugKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL";

bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

DWORD ReadDword(const WCHAR* key, const WCHAR* name, DWORD fallback) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return fallback;
  return value;
}

// The debug switch: bit 0 of "Debug" makes an expired wait wait again.
bool IsTimeoutIgnored() {
  // The earlier value stays when the setting cannot be read.
  static std::atomic<DWORD> last{0};
  const DWORD value = ReadDword(kDebugKey, u"Debug", last.load());
  last = value;
  zyl::QvDTraceHelper::toOutputDebug(u"DebugMode: Ignore Timeout hit\r\n");
  return (value & 1u) != 0;
}

bool GuidOf(const std::u16string& text, GUID* guid) {
  return !text.empty() && SUCCEEDED(CLSIDFromString(text.c_str(), guid));
}

}  // namespace

CClientProxy::CClientProxy(CServerProxy* server_proxy, ICorvaleNotifySink* notify,
                           uint16_t connect_id)
    : server_proxy_(server_proxy),
      notify_(notify),
      server_id_(server_proxy ? server_proxy->ServerID() : 0xFFFF),
      connect_id_(connect_id),
      connected_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      connect_error_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      connect_timer_(CreateWaitableTimerW(nullptr, FALSE, nullptr)) {
  ++Corvale_Counters().client_proxies;
  if (server_proxy_) server_proxy_->AddRef();
  if (notify_) {
    notify_->AddRef();
    own_notify_held_ = true;
    notify_->GetUuid(&uuid_);
    notify_->GetNetworkAddress(&network_address_);
    uint32_t pid = kNoPid;
    if (SUCCEEDED(notify_->GetApplicationPID(&pid))) pid_ = pid;
    AddRefCOMCallbackCount();
  }
  StartEventToServerThread();
  connect_timeout_ = ReadDword(kClientKey, u"ConnectTimeOut", kDefaultConnectTimeout);
  RegisterServerInfo();
}

CClientProxy::~CClientProxy() {
  // Both threads held a reference: neither runs any more.
  sender_.Terminate();
  EndReceiving();
  UnregisterServerInfo();
  ReleaseOwnNotify();
  if (server_proxy_) server_proxy_->Release();
  to_server_queue_.Clear();
  to_client_queue_.Clear();
  CloseHandle(connected_);
  CloseHandle(connect_error_);
  if (connect_timer_) CloseHandle(connect_timer_);
  --Corvale_Counters().client_proxies;
}

LONG CClientProxy::AddRef() { return ++references_; }

LONG CClientProxy::Release() {
  const LONG left = --references_;
  if (left == 0) delete this;
  return left;
}

uint32_t CClientProxy::GetCorvaleID() const { return QvECorvaleID(server_id_, client_id_.load()); }

bool CClientProxy::IsConnected() const { return IsSet(connected_); }

std::u16string CClientProxy::GetConnectName() {
  std::lock_guard<std::mutex> lock(name_lock_);
  return connect_name_;
}

void CClientProxy::PhysicalNames(std::u16string* address, std::u16string* protocol) {
  COnePALClient* pal = server_proxy_ ? server_proxy_->GetOnePALClient() : nullptr;
  if (!pal) return;
  *address = pal->NormalizedNetworkAddress();
  *protocol = pal->ProtocolName();
  pal->Release();
}

void CClientProxy::RegisterServerInfo() {
  std::u16string address, protocol;
  PhysicalNames(&address, &protocol);
  GUID guid;
  if (address.empty() || protocol.empty() || pid_ == kNoPid || !GuidOf(uuid_, &guid)) return;
  KetterlyC_ServerAdd(address.c_str(), &guid, protocol.c_str(), pid_);
}

void CClientProxy::UnregisterServerInfo() {
  std::u16string address, protocol;
  PhysicalNames(&address, &protocol);
  if (address.empty()) address = network_address_;
  GUID guid;
  if (address.empty() || pid_ == kNoPid || !GuidOf(uuid_, &guid)) return;
  KetterlyC_ServerRemove(address.c_str(), &guid, pid_);
}

void CClientProxy::UpdateServerConnectState(uint16_t state) {
  std::u16string address, protocol;
  PhysicalNames(&address, &protocol);
  if (address.empty()) address = network_address_;
  GUID guid;
  if (address.empty() || pid_ == kNoPid || !GuidOf(uuid_, &guid)) return;
  KetterlyC_SetServerConnectState(address.c_str(), &guid, state, pid_);
}

void CClientProxy::ReportConnectEvent(uint32_t code) {
  ICorvaleHost* host = server_proxy_ ? server_proxy_->GetPhysRPCClient() : nullptr;
  if (!host) return;
  std::u16string address, protocol;
  PhysicalNames(&address, &protocol);
  host->WriteDiagEvent(code, uuid_.c_str(), protocol.c_str(), address.c_str());
  host->Release();
}

void CClientProxy::SetClientID(uint16_t client_id) {
  client_id_ = client_id;
  {
    std::lock_guard<std::mutex> lock(receiver_lock_);
    receiver_.Initialize(&CClientProxy::ManageIncomingData, &CClientProxy::GetHeaderReserve, this,
                         pid_, server_id_, client_id, connect_id_, 1);
  }
  sender_.Initialize(pid_, server_id_, client_id, connect_id_, 0);
  if (server_proxy_ && notify_ && own_notify_held_)
    notify_->SetIDs(server_id_, client_id, connect_id_);
}

HRESULT CClientProxy::Connect(const WCHAR* connect_name, BOOL wait_for_initial_connect) {
  const uint16_t send_id = Corvale_Counters().NextConnectSendId();
  {
    std::lock_guard<std::mutex> lock(name_lock_);
    connect_name_ = connect_name ? connect_name : u"";
  }
  auto* event = new QvEEvent;
  event->Kind = wait_for_initial_connect == 1 ? QVE_CONNECT : QVE_CONNECT_NOWAIT;
  event->ReplyToID = send_id;
  to_server_queue_.Push(QvEEventPtr(event));
  return S_OK;
}

void CClientProxy::Disconnect() { ResetEvent(connected_); }

void CClientProxy::PushToClient(uint32_t kind, uint32_t argument, QvEMessageInfo* message) {
  auto* event = new QvEEvent;
  event->Kind = kind;
  event->ReplyToID = argument;
  event->Message = message;
  to_client_queue_.Push(QvEEventPtr(event));
}

HRESULT CClientProxy::OnStatus(uint32_t code) {
  PushToClient(code, 0, nullptr);
  return S_OK;
}

HRESULT CClientProxy::OnData(QvEMessageInfo* message, uint32_t source_id) {
  if (!message) return E_POINTER;
  if (QvEConnectIDOf(*message) != connect_id_) {
    zyl::QvDTraceHelper::logError(kLevel,
                                  u"<QVE> CClientProxy::OnData - (%ls) (%ls) ConnectID Mismatch: "
                                  u"%d expected:%d, %ls ==> Send RPC Error",
                                  uuid_.c_str(), GetConnectName().c_str(), QvEConnectIDOf(*message),
                                  connect_id_, u"kind");
    SendBackRPCError(QvESendIDOf(*message), message->KindWord, source_id);
    // Answers made in this process (source 0) go nowhere else.
    if (source_id != QVE_NO_ID && source_id != 0 && server_proxy_) {
      QvETelegramHeader* end = QvEBuildNoSuchClient(source_id, QvEConnectIDOf(*message));
      if (end && FAILED(server_proxy_->SendToServer(reinterpret_cast<uint8_t*>(end),
                                                    sizeof(QvETelegramHeader))))
        QvETransportFree(end);
    }
    QvEFreeMessage(message);
    return S_OK;
  }
  DataToClient(source_id, message);
  return S_OK;
}

void CClientProxy::DataToClient(uint32_t source_id, QvEMessageInfo* message) {
  // Connect, disconnect and rundown answers change the proxy's state: they
  // always take the thread.
  const uint16_t kind = QvEKindOf(*message);
  const bool plain_data = kind != QVE_RPC_CLIENTCONNECT && kind != QVE_RPC_CLIENTDISCONNECT &&
                          kind != QVE_RPC_CLIENTRUNDOWN;
  const uint32_t length = message->Data && message->DataLength > 0 ? message->DataLength : 0;
  if (plain_data && to_client_.Running() && to_client_queue_.IsEmpty() &&
      sender_.HasRoomFor(length) && to_client_order_.TryEnter()) {
    // Looked at again under the lock: the thread takes and handles its
    // batches while holding it.
    if (to_client_queue_.IsEmpty() &&
        WaitForSingleObject(to_client_.StopEvent(), 0) == WAIT_TIMEOUT) {
      QvEEvent event{};
      event.Kind = QVE_DATA;
      event.ReplyToID = source_id;
      event.Message = message;
      DispatchEventToClient(&event, nullptr);
      event.Message = nullptr;
      to_client_order_.Leave();
      QvEFreeMessage(message);
      return;
    }
    PushToClient(QVE_DATA, source_id, message);
    to_client_order_.Leave();
    return;
  }
  PushToClient(QVE_DATA, source_id, message);
}

HRESULT CClientProxy::SendBackRPCError(uint32_t send_id, uint32_t kind_word, uint32_t destination,
                                       HRESULT status) {
  if ((kind_word & 0xFFFFu) != QVE_RPC_SERVERSYNCHRON || destination == QVE_NO_ID ||
      destination == 0 || !server_proxy_)
    return S_OK;
  QvETelegramHeader* answer =
      QvEBuildServerCallError(destination, send_id, static_cast<uint16_t>(kind_word >> 16), status);
  if (!answer) return E_OUTOFMEMORY;
  const HRESULT hr =
      server_proxy_->SendToServer(reinterpret_cast<uint8_t*>(answer), sizeof(QvETelegramHeader));
  if (FAILED(hr)) QvETransportFree(answer);
  return hr;
}

void CClientProxy::AddRefCOMCallbackCount() { ++com_callback_count_; }

void CClientProxy::ReleaseCOMCallbackCount() {
  if (--com_callback_count_ == 0) SetCOMReleasedEvent();
}

void CClientProxy::SetCOMReleasedEvent() {
  WCHAR name[64];
  _snwprintf(name, 63, u"COMRelease%08X%04X%04X%04X", pid_, server_id_, client_id_.load(),
             connect_id_);
  name[63] = 0;
  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
  if (!event) return;
  SetEvent(event);
  CloseHandle(event);
}

void CClientProxy::ReleaseOwnNotify() {
  if (!own_notify_held_.exchange(false)) return;
  ReleaseCOMCallbackCount();
  notify_->Release();
}

void CClientProxy::EndReceiving() {
  std::lock_guard<std::mutex> lock(receiver_lock_);
  receiver_.Terminate();
}

void CClientProxy::StopCommunicationToServer() {
  EndReceiving();
  StopEventToServerThread();
  StopEventToClientThread();
  ReleaseOwnNotify();
}

void CClientProxy::HandleConnectError(bool from_client_thread) {
  ++Corvale_Counters().connect_errors;
  const LONG count = ++connect_error_count_;
  if (count > 1) {
    zyl::QvDTraceHelper::logWarning(
        kLevel, u"<QVE> CClientProxy::HandleConnectError(%d) - ALREADY HANDLED(%d) - skip!",
        from_client_thread ? 1 : 0, count - 1);
    return;
  }
  BOOL released = FALSE;
  if (server_proxy_) {
    server_proxy_->RemoveClientProxy(client_id_.load(), FALSE, TRUE, &released);
    if (released) server_proxy_->Disconnect(FALSE);
  }
  EndReceiving();
  if (from_client_thread)
    StopEventToServerThread();
  else
    StopEventToClientThread();
  // The EventToServerThread tells the application with its own reference.
  if (!from_client_thread)
    if (ICorvaleNotifySink* notify = server_thread_notify_.load()) notify->OnConnect(FALSE);
  ReleaseOwnNotify();
  if (released && server_proxy_) {
    if (ICorvaleHost* host = server_proxy_->GetPhysRPCClient()) {
      host->RemoveServerProxy(server_id_, true);
      host->Release();
    }
  }
}

HRESULT CClientProxy::StartEventToServerThread() {
  std::lock_guard<std::mutex> lock(thread_lock_);
  if (to_server_.Running()) return S_OK;
  if (!connect_timer_) return E_FAIL;
  AddRef();
  // One connect event at a time: while one waits for its answer, the next
  // stays queued.
  PooledWorker::Body body;
  body.wake = to_server_queue_.GetEvent();
  body.timer = connect_timer_;
  body.has_items = [this] {
    return connect_waiting_.load() ? ConnectWaitOver() : !to_server_queue_.IsEmpty();
  };
  body.serve = [this] {
    if (connect_waiting_.load()) return ContinueConnectWait() ? false : true;
    QvEEventPtr event;
    if (to_server_queue_.PopMany(1, &event) == 0) return false;
    if (!to_server_.StopAsked() &&
        (event->Kind == QVE_CONNECT || event->Kind == QVE_CONNECT_NOWAIT))
      HandleConnectEvent(*event);
    return true;
  };
  body.begin = [this] { HoldNotify(&server_thread_notify_); };
  body.finish = [this] {
    // A stop that ends the wait for the connect answer fails the connect.
    if (connect_waiting_.load()) ContinueConnectWait();
    EndEventToServer();
  };
  body.release = [this] { Release(); };
  const HRESULT hr = to_server_.Start(std::move(body));
  if (FAILED(hr)) Release();
  return hr;
}

HRESULT CClientProxy::StartEventToClientThread() {
  std::lock_guard<std::mutex> lock(thread_lock_);
  if (to_client_.Running()) return S_OK;
  AddRef();
  const HRESULT hr = to_client_.StartServing(
      to_client_queue_,
      [this](QvEEventPtr event, bool stopping) {
        if (!stopping) DispatchEventToClient(event.get(), client_thread_notify_.load());
      },
      &to_client_order_, [this] { HoldNotify(&client_thread_notify_); },
      [this] { DropNotify(&client_thread_notify_); },
      [this] { Release(); });
  if (FAILED(hr)) Release();
  return hr;
}

void CClientProxy::StopEventToServerThread() {
  if (!to_server_.Stop(stop_timeout_.load()))
    zyl::QvDTraceHelper::logError(kLevel,
                                  u"<QVE> CClientProxy::StopEventToServerThread - (%ls) (%ls) "
                                  u"EventToServerThread TIMEOUT 50s",
                                  uuid_.c_str(), GetConnectName().c_str());
}

void CClientProxy::StopEventToClientThread() {
  if (!to_client_.Stop(stop_timeout_.load()))
    zyl::QvDTraceHelper::logError(
        kLevel, u"<QVE> CClientProxy::StopEventToClientThread - (%ls) (%ls) WAIT_TIMEOUT 50s",
        uuid_.c_str(), GetConnectName().c_str());
}

bool CClientProxy::HandleConnectEvent(const QvEEvent& event) {
  const HANDLE stop = to_server_.StopEvent();
  const std::u16string name = GetConnectName();
  auto fail = [&]() {
    SetEvent(connect_error_);
    SetEvent(stop);
    return false;
  };
  if (!server_proxy_) {
    zyl::QvDTraceHelper::logError(kLevel,
                                  u"<QVE> CClientProxy::EventToServerThread - QVE_CONNECT "
                                  u"pThis->m_pServerProxy==NULL, (%ls) (%ls) (%ls)",
                                  uuid_.c_str(), name.c_str(), network_address_.c_str());
    return fail();
  }
  const uint16_t client_id = client_id_.load();
  if (ICorvaleNotifySink* notify = server_thread_notify_.load()) {
    notify->SetConnectName(name.c_str());
    uint16_t s = 0xFFFF, c = 0xFFFF, k = 0xFFFF;
    notify->GetIDs(&s, &c, &k);
    if (s != server_id_ || c != client_id || k != connect_id_) {
      zyl::QvDTraceHelper::logError(kLevel,
                                    u"<QVE> CClientProxy::EventToServerThread - QVE_CONNECT ID "
                                    u"Mismatch ClientApp<->ClientProxy: ServerID[%d,%d] "
                                    u"ClientID[%d,%d] ConnectID[%d,%d], (%ls) (%ls) (%ls)",
                                    s, server_id_, c, client_id, k, connect_id_, uuid_.c_str(),
                                    name.c_str(), network_address_.c_str());
      return fail();
    }
  }
  harbek_id_ = QVE_NO_ID;
  if (FAILED(StartEventToClientThread())) return fail();
  ResetEvent(connected_);
  ResetEvent(connect_error_);
  const BOOL wait = event.Kind == QVE_CONNECT_NOWAIT ? FALSE : TRUE;
  if (FAILED(server_proxy_->ClientConnect(client_id, name.c_str(), wait, event.ReplyToID,
                                          connect_id_)))
    return fail();
  waiting_send_id_ = event.ReplyToID;
  waiting_name_ = name;
  ArmConnectWait();
  connect_waiting_ = true;
  // An answer that came meanwhile is taken at once.
  ContinueConnectWait();
  return true;
}

void CClientProxy::ArmConnectWait() {
  connect_deadline_ = connect_timeout_ == INFINITE ? ~0ull : GetTickCount64() + connect_timeout_;
  if (connect_timeout_ == INFINITE) {
    CancelWaitableTimer(connect_timer_);
    return;
  }
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(connect_timeout_) * 10000;
  SetWaitableTimer(connect_timer_, &due, 0, nullptr, nullptr, FALSE);
}

bool CClientProxy::ConnectWaitOver() const {
  // A timer that fires a little before the deadline as the tick count sees
  // it still gets its turn (which arms it again for the rest).
  return IsSet(to_server_.StopEvent()) || IsSet(connected_) || IsSet(connect_error_) ||
         GetTickCount64() + kConnectTimerSlack >= connect_deadline_.load();
}

void CClientProxy::SetConnectOutcome(HANDLE event) {
  SetEvent(event);
  SetEvent(to_server_queue_.GetEvent());
}

bool CClientProxy::ContinueConnectWait() {
  // As a wait on {stop, connected, connect error} with the connect time-out:
  // the first one signalled.
  const HANDLE stop = to_server_.StopEvent();
  const std::u16string& name = waiting_name_;
  const uint16_t client_id = client_id_.load();
  auto done = [this] {
    connect_waiting_ = false;
    CancelWaitableTimer(connect_timer_);
    return false;
  };
  if (IsSet(stop)) {
    SetEvent(connect_error_);
    return done();
  }
  if (IsSet(connected_)) return done();
  if (IsSet(connect_error_)) {
    zyl::QvDTraceHelper::logWarning(
        kLevel,
        u"<QVE> CClientProxy::EventToServerThread - QVE_CONNECT failed, (%ls) (%ls) (%ls)",
        uuid_.c_str(), name.c_str(), network_address_.c_str());
    SetEvent(stop);
    return done();
  }
  const ULONGLONG now = GetTickCount64();
  if (now < connect_deadline_.load()) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(std::max<ULONGLONG>(connect_deadline_.load() - now, 1)) *
                   10000;
    if (connect_timeout_ != INFINITE)
      SetWaitableTimer(connect_timer_, &due, 0, nullptr, nullptr, FALSE);
    return true;
  }
  if (IsTimeoutIgnored()) {
    ArmConnectWait();
    return true;
  }
  zyl::QvDTraceHelper::logWarning(
      kLevel,
      u"<QVE> CClientProxy::EventToServerThread - QVE_CONNECT TIMEOUT %.1f s, (%ls) (%ls) "
      u"(%ls) (Corvale=0x%04X%04X) (SendID=0x%04X)",
      connect_timeout_ / 1000.0, uuid_.c_str(), name.c_str(), network_address_.c_str(), server_id_,
      client_id, waiting_send_id_);
  SetEvent(connect_error_);
  SetEvent(stop);
  return done();
}

void CClientProxy::HoldNotify(std::atomic<ICorvaleNotifySink*>* held) {
  ICorvaleNotifySink* notify = own_notify_held_ ? notify_ : nullptr;
  if (notify) {
    notify->AddRef();
    AddRefCOMCallbackCount();
  }
  *held = notify;
}

void CClientProxy::DropNotify(std::atomic<ICorvaleNotifySink*>* held) {
  if (ICorvaleNotifySink* notify = held->exchange(nullptr)) {
    ReleaseCOMCallbackCount();
    notify->Release();
  }
}

void CClientProxy::EndEventToServer() {
  to_server_queue_.Clear();
  if (IsSet(connect_error_)) {
    HandleConnectError(false);
    ResetEvent(connect_error_);
  }
  DropNotify(&server_thread_notify_);
}

void CClientProxy::DispatchEventToClient(QvEEvent* event, ICorvaleNotifySink* notify) {
  const HANDLE stop = to_client_.StopEvent();
  if (event->Kind == QVE_RUNDOWN) {
    ResetEvent(connected_);
    UpdateServerConnectState(1);
    HandleConnectError(true);
    if (notify) notify->OnRundown();
    ReportConnectEvent(kDiagLogRundown);
    SetEvent(stop);
    return;
  }
  if (event->Kind != QVE_DATA || !event->Message) return;
  const QvEMessageInfo& message = *event->Message;
  switch (QvEKindOf(message)) {
    case QVE_RPC_CLIENTCONNECT: {
      harbek_id_ = QvEReadConnectAnswer(message);
      if (harbek_id_ == QVE_NO_ID) {
        zyl::QvDTraceHelper::logWarning(kLevel,
                                        u"<QVE> CClientProxy::EventToClientThread - "
                                        u"QVE_RPC_CLIENTCONNECT FAILED (invalid HarbekID:%d)",
                                        static_cast<int>(QVE_NO_ID));
        ReportConnectEvent(kDiagLogConnectFailed);
        SetConnectOutcome(connect_error_);
      } else {
        SetConnectOutcome(connected_);
        UpdateServerConnectState(2);
        ReportConnectEvent(kDiagLogConnected);
        if (notify) notify->OnConnect(TRUE);
      }
      return;
    }
    case QVE_RPC_CLIENTDISCONNECT:
    case QVE_RPC_CLIENTRUNDOWN: {
      const bool orderly = QvEKindOf(message) == QVE_RPC_CLIENTDISCONNECT;
      ResetEvent(connected_);
      ReportConnectEvent(orderly ? kDiagLogDisconnected : kDiagLogRundown);
      UpdateServerConnectState(1);
      HandleConnectError(true);
      if (notify) {
        if (orderly)
          notify->OnDisconnect();
        else
          notify->OnRundown();
      }
      SetEvent(stop);
      return;
    }
    default:
      break;
  }
  const QvEChannelWords w = QvEChannelWordsOf(message);
  HRESULT hr;
  if (message.Data && message.DataLength > 0)
    hr = sender_.Send(stop, w.address, w.mode, w.send_id, w.kind, w.flag, message.Data,
                      message.DataLength);
  else
    // An answer without data still ends the application's waiting call.
    hr = sender_.SendStatus(stop, w.address, w.mode, w.send_id, w.kind, w.flag,
                            static_cast<HRESULT>(message.Status));
  if (FAILED(hr)) {
    zyl::QvDTraceHelper::logWarning(
        kLevel,
        u"<QVE> CClientProxy::EventToClientThread - IPCSend FAILED:0x%X, (%ls) (%ls) (%ls) "
        u"SendBackRPCError (m_dwHarbekID=0x%08X)",
        hr, uuid_.c_str(), GetConnectName().c_str(), network_address_.c_str(), harbek_id_.load());
    SendBackRPCError(w.send_id, w.kind, harbek_id_, hr);
  }
}

uint16_t CClientProxy::GetHeaderReserve(void*) { return kQvEHeaderReserve; }

HRESULT CClientProxy::ManageIncomingData(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                         uint32_t length, uint32_t* owned) {
  auto* self = static_cast<CClientProxy*>(context);
  HRESULT hr = S_OK;
  if (!header || !buffer || length < kQvEHeaderReserve) {
    zyl::QvDTraceHelper::logWarning(kLevel,
                                    u"<QVE> CClientProxy::ManageIncomingData - DATASIZE == 0");
    hr = E_FAIL;
  } else {
    QvEWriteDataHeader(buffer, *header, self->connect_id_, self->harbek_id_.load(),
                       self->GetCorvaleID());
    if (!self->IsConnected()) {
      zyl::QvDTraceHelper::logWarning(
          kLevel,
          u"<QVE> CClientProxy::ManageIncomingData - EventConnectToServer NOT signaled yet");
      hr = E_FAIL;
    } else if (self->harbek_id_.load() == QVE_NO_ID) {
      zyl::QvDTraceHelper::logWarning(kLevel,
                                      u"<QVE> CClientProxy::ManageIncomingData - INVALID SendToID");
      hr = E_FAIL;
    } else {
      // The receiver's buffers and the transport's are the same heap. The
      // channel's thread holds no lock here: it may hand the block on itself.
      hr = self->server_proxy_ ? self->server_proxy_->SendToServer(buffer, length, true) : E_FAIL;
      if (SUCCEEDED(hr) && owned) *owned = 0;
    }
  }
  if (FAILED(hr) && header && (header->KindWord & 0xFFFFu) == QVE_RPC_CLIENTSYNCHRON) {
    const uint32_t send_word = (static_cast<uint32_t>(header->HighWord) << 16) | header->LowWord;
    QvEMessageInfo* answer = QvENewLocalAnswer(QVE_NO_ID, send_word, header->KindWord, hr);
    if (answer) self->PushToClient(QVE_DATA, 0, answer);
  }
  return hr;
}
