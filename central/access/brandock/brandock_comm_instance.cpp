/*
 * Forwards the calls of one library instance to its CClientInstance and turns byte streams into
 * send requests. Only SetUserBinding and ConnectEx create the client; the other forwarding methods
 * answer 0 or FALSE, or do nothing, until one of them has run. A synchronous stream ties its
 * request to a CClientSyncEvent by send id, sends it and blocks on the record's event until the
 * answer or the time-out.
 */
#include "central/access/brandock/brandock_comm_instance.h"

#include <new>

#include "central/access/rpc_client/rpc_client_trace.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"

namespace {

constexpr const WCHAR* kClientKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\OSTLIN\\QVE\\Client";
// Highest send id given out; NextSendId goes back to 1 after it.
constexpr uint32_t kLastSendId = 65533;

}  // namespace

CCommunicationInstance::CCommunicationInstance(uint16_t id) : id_(id) {
  RpcClientTrace(kRpcTraceInfo, 2, u"<QVE> CCommunicationInstance start c´tor (Comm-ID=0x%04X)", id);
  // The member's initial 60000 is passed along as the default, so the header's value is the one to
  // change for machines without the registry entry.
  sync_timeout_ = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey, u"SyncCallTimeOut",
                                               sync_timeout_);
  trace_timeout_ = zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kClientKey,
                                                u"TraceCallTimeOut", trace_timeout_);
  RpcClientTrace(kRpcTraceInfo, 2,
                 u"<QVE> CCommunicationInstance (Comm-ID=0x%04X) SYNCCALL TIMEOUT set to %d ms", id,
                 sync_timeout_);
}

CCommunicationInstance::~CCommunicationInstance() {
  RpcClientTrace(kRpcTraceInfo, 2, u"<QVE> CCommunicationInstance start d´tor (Comm-ID=0x%04X)",
                 id_);
  // The raw pointer is cleared before the client it points to is destroyed, so Client(false) no
  // longer returns it during the teardown.
  client_ptr_.store(nullptr);
  client_.reset();
  RpcClientTrace(kRpcTraceInfo, 2, u"<QVE> CCommunicationInstance end d´tor (Comm-ID=0x%04X)", id_);
}

ULONG CCommunicationInstance::AddRef() { return ++refs_; }

ULONG CCommunicationInstance::Release() {
  const ULONG left = --refs_;
  // The count is kept in a local because no member may be read once the object has deleted itself.
  if (left == 0) delete this;
  return left;
}

CClientInstance* CCommunicationInstance::Client(bool create) {
  // The atomic pointer lets calls after the first creation skip the lock. When it is still null,
  // client_ is tested again under the lock, so two threads creating at once end up with one
  // client. A failed allocation stores null, and the next creating call tries again.
  if (CClientInstance* client = client_ptr_.load()) return client;
  if (!create) return nullptr;
  std::lock_guard<std::mutex> hold(create_lock_);
  if (!client_) {
    client_.reset(new (std::nothrow) CClientInstance());
    client_ptr_.store(client_.get());
  }
  return client_.get();
}

uint16_t CCommunicationInstance::NextSendId() {
  std::lock_guard<std::mutex> hold(send_id_lock_);
  const uint32_t id = next_send_id_;
  // Gives 1, 2 and so on to 65533; there 65533 + 1 exceeds the limit and the counter returns to 1,
  // so 0 is never a send id.
  next_send_id_ = next_send_id_ + 1 > kLastSendId ? 1 : next_send_id_ + 1;
  return static_cast<uint16_t>(id);
}

BOOL CCommunicationInstance::SetUserBinding(uint16_t protocol_id, const WCHAR* network_address,
                                            const WCHAR* endpoint, const WCHAR* uuid) {
  CClientInstance* client = Client(true);
  return client ? client->SetUserBinding(protocol_id, network_address, endpoint, uuid) : FALSE;
}

uint32_t CCommunicationInstance::ConnectEx(uint16_t protocol_id, const WCHAR* network_address,
                                           const WCHAR* endpoint, const WCHAR* uuid,
                                           const WCHAR* connect_name, uint32_t mode) {
  CClientInstance* client = Client(true);
  return client ? client->ConnectEx(protocol_id, network_address, endpoint, uuid, connect_name,
                                    mode)
                : 0;
}

uint32_t CCommunicationInstance::Connect(const WCHAR* connect_name, uint32_t mode) {
  // Does not create a client: without an earlier binding there is nothing to connect to, and the
  // result is handle 0.
  CClientInstance* client = Client(false);
  return client ? client->Connect(connect_name, mode) : 0;
}

BOOL CCommunicationInstance::Disconnect(uint32_t handle) {
  CClientInstance* client = Client(false);
  return client ? client->Disconnect(handle) : FALSE;
}

BOOL CCommunicationInstance::DisconnectEx(uint32_t handle, uint32_t immediate) {
  CClientInstance* client = Client(false);
  return client ? client->DisconnectEx(handle, immediate) : FALSE;
}

BOOL CCommunicationInstance::SetHandlerProc(uint32_t handle, uint16_t kind, HandlerProc procedure,
                                            void* context) {
  CClientInstance* client = Client(false);
  return client ? client->SetHandlerProc(handle, kind, procedure,
                                         reinterpret_cast<ULONG_PTR>(context))
                : FALSE;
}

BOOL CCommunicationInstance::GetUserBinding(uint32_t handle, UserBinding* out) {
  CClientInstance* client = Client(false);
  return client ? client->GetUserBinding(handle, out) : FALSE;
}

void CCommunicationInstance::SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate, RpcFreeFunc release) {
  if (CClientInstance* client = Client(false)) client->SetCustomMemoryMgmtFuncs(allocate, release);
}

BOOL CCommunicationInstance::ByteStreamToServer(uint32_t handle, uint32_t compress,
                                                bool synchronous, CallerHeader* header,
                                                const uint8_t* data, uint32_t length,
                                                uint8_t** reply_data, uint32_t* reply_length) {
  CClientInstance* client = Client(false);
  if (!client) return FALSE;
  // A null pointer or a zero length both become an empty request, so pointer and length always
  // agree.
  const bool has_data = data && length > 0;
  ClientSendRequest* request =
      NewClientSendRequest(handle, synchronous ? kRpcKindClientSync : kRpcKindAsync, compress,
                           has_data ? data : nullptr, has_data ? length : 0, NextSendId());
  if (!request) return FALSE;
  if (header) {
    // The flag marks the header as present; the header itself is copied into the request.
    request->HeaderFlag = 1;
    request->Header = *header;
  }
  if (!synchronous) {
    // After S_OK the request is no longer this function's to free; any other result leaves it
    // here.
    if (client->SendData(request, nullptr) == S_OK) return TRUE;
    FreeClientSendRequest(request);
    return FALSE;
  }
  auto* record = new (std::nothrow) CClientSyncEvent(0, static_cast<uint16_t>(request->SendId));
  if (!record) {
    FreeClientSendRequest(request);
    return FALSE;
  }
  // This reference is given back at the end of the function and keeps the record usable through
  // the wait.
  record->AddRef();
  record->SetTargets(reply_data, reply_length, reinterpret_cast<uint8_t*>(header));
  // Fetched before the send, so the handle is at hand even if the answer comes before the wait
  // begins.
  const HANDLE answered = record->BindCallerEvent();
  HRESULT hr = client->SendData(request, record);
  if (hr != S_OK) {
    FreeClientSendRequest(request);
  } else if (WaitForSingleObject(answered, sync_timeout_) == WAIT_OBJECT_0) {
    hr = record->GetResult();
  } else {
    // A late answer finds the record cancelled and touches nothing of ours.
    record->Cancel();
    hr = E_FAIL;
  }
  record->Release();
  // Only S_OK itself counts; another success code would also give FALSE.
  return hr == S_OK ? TRUE : FALSE;
}
