// The function interface of the RPC client library (Brandock) and the RPC
// server library (Carrowin) as the RPC wrappers bind it by name.
//
// The records that cross it (caller header, result block, handler record,
// service description) and the handler procedure types are the libraries'
// own (common/base/rpc_records.h), and every pointer type below is the type
// of the export it is bound to, so a call through it is a call of the
// function as it is defined (the libraries check this at compile time).
//
// The wrapper's use of the caller header: Application0 is kReplyWanted when
// the sender waits for a reply, else 0; Application1 the caller's command,
// whose kAnsiText / kWideText bits mark text; Application2 0; Application3
// the version, 1; Result 0 when sent, where the server's handler may store
// an HRESULT.
//
// All strings are UTF-16. The libraries call the registered handler
// procedures on their own threads; what a procedure receives is valid only
// during the call. Reply buffers travel between wrapper and library through
// the allocate and free functions the wrapper registers (the wrapper's
// MemAlloc and MemFree).
#pragma once

#include <cstdint>

#include "common/base/rpc_records.h"
#include "platform/base/types.h"

namespace zyl::rpc {

inline constexpr uint32_t kReplyWanted = 0xF0F0F0F0u;
inline constexpr uint32_t kAnsiText = 0x1000000u;
inline constexpr uint32_t kWideText = 0x2000000u;

// The memory functions a wrapper registers.
using AllocFunc = void* (*)(uint32_t size);
using FreeFunc = void (*)(void* block);

// RPCCLIENT_ functions.
using ConnectFunc = uint32_t (*)(const WCHAR* connect_name);
using SetUserBindingFunc = BOOL (*)(const WCHAR* protocol, const WCHAR* network_address,
                                    const WCHAR* reserved1, const WCHAR* reserved2,
                                    const WCHAR* endpoint);
using ConnectWithoutReconnectFunc = uint32_t (*)(const WCHAR* client_name);
using DisconnectFunc = BOOL (*)(uint32_t connection);
using DisconnectExFunc = BOOL (*)(uint32_t connection, uint32_t reserved);
using SetHandlerProcFunc = BOOL (*)(uint32_t connection, uint16_t event_type, HandlerProc proc,
                                    void* user);
using SetHandlerEventFunc = BOOL (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     uint32_t);
using LockEventDataFunc = void (*)(uint32_t, uint32_t);
using SetTraceModeFunc = void (*)(uint32_t);
using SetCustomMemoryMgmtFuncsFunc = void (*)(AllocFunc alloc, FreeFunc free);
using ByteStreamToServerFunc = BOOL (*)(uint32_t connection, uint32_t channel, CallerHeader* header,
                                        const uint8_t* data, uint32_t length, uint8_t** reply,
                                        uint32_t* reply_length);
// RPCSERVER_ functions.
using InstallRpcServiceExFunc = uint32_t (*)(const RpcServiceDescription* description,
                                             uint16_t* service);
using RemoveRpcServiceExFunc = uint32_t (*)(uint16_t service);
using SetNewProcHandlerExFunc = BOOL (*)(uint16_t service, uint16_t event_type, ServiceProc proc,
                                         void* user);
using SetCustomMemoryMgmtFuncsExFunc = void (*)(uint16_t service, AllocFunc alloc,
                                                FreeFunc free);
// The ping library's PingByNameEx.
using PingByNameExFunc = HRESULT (*)(const WCHAR* computer, DWORD value15, DWORD value20,
                                     DWORD timeout_ms);

// Event types of the client library.
inline constexpr uint16_t kClientConnected = CS_CONNECT;
inline constexpr uint16_t kClientDisconnected = CS_DISCONNECT;
inline constexpr uint16_t kClientServerRunDown = CS_C_SERVER_RUNDOWN;
inline constexpr uint16_t kClientData = CS_C_DATA;
// Event types of the server library.
inline constexpr uint16_t kServerClientConnected = CS_CONNECT;
inline constexpr uint16_t kServerClientDisconnected = CS_DISCONNECT;
inline constexpr uint16_t kServerClientRunDown = CS_S_CLIENT_RUNDOWN;
inline constexpr uint16_t kServerData = CS_S_DATA;

}  // namespace zyl::rpc
