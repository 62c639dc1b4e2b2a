/*
 * Zero-filled allocation lets the free functions run on a half-built record, because a part not
 * yet set is null and is skipped. Freeing a message takes along whatever it still points to, so a
 * caller that keeps a request sets that pointer to null first.
 */
#include "central/access/rpc_server/server_channel_message.h"

#include <cstdlib>
#include <cstring>

#include "central/access/rpc_server/sync_call_record.h"

SendRequest* NewSendRequest(const void* data, uint32_t length) {
  auto* request = static_cast<SendRequest*>(std::calloc(1, sizeof(SendRequest)));
  if (request == nullptr) return nullptr;
  if (data != nullptr && length > 0) {
    request->Data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length) + 2));
    if (request->Data == nullptr) {
      std::free(request);
      return nullptr;
    }
    std::memcpy(request->Data, data, length);
    // Two zero bytes follow the copy and are not counted: 3 bytes take a block of 5, Length stays
    // 3.
    request->Data[length] = 0;
    request->Data[length + 1] = 0;
    request->Length = length;
  }
  return request;
}

void FreeSendRequest(SendRequest* request) {
  if (request == nullptr) return;
  std::free(request->Data);
  std::free(request);
}

void FreeReceivedRequest(ReceivedRequest* request) {
  if (request == nullptr) return;
  std::free(request->Data);
  std::free(request);
}

void FreeChannelMessage(ChannelMessage* message) {
  if (message == nullptr) return;
  FreeReceivedRequest(message->Received);
  FreeSendRequest(message->Send);
  if (message->Sync != nullptr) message->Sync->Release();
  std::free(message);
}
