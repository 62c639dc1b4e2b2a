// The records that cross the function interface of the RPC client and
// server libraries: the caller header in front of a message, the result
// block, the handler record an application's procedure receives, the
// description of a service to install, and the procedure types.
//
// The libraries define their exports with these types and every caller
// that binds the exports by name (the RPC wrappers of the common
// communication library) declares its function pointers with them, so a
// pointer's type is the export's own type.
//
// Applications built apart from these libraries read the records by offset,
// so their layout is fixed: CallerHeader 20 bytes; ResultBlock a length and,
// at the pointer's natural alignment, the address of the bytes (16 bytes);
// HandlerRecord packed, no gaps, 34 bytes (kind at 0, then four
// pointer-sized fields at 2, 10, 18 and 26); RpcServiceDescription 56 bytes.
//
// Ownership: the side that builds a handler record owns every block its
// holders point to and says who frees them after the handler returns; the
// handler may change the caller header in place, and stores the address of
// its answer (a ResultBlock it allocated with the layer's allocate function)
// in the result holder of a message that awaits one. Records live on the
// stack of the thread that calls the handler; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

// The header an application may put in front of a message. Its first 13
// bytes are the application's own and pass through unchanged; the layer
// writes one itself only for the answer of a synchronous call, with the
// handler's result code in Result and the rest zero.
struct CallerHeader {
  uint32_t Application0;
  uint32_t Application1;
  uint32_t Application2;
  uint8_t Application3;
  uint8_t Padding[3];  // content undefined
  int32_t Result;
};
static_assert(sizeof(CallerHeader) == 20, "the caller header is 20 bytes on the wire");
static_assert(offsetof(CallerHeader, Application3) == 12);
static_assert(offsetof(CallerHeader, Result) == 16);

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

// Kinds of a handler record. 1 and 2 reach both sides, 3 and 5 only the
// server, 4 and 6 only the client; kinds 1 to 4 carry no holders.
inline constexpr uint16_t CS_CONNECT = 1;
inline constexpr uint16_t CS_DISCONNECT = 2;
inline constexpr uint16_t CS_S_CLIENT_RUNDOWN = 3;
inline constexpr uint16_t CS_C_SERVER_RUNDOWN = 4;
inline constexpr uint16_t CS_S_DATA = 5;
inline constexpr uint16_t CS_C_DATA = 6;

// A service's description as an installing caller passes it.
struct RpcServiceDescription {
  const WCHAR* const* ProtocolList;  // not used
  uint32_t ProtocolCount;            // not used
  const WCHAR* Security;
  const WCHAR* Endpoint;
  const WCHAR* ServiceUuid;
  uint32_t MinimumCalls;  // not used
  uint32_t MaximumCalls;  // not used
  uint32_t DontWait;      // not used
};
static_assert(sizeof(void*) != 8 || sizeof(RpcServiceDescription) == 56);
static_assert(sizeof(void*) != 8 || offsetof(RpcServiceDescription, ProtocolCount) == 8);
static_assert(sizeof(void*) != 8 || offsetof(RpcServiceDescription, Security) == 16);
static_assert(sizeof(void*) != 8 || offsetof(RpcServiceDescription, Endpoint) == 24);
static_assert(sizeof(void*) != 8 || offsetof(RpcServiceDescription, ServiceUuid) == 32);
static_assert(sizeof(void*) != 8 || offsetof(RpcServiceDescription, MinimumCalls) == 40);
static_assert(sizeof(void*) != 8 || offsetof(RpcServiceDescription, DontWait) == 48);

// Handler of a connection of the RPC client library: 1 (or for kind 6 any
// non-zero value) means success.
using HandlerProc = int (*)(uint32_t connect_handle, HandlerRecord* record);
// Handler of a service of the RPC server library: 1 means handled.
using ServiceProc = uint32_t (*)(uint16_t client_stub_id, HandlerRecord* record);
