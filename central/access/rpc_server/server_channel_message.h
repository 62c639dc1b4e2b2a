// The records that travel through the server data channels' queues, and the
// handler procedures of a server application.
//
// SendRequest: one message to one client (an application's message or the
// answer to a client's synchronous call); made by the senders and owned by
// the send thread once it is queued. ReceivedRequest: one message from a
// client, made by the channel's receiver callback and owned by the receive
// thread. ChannelMessage: the queue element carrying either. Every block
// here is malloc'ed and freed with FreeSendRequest / FreeReceivedRequest /
// FreeChannelMessage. Nothing here locks.
#pragma once

#include <cstdint>

#include "central/access/channel/handler_record.h"
#include "central/access/channel/rpc_telegram.h"
#include "platform/base/types.h"

class CSyncEvent;

// Message kinds (low 16 bits of the kind word).
inline constexpr uint32_t kKindClientSync = 4;     // a client's synchronous call, and its answer
inline constexpr uint32_t kKindServerRequest = 5;  // a server request awaiting the client's answer
// The address of the central server's own answer to a server request it
// could not deliver; its data is the failure (4 bytes).
inline constexpr uint32_t kAddressUndeliverable = 0xFFFFFFFFu;
inline constexpr uint32_t kKindServerMessage = 7;  // a server message awaiting none
inline constexpr uint32_t WM_DATA = 37;

// Handler of a service of the RPC server library: ServiceProc
// (common/base/rpc_records.h).
// Handler of a service of the server access layer: S_OK means success.
using CalServiceProc = HRESULT (*)(uint16_t client_stub_id, void* reserved, HandlerRecord* record);
// The memory functions of an application.
using ServerAllocFunction = void* (*)(uint32_t size);
using ServerFreeFunction = void (*)(void* block);

struct SendRequest {
  uint32_t Address;  // client stub id low, server stub id high
  uint32_t Kind;
  uint32_t Compress;    // 1: telegram mode 2
  uint32_t HeaderFlag;  // 1: Header goes in front of the body
  CallerHeader Header;
  uint32_t Length;
  uint8_t* Data;  // Length + 2 bytes, or null
  uint32_t SendId;
};

struct ReceivedRequest {
  uint16_t AddressHigh;
  uint16_t AddressLow;  // the client stub id
  uint32_t SendIdAndMode;
  uint32_t Kind;
  uint32_t HeaderFlag;
  uint8_t* Data;  // copy of the telegram
  uint32_t Length;
};

struct ChannelMessage {
  uint32_t Code;  // WM_DATA
  uint32_t Handle;
  ReceivedRequest* Received;
  SendRequest* Send;
  CSyncEvent* Sync;  // one reference, or null
};

// A new request (zeroed) with a copy of `length` bytes of `data` in a block
// of length + 2 bytes; null when memory is short.
SendRequest* NewSendRequest(const void* data, uint32_t length);
void FreeSendRequest(SendRequest* request);
void FreeReceivedRequest(ReceivedRequest* request);
// Frees both requests of the message and the message; releases its record.
void FreeChannelMessage(ChannelMessage* message);
