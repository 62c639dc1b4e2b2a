#include "redundancy/rpc/rpc_client_dll.h"

#include <cstring>

#include "central/access/channel/handler_record.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/kernel/wait.h"
#include "platform/module/library_binding.h"
#include "platform/thread/thread.h"

namespace {

using HandlerProcFn = int (*)(uint32_t connection, HandlerRecord* record);
using OpenInstanceFn = HRESULT (*)(uint16_t* instance);
using CloseInstanceFn = uint32_t (*)(uint16_t instance);
using InstanceConnectFn = uint32_t (*)(uint16_t instance, const WCHAR* name);
using ConnectExFn = uint32_t (*)(uint16_t instance, const WCHAR* protocol, const WCHAR* address,
                                 const WCHAR* endpoint, const WCHAR* options, const WCHAR* uuid,
                                 const WCHAR* application);
using DisconnectFn = BOOL (*)(uint16_t instance, uint32_t connection);
using SetUserBindingFn = BOOL (*)(uint16_t instance, const WCHAR* protocol, const WCHAR* address,
                                  const WCHAR* endpoint, const WCHAR* options, const WCHAR* uuid);
using SetHandlerProcFn = BOOL (*)(uint16_t instance, uint32_t connection, uint16_t event,
                                  HandlerProcFn procedure, void* user);
using ByteStreamFn = BOOL (*)(uint16_t instance, uint32_t connection, uint32_t code,
                              CallerHeader* descriptor, const uint8_t* data, uint32_t length,
                              uint8_t** reply, uint32_t* reply_length);
using SetTraceModeFn = void (*)(uint32_t mode);

constexpr DWORD kRetryInterval = 5000;
constexpr size_t kMaxText = 99;

double Seconds(DWORD since) { return (GetTickCount() - since) / 1000.0; }

}  // namespace

// What the library and the connect thread reach: it outlives the wrapper as
// long as an abandoned connect thread holds it.
struct CRPCClientDLL::Link {
  ~Link() {
    if (loaded && close_instance) close_instance(instance);
  }

  // Held while a message or event is delivered and while the wrapper cuts
  // itself off; `owner` is read and cleared only under it.
  std::mutex delivery;
  CRPCClientDLL* owner = nullptr;
  std::atomic<bool> cut{false};
  // One connect at a time, taken with a try.
  std::mutex connect_lock;
  std::atomic<DWORD> connection{0};
  std::atomic<BOOL> connected{FALSE};

  HMODULE module = nullptr;
  zyl::platform::LibraryBinding binding;  // bound only when the wrapper loads the library
  bool loaded = false;
  uint16_t instance = 0;
  OpenInstanceFn open_instance = nullptr;
  CloseInstanceFn close_instance = nullptr;
  InstanceConnectFn instance_connect = nullptr;
  ConnectExFn connect_ex = nullptr;
  DisconnectFn disconnect = nullptr;
  SetUserBindingFn set_user_binding = nullptr;
  SetHandlerProcFn set_handler_proc = nullptr;
  ByteStreamFn byte_stream = nullptr;
  SetTraceModeFn set_trace_mode = nullptr;

  static int HandlerProc(uint32_t connection, HandlerRecord* record);
};

struct CRPCClientDLL::Target {
  std::u16string address;
  std::u16string uuid;
  std::u16string application;
};

int CRPCClientDLL::Link::HandlerProc(uint32_t connection, HandlerRecord* record) {
  if (!record || !record->Context) return 0;
  Link* link = reinterpret_cast<Link*>(record->Context);
  std::lock_guard<std::mutex> hold(link->delivery);
  CRPCClientDLL* owner = link->owner;
  if (!owner || owner->ShuttingDown()) return 0;
  switch (record->Kind) {
    case CS_CONNECT:
    case CS_DISCONNECT:
    case CS_C_SERVER_RUNDOWN:
      return owner->ReceiveData(connection, nullptr, 0, record->Kind);
    case CS_C_DATA: {
      const CallerHeader* descriptor = record->HeaderHolder ? *record->HeaderHolder : nullptr;
      const ResultBlock* block = record->DataHolder;
      return owner->ReceiveData(connection, block ? block->Data : nullptr,
                                block ? block->Length : 0, DescriptorKind(descriptor));
    }
    default:
      return 1;
  }
}

CRPCClientDLL::CRPCClientDLL(HMODULE library, DWORD protocol_mask, const WCHAR* remote_name,
                             DWORD old_library, const WCHAR* interface_uuid)
    : CRPCBaseClass(protocol_mask, remote_name, old_library, interface_uuid),
      link_(std::make_shared<Link>()) {
  library_name_ = old_library ? u"BrandockV5.dll" : u"Brandock.dll";
  link_->owner = this;
  link_->module = library;
  Trace("CRPCClientDLL[%s]::c'tor - ProtocolID:%u, GUID:%s, using DLL %s", RemoteNameUtf8().c_str(),
        protocol_mask, zyl::platform::Utf16ToUtf8Lossy(uuid_).c_str(),
        zyl::platform::Utf16ToUtf8Lossy(library_name_).c_str());
}

CRPCClientDLL::~CRPCClientDLL() {
  {
    std::lock_guard<std::mutex> hold(shutdown_lock_);
    shutdown_ = true;
  }
  {
    std::lock_guard<std::mutex> hold(link_->delivery);
    link_->owner = nullptr;
    link_->cut = true;
  }
  if (IsConnected()) Disconnect();
  std::lock_guard<std::mutex> hold(thread_lock_);
  if (connect_thread_) {
    if (WaitForSingleObject(connect_thread_, thread_wait_ms_) != WAIT_OBJECT_0)
      Trace("CRPCClientDLL[%s]::d'tor - wait finish ConnectThread timed out (%us) -> left to end "
            "on its own", RemoteNameUtf8().c_str(), thread_wait_ms_ / 1000);
    CloseHandle(connect_thread_);
    connect_thread_ = nullptr;
  }
  // The instance is closed (and an own library freed) when the last holder
  // of the link lets go of it.
}

bool CRPCClientDLL::ShuttingDown() {
  std::lock_guard<std::mutex> hold(shutdown_lock_);
  return shutdown_;
}

BOOL CRPCClientDLL::IsConnected() const { return link_->connected.load(); }
DWORD CRPCClientDLL::connection_id() const { return link_->connection.load(); }

void CRPCClientDLL::SetConnected(BOOL connected) {
  link_->connected = connected;
  Trace("CRPCClientDLL[%s]::SetConnected - to %s", RemoteNameUtf8().c_str(),
        connected ? "TRUE" : "FALSE");
}

BOOL CRPCClientDLL::LoadFunctions() {
  if (ShuttingDown()) return FALSE;
  Link& link = *link_;
  if (link.loaded) return TRUE;
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("RPCCLIENT_OpenInstance", &link.open_instance),
      RequiredEntry("RPCCLIENT_CloseInstance", &link.close_instance),
      RequiredEntry("RPCCLIENT_InstanceConnect", &link.instance_connect),
      RequiredEntry("RPCCLIENT_InstanceConnectEx", &link.connect_ex),
      RequiredEntry("RPCCLIENT_InstanceDisconnect", &link.disconnect),
      RequiredEntry("RPCCLIENT_InstanceSetUserBinding", &link.set_user_binding),
      RequiredEntry("RPCCLIENT_InstanceSetHandlerProc", &link.set_handler_proc),
      RequiredEntry("RPCCLIENT_InstanceByteStreamToServer", &link.byte_stream)};
  bool bound = true;
  if (link.module) {
    // The caller's library: bound here, never freed here.
    for (const auto& entry : entries) {
      FARPROC address = GetProcAddress(link.module, entry.name);
      if (!address) bound = false;
      entry.store(entry.slot, address);
    }
    if (!bound)
      for (const auto& entry : entries) entry.store(entry.slot, nullptr);
  } else {
    bound = SUCCEEDED(link.binding.Bind(library_name_, entries,
                                        zyl::platform::LibraryPlace::kAsNamed));
    if (bound) link.module = link.binding.module();
  }
  if (bound && link.open_instance(&link.instance) == 0) link.loaded = true;
  Trace("CRPCClientDLL[%s]::LoadFunctions - m_hLib:%p, m_wInstanceID:%X, m_fLoaded:%d",
        RemoteNameUtf8().c_str(), static_cast<void*>(link.module), link.instance, link.loaded);
  return link.loaded ? TRUE : FALSE;
}

bool CRPCClientDLL::PrepareConnect(Target* target) {
  last_connect_ = GetTickCount();
  if (IsConnected() || !LoadFunctions()) return false;
  const WCHAR* protocol = nullptr;
  if (uuid_.size() > kMaxText || remote_name_.size() > kMaxText ||
      RPCProtocolTexts(protocol_mask_, &protocol, 1) != 1)
    return false;
  target->address = remote_name_;
  target->uuid = uuid_;
  target->application = application_;
  return true;
}

void CRPCClientDLL::TakeConnection(DWORD connection) {
  Link& link = *link_;
  link.connection = connection;
  SetConnected(TRUE);
  for (uint16_t event : {CS_C_DATA, CS_CONNECT, CS_DISCONNECT, CS_C_SERVER_RUNDOWN})
    link.set_handler_proc(link.instance, connection, event, &Link::HandlerProc, &link);
  Trace("CRPCClientDLL[%s]::Connect - m_lpfnIConnectEx OK ConID=%u, AppName=%s => "
        "SetHanderlProcs CS_***", RemoteNameUtf8().c_str(), connection,
        zyl::platform::Utf16ToUtf8Lossy(application_).c_str());
}

BOOL CRPCClientDLL::Connect() {
  {
    std::lock_guard<std::mutex> hold(thread_lock_);
    if (connect_thread_ && WaitForSingleObject(connect_thread_, 0) == WAIT_TIMEOUT) {
      Trace("CRPCClientDLL[%s]::Connect - ConnectThread pending (created: %.2fs ago, last connect "
            "call: %.2fs) -> return", RemoteNameUtf8().c_str(), Seconds(thread_created_),
            Seconds(last_connect_));
      return IsConnected();
    }
  }
  if (ShuttingDown()) return FALSE;
  std::unique_lock<std::mutex> connecting(link_->connect_lock, std::try_to_lock);
  if (!connecting.owns_lock()) {
    Trace("CRPCClientDLL[%s]::Connect - previous call still pending (called: %.2fs ago) -> return",
          RemoteNameUtf8().c_str(), Seconds(last_connect_));
    return IsConnected();
  }
  // The application name is written only under the connect lock.
  application_ = RPCApplicationName();
  if (application_.size() > kMaxText) return FALSE;
  try {
    Target target;
    if (!IsConnected()) {
      DWORD connection = 0;
      if (PrepareConnect(&target))
        connection = link_->connect_ex(link_->instance, nullptr, target.address.c_str(), nullptr,
                                       nullptr, target.uuid.c_str(), target.application.c_str());
      if (connection != 0)
        TakeConnection(connection);
      else
        CreateConnectThread();
    }
  } catch (...) {
    Trace("CRPCClientDLL[%s]::Connect - *** EXCEPTION caught ***", RemoteNameUtf8().c_str());
  }
  return IsConnected();
}

DWORD CRPCClientDLL::ConnectThread(void* parameter) {
  std::shared_ptr<Link> link(std::move(*static_cast<std::shared_ptr<Link>*>(parameter)));
  delete static_cast<std::shared_ptr<Link>*>(parameter);
  DWORD last_attempt = GetTickCount();
  unsigned attempts = 0;
  while (!link->cut) {
    Sleep(20);
    if (GetTickCount() - last_attempt <= kRetryInterval) continue;
    last_attempt = GetTickCount();
    std::unique_lock<std::mutex> connecting(link->connect_lock, std::try_to_lock);
    if (!connecting.owns_lock()) continue;
    Target target;
    bool go = false;
    {
      std::lock_guard<std::mutex> hold(link->delivery);
      CRPCClientDLL* owner = link->owner;
      if (!owner || owner->ShuttingDown() || link->connected) break;
      if (attempts++ % 100 == 0)
        owner->Trace("CRPCClientDLL[%s]::ConnectThread - still try (n=%u) connecting...",
                     owner->RemoteNameUtf8().c_str(), attempts);
      owner->application_ = RPCApplicationName();
      go = owner->PrepareConnect(&target);
    }
    // The library call runs without the delivery lock, so that a wrapper
    // being destroyed never waits for it.
    const DWORD connection =
        go ? link->connect_ex(link->instance, nullptr, target.address.c_str(), nullptr, nullptr,
                              target.uuid.c_str(), target.application.c_str())
           : 0;
    if (connection == 0) continue;
    std::lock_guard<std::mutex> hold(link->delivery);
    CRPCClientDLL* owner = link->owner;
    if (!owner || owner->ShuttingDown()) {
      link->disconnect(link->instance, connection);
      break;
    }
    owner->TakeConnection(connection);
    owner->ReceiveData(connection, nullptr, 0, RPC_CS_CONNECT);
    break;
  }
  return 0;
}

BOOL CRPCClientDLL::CreateConnectThread() {
  if (ShuttingDown()) return FALSE;
  std::lock_guard<std::mutex> hold(thread_lock_);
  if (connect_thread_) {
    if (WaitForSingleObject(connect_thread_, 0) == WAIT_TIMEOUT) return TRUE;
    CloseHandle(connect_thread_);
    connect_thread_ = nullptr;
  }
  thread_created_ = GetTickCount();
  auto* parameter = new std::shared_ptr<Link>(link_);
  connect_thread_ = CreateThread(nullptr, 0, &CRPCClientDLL::ConnectThread, parameter, 0, nullptr);
  if (!connect_thread_) {
    delete parameter;
    return FALSE;
  }
  SetThreadPriority(connect_thread_, THREAD_PRIORITY_IDLE);
  return TRUE;
}

BOOL CRPCClientDLL::Disconnect() {
  Link& link = *link_;
  if (!link.loaded) return FALSE;
  const BOOL done = link.disconnect(link.instance, link.connection);
  if (done) {
    SetConnected(FALSE);
    link.connection = 0;
  }
  return done;
}

BOOL CRPCClientDLL::SetUserBinding() {
  Link& link = *link_;
  if (uuid_.empty()) {
    Trace("CRPCClientDLL[%s]::SetUserBinding() - FAILED, m_pszGUID==NULL", RemoteNameUtf8().c_str());
    return FALSE;
  }
  const WCHAR* protocol = nullptr;
  if (RPCProtocolTexts(protocol_mask_, &protocol, 1) != 1 || !LoadFunctions()) return FALSE;
  return link.set_user_binding(link.instance, nullptr, remote_name_.c_str(), nullptr, nullptr,
                               uuid_.c_str());
}

BOOL CRPCClientDLL::SetTraceMode(DWORD mode) {
  // Only the old library has a trace switch; this wrapper never binds it.
  if (!link_->set_trace_mode) return FALSE;
  link_->set_trace_mode(mode);
  return TRUE;
}

BOOL CRPCClientDLL::SendData(const RPCDataRecord* record, DWORD connection, int flag) {
  if (ShuttingDown() || !IsConnected() || !record) return FALSE;
  CallerHeader descriptor;
  BuildDescriptor(record->kind, flag, &descriptor);
  std::lock_guard<std::mutex> sending(send_lock_);
  BOOL sent = FALSE;
  for (DWORD attempt = 1; attempt <= send_retry_; ++attempt) {
    if (!IsConnected()) {
      sent = FALSE;
      break;
    }
    sent = link_->byte_stream(link_->instance, connection, 1, &descriptor, record->data,
                              record->length, nullptr, nullptr);
    if (sent) break;
    if (IsConnected()) {
      Disconnect();
      CreateConnectThread();
      Trace("CRPCClientDLL[%s]::SendData - ConID:%u send failed => reconnecting",
            RemoteNameUtf8().c_str(), connection);
    }
    Trace("CRPCClientDLL[%s]::SendData - ConID:%u FAILED => retrying(%u/%u) ...",
          RemoteNameUtf8().c_str(), connection, attempt, send_retry_);
    Sleep(send_retry_wait_);
  }
  return sent;
}

BOOL CRPCClientDLL::OnServerShutdown() {
  if (!IsConnected()) return FALSE;
  Disconnect();
  CreateConnectThread();
  return TRUE;
}

BOOL CRPCClientDLL::ReceiveData(DWORD connection, const BYTE* data, DWORD length, DWORD kind) {
  if (ShuttingDown()) return FALSE;
  RPCDataRecord record;
  if (data && length) {
    record = {kind, length, data};
  } else {
    record = {kind, 0, nullptr};
    static const char* const kNames[] = {"?", "CS_CONNECT", "CS_DISCONNECT", "?",
                                         "CS_C_SERVER_RUNDOWN"};
    Trace("CRPCClientDLL[%s]::ReceiveData - ConID: %u (dwkey:%u), EventID: %s",
          RemoteNameUtf8().c_str(), connection, connection, kind <= 4 ? kNames[kind] : "?");
    if (kind == RPC_CS_DISCONNECT || kind == RPC_CS_C_SERVER_RUNDOWN) {
      // An event of a connection given up before does not end the current one.
      if (IsConnected() && connection == link_->connection) {
        link_->connection = 0;
        SetConnected(FALSE);
        CreateConnectThread();
      } else {
        Trace("CRPCClientDLL[%s]::ReceiveData - not connected (ConID:%u) -> reconnect skipped",
              RemoteNameUtf8().c_str(), connection);
      }
    }
  }
  const BOOL accepted = Deliver(connection, record);
  if (!accepted)
    Trace("CRPCClientDLL[%s]::ReceiveData - m_lpfnCall returned: FALSE !!", RemoteNameUtf8().c_str());
  return accepted;
}
