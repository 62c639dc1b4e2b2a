// The function interface of the RPC client library (Brandock) and the RPC
// server library (Carrowin) as the RPC wrappers bind it by name, with the
// message header, event record and descriptors that cross it.
//
// All strings are UTF-16. The libraries call the registered handler
// procedures on their own threads; what a procedure receives is valid only
// during the call. Reply buffers travel between wrapper and library through
// the allocate and free functions the wrapper registers (the wrapper's
// MemAlloc and MemFree).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

namespace zyl::rpc {

// The 20-byte header that leads every message a client sends.
struct MessageHeader {
  uint32_t reply_marker;  // kReplyWanted when the sender waits for a reply, else 0
  uint32_t command;       // caller's command; kAnsiText / kWideText bits mark text
  uint32_t reserved;      // 0
  uint8_t version;        // 1
  uint8_t padding[3];
  int32_t status;  // 0 when sent; the server's handler may store an HRESULT
};
static_assert(sizeof(MessageHeader) == 20);

inline constexpr uint32_t kReplyWanted = 0xF0F0F0F0u;
inline constexpr uint32_t kAnsiText = 0x1000000u;
inline constexpr uint32_t kWideText = 0x2000000u;

// Data and reply descriptor.
struct DataDescriptor {
  uint32_t length;
  uint32_t padding;
  void* bytes;
};
static_assert(sizeof(DataDescriptor) == 16);

#pragma pack(push, 1)
// What a handler procedure receives.
struct EventRecord {
  uint16_t type;
  MessageHeader** header;
  DataDescriptor** reply_slot;  // server data events: where a reply descriptor goes
  DataDescriptor* data;
  void* user;  // the value registered with the procedure
};
#pragma pack(pop)
static_assert(offsetof(EventRecord, header) == 2);
static_assert(offsetof(EventRecord, reply_slot) == 10);
static_assert(offsetof(EventRecord, data) == 18);
static_assert(offsetof(EventRecord, user) == 26);

// Event types of the client library.
inline constexpr uint16_t kClientConnected = 1;
inline constexpr uint16_t kClientDisconnected = 2;
inline constexpr uint16_t kClientServerRunDown = 4;
inline constexpr uint16_t kClientData = 6;
// Event types of the server library.
inline constexpr uint16_t kServerClientConnected = 1;
inline constexpr uint16_t kServerClientDisconnected = 2;
inline constexpr uint16_t kServerClientRunDown = 3;
inline constexpr uint16_t kServerData = 5;

// Descriptor of RPCSERVER_InstallRpcServiceEx.
struct ServiceDescriptor {
  const WCHAR* const* protocols;
  uint32_t protocol_count;
  void* reserved1;
  void* reserved2;
  const WCHAR* endpoint;
  uint32_t value5;   // 5
  uint32_t value20;  // 20
  uint32_t value0;   // 0
};

using AllocFunc = void* (*)(uint32_t size);
using FreeFunc = void (*)(void* block);
using ClientHandlerProc = int (*)(uint32_t connection, EventRecord* record);
using ServerHandlerProc = int (*)(uint16_t client_id, EventRecord* record);

// RPCCLIENT_ functions.
using SetUserBindingFunc = int (*)(const WCHAR* protocol, const WCHAR* network_address,
                                   const WCHAR* reserved1, const WCHAR* reserved2,
                                   const WCHAR* endpoint);
using ConnectWithoutReconnectFunc = uint32_t (*)(const WCHAR* client_name);
using DisconnectFunc = int (*)(uint32_t connection);
using SetHandlerProcFunc = int (*)(uint32_t connection, uint16_t event_type, ClientHandlerProc proc,
                                   void* user);
using SetCustomMemoryMgmtFuncsFunc = int (*)(AllocFunc alloc, FreeFunc free);
using ByteStreamToServerFunc = int (*)(uint32_t connection, uint32_t channel, MessageHeader* header,
                                       const void* data, uint32_t length, void** reply,
                                       uint32_t* reply_length);
// RPCSERVER_ functions.
using InstallRpcServiceExFunc = uint32_t (*)(const ServiceDescriptor* descriptor,
                                             uint16_t* service);
using RemoveRpcServiceExFunc = uint32_t (*)(uint16_t service);
using SetNewProcHandlerExFunc = uint32_t (*)(uint16_t service, uint16_t event_type,
                                             ServerHandlerProc proc, void* user);
using SetCustomMemoryMgmtFuncsExFunc = uint32_t (*)(uint16_t service, AllocFunc alloc,
                                                    FreeFunc free);
// The ping library's PingByNameEx, with the export's own parameter types.
using PingByNameExFunc = HRESULT (*)(const WCHAR* computer, DWORD value15, DWORD value20,
                                     DWORD timeout_ms);

}  // namespace zyl::rpc
