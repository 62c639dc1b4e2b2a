/*
 * Creates and frees the messages that pass through the connection's queues, together with their
 * data blocks. A send request either owns a copy of its bytes or borrows the caller's, and the
 * Lent flag decides whether freeing it frees the bytes too. A lent request must go through
 * OwnClientSendData before it outlives the caller's buffer.
 */
#include "central/access/rpc_client/rpc_client_requests.h"

#include <cstring>
#include <new>

// The general heap is the one of the telegram's blocks.
uint8_t* RpcHeapAlloc(uint32_t bytes) { return new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes]; }

void RpcHeapFree(void* block) { CRPCTelegram::FreeBuffer(static_cast<uint8_t*>(block)); }

ClientSendRequest* NewClientSendRequest(uint32_t handle, uint32_t kind, uint32_t compress,
                                        const void* data, uint32_t length, uint32_t send_id) {
  auto* request = new (std::nothrow) ClientSendRequest{};
  if (!request) return nullptr;
  request->Handle = handle;
  request->Kind = kind;
  request->Compress = compress;
  request->SendId = send_id;
  if (data && length > 0) {
    request->Data = RpcHeapAlloc(length);
    // All or nothing: a request is never returned without the data it was asked to carry.
    if (!request->Data) {
      delete request;
      return nullptr;
    }
    std::memcpy(request->Data, data, length);
    request->Length = length;
  }
  return request;
}

ClientSendRequest* NewLentClientSendRequest(uint32_t handle, uint32_t kind, uint32_t compress,
                                            const void* data, uint32_t length, uint32_t send_id) {
  ClientSendRequest* request = NewClientSendRequest(handle, kind, compress, nullptr, 0, send_id);
  if (request && data && length > 0) {
    // The const is cast away only to fit the field; lent bytes are never freed here.
    request->Data = static_cast<uint8_t*>(const_cast<void*>(data));
    request->Length = length;
    request->Lent = true;
  }
  return request;
}

bool OwnClientSendData(ClientSendRequest* request) {
  if (!request || !request->Lent) return true;
  // Cleared before the copy is made: if memory runs out, Data is null and the request can still be
  // freed normally.
  request->Lent = false;
  const uint8_t* lent = request->Data;
  request->Data = RpcHeapAlloc(request->Length);
  if (!request->Data) {
    request->Length = 0;
    return false;
  }
  std::memcpy(request->Data, lent, request->Length);
  return true;
}

void FreeClientSendRequest(ClientSendRequest* request) {
  if (!request) return;
  if (!request->Lent) RpcHeapFree(request->Data);
  delete request;
}

void FreeClientReceivedRequest(ClientReceivedRequest* request) {
  if (!request) return;
  RpcHeapFree(request->Data);
  delete request;
}
