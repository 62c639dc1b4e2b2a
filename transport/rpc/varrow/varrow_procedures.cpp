// The procedures of PalRpcInterface that Varrow serves besides the listen
// call, and the context rundown. Every request that names a client ID must
// come over the connection on which that ID was assigned; a request from any
// other connection is treated as naming an unknown client, so that no other
// caller can send as a client or cut it off.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/rpc/pal_rpc_interface.h"
#include "transport/rpc/telegram_forms.h"
#include "transport/rpc/varrow/varrow_app.h"

using rpcpal::kError;
using rpcpal::kInfo;
using rpcpal::kLevelConnection;
using rpcpal::kLevelMessage;
using rpcpal::kWarning;
using rpcpal::Trace;
using varrow::CCARROWINApp;
using varrow::DescriptorRef;
using varrow::TheProvider;

namespace palrpc {

void* MIDL_user_allocate(size_t size) {
  PalAllocFunction alloc = TheProvider().alloc.load();
  if (alloc != nullptr) return alloc(static_cast<DWORD>(size == 0 ? 1 : size));
  return std::malloc(size == 0 ? 1 : size);
}

void MIDL_user_free(void* p) {
  PalFreeFunction free_fn = TheProvider().free_fn.load();
  if (free_fn != nullptr)
    free_fn(p);
  else
    std::free(p);
}

namespace server {

namespace {

ULONG64 CallerAssociation() {
  ULONG64 association = 0;
  RpcServerInqCallAssociation(&association);
  return association;
}

// The caller's own descriptor for `client_id`, or nothing.
DescriptorRef OwnDescriptor(USHORT client_id) {
  DescriptorRef d = TheProvider().app->table.Find(client_id);
  if (d && d->association != CallerAssociation()) {
    Trace(kError, kLevelConnection, "Request for ClientID %d from another connection refused",
          client_id);
    return DescriptorRef();
  }
  return d;
}

}  // namespace

error_status_t RPC_Connect(RpcHandleRecord*, PCONTEXT_HANDLE_TYPE* context, USHORT* client_id) {
  const USHORT id = TheProvider().app->table.GenerateEntry(CallerAssociation());
  if (id == 0) {
    *client_id = kNoClient;
    *context = nullptr;
    return kStatusFailed;
  }
  *context = reinterpret_cast<PCONTEXT_HANDLE_TYPE>(static_cast<uintptr_t>(id));
  *client_id = id;
  Trace(kInfo, kLevelConnection, "RPC_Connect - ClientID:%d assigned", id);
  return 0;
}

error_status_t RPC_Disconnect(RpcHandleRecord*, USHORT client_id) {
  if (!OwnDescriptor(client_id)) return kStatusAccessDenied;
  TheProvider().app->DisconnectClient(client_id);
  return 0;
}

error_status_t RPC_ByteStreamToServer(RpcHandleRecord*, USHORT client_id, ULONG,
                                      RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  CCARROWINApp& app = *TheProvider().app;
  DescriptorRef d = OwnDescriptor(client_id);
  if (!d) {
    Trace(kError, kLevelMessage,
          "RPC_ByteStreamToServer from Client (ID:%d) failed: ClientDescriptor for Client ID %d "
          "NOT found, send hrRet == 112233",
          client_id, client_id);
    return kStatusUnknownClient;
  }
  if (d->refuse_all) {
    std::u16string name;
    {
      std::lock_guard<std::mutex> lock(d->lock);
      name = d->computer_name;
    }
    d.reset();
    app.DisconnectClient(client_id);
    Trace(kError, kLevelMessage,
          "RPC_ByteStreamToServer from Client '%s'(ID:%d) failed: RefuseAllFurtherRequests, send "
          "hrRet == 112233",
          rpcpal::Utf8(name.c_str()).c_str(), client_id);
    return kStatusUnknownClient;
  }
  if (header == nullptr) {
    d.reset();
    return static_cast<error_status_t>(app.Report(client_id, PAL_SERVER_DATA,
                                                  message ? message->Data : nullptr,
                                                  message ? message->Length : 0));
  }
  if (rpcpal::IsProbe(*header)) {
    d->old_form = false;
    auto* stream = static_cast<RpcByteStream*>(MIDL_user_allocate(sizeof(RpcByteStream)));
    if (stream == nullptr) return kStatusOutOfMemory;
    stream->Length = 4;
    stream->Data = static_cast<BYTE*>(MIDL_user_allocate(4));
    if (stream->Data == nullptr) {
      MIDL_user_free(stream);
      return kStatusOutOfMemory;
    }
    const DWORD port = TheProvider().port.load();
    std::memcpy(stream->Data, &port, 4);
    *answer = stream;
    return kStatusCurrentForm;
  }
  d.reset();
  if (message == nullptr) {
    Trace(kError, kLevelMessage,
          "RPC_ByteStreamToServer from Client (ID:%d) failed: Invalid input arg pInData==NULL",
          client_id);
    return kStatusInvalidParameter;
  }
  std::vector<BYTE> telegram;
  const error_status_t rebuilt = rpcpal::FromOldForm(*header, message, &telegram);
  if (rebuilt == kStatusInvalidParameter) {
    Trace(kError, kLevelMessage,
          "RPC_ByteStreamToServer from Client (ID:%d) failed: Invalid input arg "
          "pInData->dwDataSize: %d (must be >=8)",
          client_id, message->Length);
    return rebuilt;
  }
  if (rebuilt != 0) {
    Trace(
        kError, kLevelMessage,
        "RPC_ByteStreamToServer from Client (ID:%d) failed: Out of memory - requested mem size: %d",
        client_id, message->Length + 24);
    return rebuilt;
  }
  return static_cast<error_status_t>(
      app.Report(client_id, PAL_SERVER_DATA, telegram.data(), static_cast<DWORD>(telegram.size())));
}

error_status_t RPC_Shutdown() {
  UINT local = 0;
  if (I_RpcBindingIsClientLocal(nullptr, &local) != RPC_S_OK || local == 0) {
    Trace(kWarning, kLevelConnection, "RPC_Shutdown refused: the caller is not on this computer");
    return kStatusAccessDenied;
  }
  const RPC_STATUS result = TheProvider().app->Remove(false);
  Trace(kInfo, kLevelConnection, "Shutdown:RemoveRpcService returned %d", result);
  return static_cast<error_status_t>(result);
}

error_status_t RPC_Noop() { return 0; }

error_status_t RPC_CheckClient(RpcHandleRecord*, USHORT client_id) {
  DescriptorRef d = TheProvider().app->table.Find(client_id);
  return d && d->listen_thread.load() != 0 ? 0 : kStatusInvalidHandle;
}

void PCONTEXT_HANDLE_TYPE_rundown(PCONTEXT_HANDLE_TYPE context) {
  const auto id = static_cast<USHORT>(reinterpret_cast<uintptr_t>(context));
  if (TheProvider().app != nullptr) TheProvider().app->RundownClient(id);
}

}  // namespace server
}  // namespace palrpc
