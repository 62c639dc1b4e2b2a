// The exported RPCCLIENT_ functions of the RPC client library, bound by
// name. The plain family works on instance 0, the Instance and CAL families
// take the instance id first. Handles are 1 to 65519 (0 = failure); BOOL
// results are 1 or 0. An instance id that is not open, or an instance
// without a binding yet, answers 0 (or does nothing). Strings are
// zero-terminated UTF-16. Any thread may call any function; handler
// procedures run on the library's threads.
#pragma once

#include <cstdint>

#include "central/access/channel/handler_record.h"
#include "central/access/rpc_client/rpc_client_connection.h"
#include "central/access/brandock/rpc_client_instance.h"
#include "platform/base/types.h"

extern "C" {

// Needs a binding set by RPCCLIENT_SetUserBinding first. The returned handle is passed to the
// disconnect, handler and stream functions.
uint32_t RPCCLIENT_Connect(const WCHAR* connect_name);
BOOL RPCCLIENT_Disconnect(uint32_t handle);
// The protocol is not a parameter; the machine's registry default is read at the call.
BOOL RPCCLIENT_SetUserBinding(const WCHAR* ignored1, const WCHAR* network_address,
                              const WCHAR* ignored2, const WCHAR* endpoint, const WCHAR* uuid);
// The context comes back to the procedure as given; the library does not take ownership of it.
BOOL RPCCLIENT_SetHandlerProc(uint32_t handle, uint16_t kind, HandlerProc procedure,
                              void* context);
// Always FALSE, whatever the arguments.
BOOL RPCCLIENT_SetHandlerEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t);
// Neither this function nor RPCCLIENT_UnlockEventData does anything, so they give no protection to
// event data.
void RPCCLIENT_LockEventData(uint32_t, uint32_t);
void RPCCLIENT_UnlockEventData(uint32_t, uint32_t);
// Waits for the answer only if both reply_data and reply_length are non-null. With one of them
// null the stream is sent without waiting and nothing is stored through the other.
BOOL RPCCLIENT_ByteStreamToServer(uint32_t handle, uint32_t ignored, CallerHeader* header,
                                  const uint8_t* data, uint32_t length, uint8_t** reply_data,
                                  uint32_t* reply_length);
void RPCCLIENT_SetTraceMode(uint32_t);
// Takes effect only after instance 0 has its client, so call it after the first
// RPCCLIENT_SetUserBinding or RPCCLIENT_ConnectEx.
void RPCCLIENT_SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate, RpcFreeFunc release);
BOOL RPCCLIENT_GetUserBinding(uint32_t handle, UserBinding* out);
// Needs no earlier RPCCLIENT_SetUserBinding. Mind the order: endpoint stands before the second
// ignored string here, but after it in RPCCLIENT_SetUserBinding.
uint32_t RPCCLIENT_ConnectEx(const WCHAR* ignored1, const WCHAR* network_address,
                             const WCHAR* endpoint, const WCHAR* ignored2, const WCHAR* uuid,
                             const WCHAR* connect_name);
// Same effect as RPCCLIENT_Disconnect.
BOOL RPCCLIENT_DisconnectEx(uint32_t handle, uint32_t ignored);
uint32_t RPCCLIENT_ConnectWithoutReconnect(const WCHAR* connect_name);
uint32_t RPCCLIENT_ConnectWithoutReconnectEx(const WCHAR* ignored1, const WCHAR* network_address,
                                             const WCHAR* endpoint, const WCHAR* ignored2,
                                             const WCHAR* uuid, const WCHAR* connect_name);
// E_FAIL for a null pointer or when no id is free. Pair each S_OK with one
// RPCCLIENT_CloseInstance, which gives back the table's reference.
HRESULT RPCCLIENT_OpenInstance(uint16_t* instance_out);
// Always 0, also for an id that is not open. The id may be handed out again later, so do not use
// it after the close.
uint32_t RPCCLIENT_CloseInstance(uint16_t instance);
// The name is resolved against the binding of this instance, not that of instance 0.
uint32_t RPCCLIENT_InstanceConnect(uint16_t instance, const WCHAR* connect_name);
BOOL RPCCLIENT_InstanceDisconnect(uint16_t instance, uint32_t handle);
BOOL RPCCLIENT_InstanceSetUserBinding(uint16_t instance, const WCHAR* ignored1,
                                      const WCHAR* network_address, const WCHAR* ignored2,
                                      const WCHAR* endpoint, const WCHAR* uuid);
BOOL RPCCLIENT_InstanceSetHandlerProc(uint16_t instance, uint32_t handle, uint16_t kind,
                                      HandlerProc procedure, void* context);
// Blocks or returns at once by the same rule as RPCCLIENT_ByteStreamToServer.
BOOL RPCCLIENT_InstanceByteStreamToServer(uint16_t instance, uint32_t handle, uint32_t ignored,
                                          CallerHeader* header, const uint8_t* data,
                                          uint32_t length, uint8_t** reply_data,
                                          uint32_t* reply_length);
// To be called for each instance after its first binding or ConnectEx; earlier calls are not kept.
void RPCCLIENT_InstanceSetCustomMemoryMgmtFuncs(uint16_t instance, RpcAllocFunc allocate,
                                                RpcFreeFunc release);
BOOL RPCCLIENT_InstanceGetUserBinding(uint16_t instance, uint32_t handle, UserBinding* out);
uint32_t RPCCLIENT_InstanceConnectEx(uint16_t instance, const WCHAR* ignored1,
                                     const WCHAR* network_address, const WCHAR* endpoint,
                                     const WCHAR* ignored2, const WCHAR* uuid,
                                     const WCHAR* connect_name);
BOOL RPCCLIENT_InstanceDisconnectEx(uint16_t instance, uint32_t handle, uint32_t ignored);
uint32_t RPCCLIENT_InstanceConnectWithoutReconnect(uint16_t instance, const WCHAR* connect_name);
uint32_t RPCCLIENT_InstanceConnectWithoutReconnectEx(uint16_t instance, const WCHAR* ignored1,
                                                     const WCHAR* network_address,
                                                     const WCHAR* endpoint, const WCHAR* ignored2,
                                                     const WCHAR* uuid,
                                                     const WCHAR* connect_name);
// Like RPCCLIENT_ByteStreamToServer, but the caller chooses the compress value.
BOOL RPCCLIENT_ByteStreamToServerEx(uint32_t handle, uint32_t ignored, uint32_t compress,
                                    CallerHeader* header, const uint8_t* data, uint32_t length,
                                    uint8_t** reply_data, uint32_t* reply_length);
BOOL RPCCLIENT_InstanceByteStreamToServerEx(uint16_t instance, uint32_t handle, uint32_t ignored,
                                            uint32_t compress, CallerHeader* header,
                                            const uint8_t* data, uint32_t length,
                                            uint8_t** reply_data, uint32_t* reply_length);
HRESULT RPCCLIENT_CALOpenInstance(uint16_t* instance_out);
uint32_t RPCCLIENT_CALCloseInstance(uint16_t instance);
// S_OK exactly when *handle_out is not 0. A null handle_out gives E_FAIL without any attempt to
// connect; a failed connect stores 0.
HRESULT RPCCLIENT_CALConnect(uint16_t instance, uint16_t protocol_id, const WCHAR* network_address,
                             const WCHAR* endpoint, const WCHAR* uuid, const WCHAR* connect_name,
                             uint32_t* handle_out);
// Reports its result in the same way as RPCCLIENT_CALConnect.
HRESULT RPCCLIENT_CALConnectWithoutReconnect(uint16_t instance, uint16_t protocol_id,
                                             const WCHAR* network_address, const WCHAR* endpoint,
                                             const WCHAR* uuid, const WCHAR* connect_name,
                                             uint32_t* handle_out);
BOOL RPCCLIENT_CALDisconnect(uint16_t instance, uint32_t handle);
// Always synchronous, even with null reply pointers, so it can block for the whole sync call
// time-out. FALSE covers a failed send, a time-out and an error result alike.
BOOL RPCCLIENT_CALSendToServerSynchron(uint16_t instance, uint32_t handle, uint32_t compress,
                                       CallerHeader* header, const uint8_t* data, uint32_t length,
                                       uint8_t** reply_data, uint32_t* reply_length);
BOOL RPCCLIENT_CALGetUserBinding(uint16_t instance, uint32_t handle, UserBinding* out);
BOOL RPCCLIENT_CALSetHandlerProc(uint16_t instance, uint32_t handle, uint16_t kind,
                                 HandlerProc procedure, void* context);
// Same function as the Instance variant, including the need for an existing client.
void RPCCLIENT_CALSetCustomMemoryMgmtFuncs(uint16_t instance, RpcAllocFunc allocate,
                                           RpcFreeFunc release);
// TRUE says only that the request was accepted for sending. There are no reply parameters, so a
// caller that needs the answer directly uses RPCCLIENT_CALSendToServerSynchron.
BOOL RPCCLIENT_CALSendToServerASynchron(uint16_t instance, uint32_t handle, uint32_t compress,
                                        CallerHeader* header, const uint8_t* data,
                                        uint32_t length);

}  // extern "C"
