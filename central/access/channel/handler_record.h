// HandlerRecord and ResultBlock: the records through which the client and
// server sides of the RPC core hand an event or a message to an
// application's handler and take its answer back.
//
// Applications built apart from this library read the record by offset, so
// its layout is fixed: packed, no gaps, 34 bytes (kind at 0, then four
// pointer-sized fields at 2, 10, 18 and 26). A ResultBlock is a length and,
// at the pointer's natural alignment, the address of the bytes (16 bytes).
//
// Ownership: the side that builds a record owns every block its holders
// point to and says who frees them after the handler returns; the handler
// may change the caller header in place, and stores the address of its
// answer (a ResultBlock it allocated with the layer's allocate function) in
// the result holder of a message that awaits one. Records live on the stack
// of the thread that calls the handler; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "central/access/channel/rpc_telegram.h"
#include "commlib/rpc_library_api.h"
#include "platform/base/types.h"

struct ResultBlock {
  uint32_t Length;
  BYTE* Data;
};
static_assert(sizeof(ResultBlock) == 16, "a result block is 16 bytes");
static_assert(offsetof(ResultBlock, Length) == 0);
static_assert(offsetof(ResultBlock, Data) == 8);

#pragma pack(push, 1)
struct HandlerRecord {
  uint16_t Kind;  // one of the CS_ kinds below
  // Cell holding the address of the message's 20-byte caller header, or
  // null when the message has none.
  CallerHeader** HeaderHolder;
  // Cell, null when the handler is called, that takes the address of the
  // answer of a message that awaits one; the holder itself is null for a
  // message that awaits none.
  ResultBlock** ResultHolder;
  // The message's body, or null when it is empty.
  ResultBlock* DataHolder;
  // The context given when the handler was registered.
  ULONG_PTR Context;
};
#pragma pack(pop)
static_assert(sizeof(HandlerRecord) == 34, "the handler record is 34 bytes");
static_assert(offsetof(HandlerRecord, Kind) == 0);
static_assert(offsetof(HandlerRecord, HeaderHolder) == 2);
static_assert(offsetof(HandlerRecord, ResultHolder) == 10);
static_assert(offsetof(HandlerRecord, DataHolder) == 18);
static_assert(offsetof(HandlerRecord, Context) == 26);

// The RPC wrappers of the common communication library read the same
// record, header and block through their own declarations (the names of the
// library interface they bind); these checks keep the two from drifting.
static_assert(sizeof(HandlerRecord) == sizeof(zyl::rpc::EventRecord));
static_assert(offsetof(HandlerRecord, HeaderHolder) == offsetof(zyl::rpc::EventRecord, header));
static_assert(offsetof(HandlerRecord, ResultHolder) == offsetof(zyl::rpc::EventRecord, reply_slot));
static_assert(offsetof(HandlerRecord, DataHolder) == offsetof(zyl::rpc::EventRecord, data));
static_assert(offsetof(HandlerRecord, Context) == offsetof(zyl::rpc::EventRecord, user));
static_assert(sizeof(CallerHeader) == sizeof(zyl::rpc::MessageHeader));
static_assert(offsetof(CallerHeader, Application3) == offsetof(zyl::rpc::MessageHeader, version));
static_assert(offsetof(CallerHeader, Result) == offsetof(zyl::rpc::MessageHeader, status));
static_assert(sizeof(ResultBlock) == sizeof(zyl::rpc::DataDescriptor));
static_assert(offsetof(ResultBlock, Data) == offsetof(zyl::rpc::DataDescriptor, bytes));

// Kinds of a handler record. 1 and 2 reach both sides, 3 and 5 only the
// server, 4 and 6 only the client; kinds 1 to 4 carry no holders.
inline constexpr uint16_t CS_CONNECT = 1;
inline constexpr uint16_t CS_DISCONNECT = 2;
inline constexpr uint16_t CS_S_CLIENT_RUNDOWN = 3;
inline constexpr uint16_t CS_C_SERVER_RUNDOWN = 4;
inline constexpr uint16_t CS_S_DATA = 5;
inline constexpr uint16_t CS_C_DATA = 6;
