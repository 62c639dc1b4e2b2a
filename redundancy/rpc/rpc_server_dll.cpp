#include "redundancy/rpc/rpc_server_dll.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "central/access/carrowin/carrowin_exports.h"
#include "central/access/carrowin/rpc_server_instance.h"
#include "central/access/channel/handler_record.h"
#include "platform/base/utf.h"
#include "platform/base/win_time.h"
#include "platform/module/library_binding.h"
#include "platform/registry/registry_api.h"

namespace {

// The slots take the exported functions' own types: a call through a pointer
// of another type is undefined even where the arguments happen to line up.
using InstallFn = decltype(&RPCSERVER_InstallRpcService);
using RemoveFn = decltype(&RPCSERVER_RemoveRpcService);
using SetTraceWndFn = decltype(&RPCSERVER_SetTraceWnd);
using SetProcHandlerFn = decltype(&RPCSERVER_SetNewProcHandler);
using SetEventHandlerFn = decltype(&RPCSERVER_SetNewEventHandler);
using EventDataFn = decltype(&RPCSERVER_LockEventData);
using ToClientFn = decltype(&RPCSERVER_ByteStreamToClientNoLock);
using ToAllFn = decltype(&RPCSERVER_ByteStreamToAllClientsNoLock);
using ClientInfoFn = decltype(&RPCSERVER_GetClientInfo);
using AdvancedInfoFn = decltype(&RPCSERVER_GetAdvancedClientInfo);

constexpr const WCHAR* kProtocolsKey = u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\PROTOCOLS";
constexpr DWORD kProtocolSlots = 10;
constexpr DWORD kProtocolNameMax = 199;
constexpr size_t kMaxText = 99;

// What the service is installed with: the library reads the description;
// the application name follows it.
struct BindingRecord {
  RpcServiceDescription description;
  WCHAR application[kMaxText + 1];
};

}  // namespace

struct CRPCServerDLL::Library {
  zyl::platform::LibraryBinding binding;
  InstallFn install = nullptr;
  RemoveFn remove = nullptr;
  SetTraceWndFn set_trace_wnd = nullptr;
  SetProcHandlerFn set_proc_handler = nullptr;
  SetEventHandlerFn set_event_handler = nullptr;
  EventDataFn lock_event_data = nullptr;
  EventDataFn unlock_event_data = nullptr;
  ToClientFn to_client = nullptr;
  ToAllFn to_all = nullptr;
  ClientInfoFn client_info = nullptr;
  AdvancedInfoFn advanced_info = nullptr;
  BindingRecord binding_record{};
  std::u16string protocols[kProtocolSlots];
  const WCHAR* protocol_table[kProtocolSlots] = {};

  static uint32_t HandlerProc(uint16_t client, HandlerRecord* record);
};

uint32_t CRPCServerDLL::Library::HandlerProc(uint16_t client, HandlerRecord* record) {
  if (!record || !record->Context) return 0;
  auto* self = reinterpret_cast<CRPCServerDLL*>(record->Context);
  std::lock_guard<std::mutex> hold(self->callback_lock_);
  switch (record->Kind) {
    case CS_CONNECT:
    case CS_DISCONNECT:
    case CS_S_CLIENT_RUNDOWN:
      return self->ReceiveData(client, nullptr, 0, record->Kind);
    case CS_S_DATA: {
      const CallerHeader* descriptor = record->HeaderHolder ? *record->HeaderHolder : nullptr;
      const ResultBlock* block = record->DataHolder;
      return self->ReceiveData(client, block ? block->Data : nullptr, block ? block->Length : 0,
                               DescriptorKind(descriptor));
    }
    default:
      return 1;
  }
}

CRPCServerDLL::CRPCServerDLL(DWORD protocol_mask, DWORD old_library, const WCHAR* interface_uuid)
    : CRPCBaseClass(protocol_mask, nullptr, old_library, interface_uuid),
      library_(std::make_unique<Library>()) {
  library_name_ = old_library ? u"CarrowinV5.dll" : u"Carrowin.dll";
  Trace("CRPCServerDLL[%p]::c'tor - ProtocolID:%u, GUID:%s, using DLL %s",
        static_cast<void*>(this), protocol_mask, zyl::platform::Utf16ToUtf8Lossy(uuid_).c_str(),
        zyl::platform::Utf16ToUtf8Lossy(library_name_).c_str());
}

CRPCServerDLL::~CRPCServerDLL() {
  if (connected_) Disconnect();
  // Binding gives the library back when the Library goes.
}

bool CRPCServerDLL::IsLoaded() const { return library_->install != nullptr; }

bool CRPCServerDLL::Bind() {
  Library& lib = *library_;
  if (lib.binding.bound()) return IsLoaded();
  using zyl::platform::OptionalEntry;
  using zyl::platform::RequiredEntry;
  const zyl::platform::LibraryEntryPoint entries[] = {
      RequiredEntry("RPCSERVER_InstallRpcService", &lib.install),
      OptionalEntry("RPCSERVER_RemoveRpcService", &lib.remove),
      OptionalEntry("RPCSERVER_SetTraceWnd", &lib.set_trace_wnd),
      OptionalEntry("RPCSERVER_SetNewProcHandler", &lib.set_proc_handler),
      OptionalEntry("RPCSERVER_SetNewEventHandler", &lib.set_event_handler),
      OptionalEntry("RPCSERVER_LockEventData", &lib.lock_event_data),
      OptionalEntry("RPCSERVER_UnlockEventData", &lib.unlock_event_data),
      OptionalEntry("RPCSERVER_ByteStreamToClientNoLock", &lib.to_client),
      OptionalEntry("RPCSERVER_ByteStreamToAllClientsNoLock", &lib.to_all),
      OptionalEntry("RPCSERVER_GetClientInfo", &lib.client_info),
      OptionalEntry("RPCSERVER_GetAdvancedClientInfo", &lib.advanced_info)};
  lib.binding.Bind(library_name_, entries, zyl::platform::LibraryPlace::kAsNamed);
  return IsLoaded();
}

BOOL CRPCServerDLL::SetUserBinding() {
  Library& lib = *library_;
  BindingRecord& record = lib.binding_record;
  std::memset(&record, 0, sizeof(record));
  DWORD count = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProtocolsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD index = 0; count < kProtocolSlots; ++index) {
      WCHAR name[kProtocolNameMax + 1];
      DWORD size = kProtocolNameMax + 1;
      if (RegEnumValueW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      lib.protocols[count] = std::u16string(name, size);
      lib.protocol_table[count] = lib.protocols[count].c_str();
      ++count;
    }
    RegCloseKey(key);
  }
  if (count == 0) {
    Trace("CRPCServerDLL[%p]::SetUserBinding() - FAILED retrieving ProtocolName",
          static_cast<void*>(this));
    return FALSE;
  }
  record.description.ProtocolList = lib.protocol_table;
  record.description.ProtocolCount = count;
  record.description.ServiceUuid = uuid_.c_str();
  record.description.MinimumCalls = 5;
  record.description.MaximumCalls = 20;
  record.description.DontWait = 0;
  const std::u16string application = RPCApplicationName().substr(0, kMaxText);
  std::memcpy(record.application, application.c_str(), (application.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL CRPCServerDLL::Connect() {
  const std::u16string application = RPCApplicationName();
  if (!connected_ && Bind() && library_->set_proc_handler) {
    for (uint16_t event : {CS_S_DATA, CS_CONNECT, CS_DISCONNECT, CS_S_CLIENT_RUNDOWN})
      library_->set_proc_handler(event, &Library::HandlerProc, this);
    if (SetUserBinding()) {
      const uint32_t status = library_->install(&library_->binding_record.description);
      if (status == 0) connected_ = TRUE;
      Trace("CRPCServerDLL[%p]::Connect - m_lpfnConnect returned rpcStatus %u %s, AppName=%s, "
            "m_fConnected=%s ", static_cast<void*>(this), status, status == 0 ? "(RPC_S_OK)" : "",
            zyl::platform::Utf16ToUtf8Lossy(application).c_str(), connected_ ? "TRUE" : "FALSE");
    }
  }
  return connected_;
}

BOOL CRPCServerDLL::Disconnect() {
  if (!IsLoaded() || !library_->remove) return FALSE;
  const BOOL removed = library_->remove() == 0;
  Trace("CRPCServerDLL[%p]::Disconnect() - m_lpfnIDisconnect returned: %s, set m_fConnected to "
        "FALSE", static_cast<void*>(this), removed ? "TRUE" : "FALSE");
  connected_ = FALSE;
  return removed;
}

BOOL CRPCServerDLL::SetTraceWnd(DWORD window) {
  if (!library_->set_trace_wnd) return FALSE;
  return library_->set_trace_wnd(window);
}

BOOL CRPCServerDLL::SendData(const RPCDataRecord* record, DWORD client, int flag) {
  if (!connected_) {
    Trace("CRPCServerDLL[%p]::SendData - FAILED because m_fConnected=FALSE", static_cast<void*>(this));
    return FALSE;
  }
  if (!record) {
    Trace("CRPCServerDLL[%p]::SendData - FAILED because pcds=NULL", static_cast<void*>(this));
    return FALSE;
  }
  const bool to_all = client == kRPCAllClients;
  if ((to_all && !library_->to_all) || (!to_all && !library_->to_client)) return FALSE;
  CallerHeader descriptor;
  BuildDescriptor(record->kind, flag, &descriptor);
  ResultBlock block{record->length, const_cast<BYTE*>(record->data)};
  BOOL sent = FALSE;
  for (DWORD attempt = 1; attempt <= send_retry_; ++attempt) {
    sent = to_all ? library_->to_all(1, &descriptor, &block)
                  : library_->to_client(1, static_cast<uint16_t>(client), &descriptor, &block,
                                        nullptr);
    if (sent) break;
    Trace("CRPCServerDLL[%p]::SendData - %s returned FALSE => retrying(%u/%u) ...",
          static_cast<void*>(this), to_all ? "m_lpfnBytesToAllClients" : "m_lpfnBytesToClient",
          attempt, send_retry_);
    Sleep(send_retry_wait_);
  }
  return sent;
}

BOOL CRPCServerDLL::GetClientText(DWORD client, WCHAR* buffer, DWORD size) {
  if (!buffer || !library_->advanced_info) return FALSE;
  WCHAR text[65] = {};
  if (!library_->advanced_info(static_cast<uint16_t>(client), text, 65, 6)) return FALSE;
  text[64] = 0;
  const std::u16string value(text);
  if (value.size() + 1 > size) return FALSE;
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL CRPCServerDLL::GetClientInfo(DWORD client, WCHAR* buffer, DWORD size) {
  if (!buffer || !library_->client_info) return FALSE;
  ClientInfoRecord record{};
  if (!library_->client_info(static_cast<uint16_t>(client), &record)) return FALSE;
  WCHAR text[65];
  std::memcpy(text, reinterpret_cast<const BYTE*>(&record) + offsetof(ClientInfoRecord, Text),
              sizeof(text));
  text[64] = 0;
  const std::u16string value(text);
  if (value.size() + 1 > size) return FALSE;
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL CRPCServerDLL::ReceiveData(DWORD client, const BYTE* data, DWORD length, DWORD kind) {
  RPCDataRecord record;
  if (data && length)
    record = {kind, length, data};
  else
    record = {kind, 0, nullptr};
  const BOOL accepted = Deliver(client, record);
  if (!accepted) Trace("CRPCServerDLL[%p]::ReceiveData - m_lpfnCall returned: FALSE !!",
                       static_cast<void*>(this));
  return accepted;
}
