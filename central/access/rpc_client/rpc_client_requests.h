// The records that travel through the queues of the RPC client connection
// object: a message to send (ClientSendRequest), a message of the server
// for the receive thread (ClientReceivedRequest) and the queue item that
// carries either (RpcQueueItem).
//
// Ownership: records and their data blocks live on the general heap (made
// and freed with the functions below). A ClientSendRequest belongs to its
// caller until CClientRPC::SendDataToServer accepts it; an item owns what
// it points to, except its record's reference, which the releaser decides
// about. No locks: each record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "central/access/channel/rpc_telegram.h"
#include "platform/base/types.h"

class CClientSyncEvent;

// Message kinds on the local channels.
inline constexpr uint32_t kRpcKindClientSync = 4;  // answered with kind 4, same send id
inline constexpr uint32_t kRpcKindServerSync = 5;  // this side answers with kind 5
inline constexpr uint32_t kRpcKindAsync = 6;       // no answer
inline constexpr uint32_t kRpcKindServerNoAnswer = 7;
inline constexpr uint32_t WM_DATA = 37;

struct ClientSendRequest {
  uint32_t Handle;
  uint32_t Kind;
  uint32_t Compress;    // 1 = the object's send mode, else plain
  uint32_t HeaderFlag;  // 1 = Header travels in front of the data
  CallerHeader Header;
  uint32_t Length;
  uint8_t* Data;  // general heap, null when Length is 0; the caller's when Lent
  uint32_t SendId;
  // Data is the caller's, lent while the request is written at once
  // (OwnClientSendData copies it before the request is queued).
  bool Lent;
};

struct ClientReceivedRequest {
  uint16_t ServerID;
  uint16_t ClientID;  // in local mode the sender's ConnectID
  uint32_t ModeWord;  // low half telegram mode, high half send id
  uint32_t KindWord;
  uint32_t HeaderFlag;
  uint32_t LastWord;
  uint8_t* Data;  // general-heap copy of the telegram
  uint32_t Length;
};

struct RpcQueueItem {
  uint32_t Code;  // WM_DATA
  uint32_t Zero;
  ClientReceivedRequest* Received;
  ClientSendRequest* Send;
  CClientSyncEvent* Record;
};
static_assert(sizeof(RpcQueueItem) == 32);

// A request with a copy of `length` bytes of `data` (no copy for null or
// 0); null when memory runs out.
ClientSendRequest* NewClientSendRequest(uint32_t handle, uint32_t kind, uint32_t compress,
                                        const void* data, uint32_t length, uint32_t send_id);
// The same lending the caller's bytes instead of copying them: for a caller
// that stays in the call until the request is written or has its own copy.
ClientSendRequest* NewLentClientSendRequest(uint32_t handle, uint32_t kind, uint32_t compress,
                                            const void* data, uint32_t length, uint32_t send_id);
// Gives a lent request a copy of its bytes (no-op otherwise); false when
// memory runs out, the request then holds no data.
bool OwnClientSendData(ClientSendRequest* request);
void FreeClientSendRequest(ClientSendRequest* request);
void FreeClientReceivedRequest(ClientReceivedRequest* request);
// A general-heap block of `bytes` (null when memory runs out) and its release.
uint8_t* RpcHeapAlloc(uint32_t bytes);
void RpcHeapFree(void* block);
