/* The RPC client library (libBrandock.so, pkg-config package
 * zyl-rpc-client): the RPCCLIENT_ functions with which an application
 * connects to an RPC service (zyl/rpc_server.h) on this or another computer
 * and sends it byte streams. For C and C++; C linkage, also bound by name.
 *
 * Families: the plain functions work on instance 0; the Instance functions
 * take an instance id (RPCCLIENT_OpenInstance) first; the CAL functions
 * take an instance of RPCCLIENT_CALOpenInstance and a protocol id.
 * Results: handles are 1 to 65519 (0 = failure); BOOL results are 1 or 0;
 * an instance id that is not open, or an instance without a binding yet,
 * answers 0 (or does nothing). Strings are zero-terminated UTF-16; the
 * "ignored" arguments are not read.
 *
 * Memory: a reply of a synchronous call (*reply_data, *reply_length) comes
 * from the memory functions set with RPCCLIENT_SetCustomMemoryMgmtFuncs
 * (the C heap without them) and belongs to the caller. The caller's data
 * and header are not kept after a call returns.
 *
 * Threads: any thread may call any function; handler procedures run on the
 * library's threads; a handler returns 1 for success. */
#ifndef ZYL_SDK_RPC_CLIENT_H
#define ZYL_SDK_RPC_CLIENT_H

#include <zyl/rpc_types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZYL_RPC_CLIENT_TYPES_DEFINED

/* Handler of one kind of event of a connection. */
typedef int (*HandlerProc)(uint32_t connect_handle, HandlerRecord* record);
typedef void* (*RpcAllocFunc)(uint32_t size);
typedef void (*RpcFreeFunc)(void* block);

/* The binding of a connection (RPCCLIENT_GetUserBinding), 978 bytes. */
typedef struct UserBinding {
  WCHAR ProtocolSequence[61];
  WCHAR NetworkAddress[129];
  WCHAR Endpoint[129];
  WCHAR Options[129];
  WCHAR Uuid[41];
} UserBinding;

#endif /* ZYL_RPC_CLIENT_TYPES_DEFINED */

/* Instance 0: set the server's binding (network address, endpoint, service
 * UUID), connect (with automatic reconnect, or without), register handlers
 * by kind, send byte streams (the reply is the caller's, see above). */
BOOL RPCCLIENT_SetUserBinding(const WCHAR* ignored1, const WCHAR* network_address,
                              const WCHAR* ignored2, const WCHAR* endpoint, const WCHAR* uuid);
uint32_t RPCCLIENT_Connect(const WCHAR* connect_name);
uint32_t RPCCLIENT_ConnectEx(const WCHAR* ignored1, const WCHAR* network_address,
                             const WCHAR* endpoint, const WCHAR* ignored2, const WCHAR* uuid,
                             const WCHAR* connect_name);
uint32_t RPCCLIENT_ConnectWithoutReconnect(const WCHAR* connect_name);
uint32_t RPCCLIENT_ConnectWithoutReconnectEx(const WCHAR* ignored1, const WCHAR* network_address,
                                             const WCHAR* endpoint, const WCHAR* ignored2,
                                             const WCHAR* uuid, const WCHAR* connect_name);
BOOL RPCCLIENT_Disconnect(uint32_t handle);
BOOL RPCCLIENT_DisconnectEx(uint32_t handle, uint32_t ignored);
BOOL RPCCLIENT_SetHandlerProc(uint32_t handle, uint16_t kind, HandlerProc procedure,
                              void* context);
BOOL RPCCLIENT_SetHandlerEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t);
void RPCCLIENT_LockEventData(uint32_t, uint32_t);
void RPCCLIENT_UnlockEventData(uint32_t, uint32_t);
BOOL RPCCLIENT_ByteStreamToServer(uint32_t handle, uint32_t ignored, CallerHeader* header,
                                  const uint8_t* data, uint32_t length, uint8_t** reply_data,
                                  uint32_t* reply_length);
BOOL RPCCLIENT_ByteStreamToServerEx(uint32_t handle, uint32_t ignored, uint32_t compress,
                                    CallerHeader* header, const uint8_t* data, uint32_t length,
                                    uint8_t** reply_data, uint32_t* reply_length);
void RPCCLIENT_SetTraceMode(uint32_t);
void RPCCLIENT_SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate, RpcFreeFunc release);
/* Copies the connection's binding into the caller's record. */
BOOL RPCCLIENT_GetUserBinding(uint32_t handle, UserBinding* out);

/* Instances: RPCCLIENT_OpenInstance gives an id (S_OK), CloseInstance ends
 * it with its connections; the Instance functions are the plain ones on
 * that instance. */
HRESULT RPCCLIENT_OpenInstance(uint16_t* instance_out);
uint32_t RPCCLIENT_CloseInstance(uint16_t instance);
uint32_t RPCCLIENT_InstanceConnect(uint16_t instance, const WCHAR* connect_name);
BOOL RPCCLIENT_InstanceDisconnect(uint16_t instance, uint32_t handle);
BOOL RPCCLIENT_InstanceSetUserBinding(uint16_t instance, const WCHAR* ignored1,
                                      const WCHAR* network_address, const WCHAR* ignored2,
                                      const WCHAR* endpoint, const WCHAR* uuid);
BOOL RPCCLIENT_InstanceSetHandlerProc(uint16_t instance, uint32_t handle, uint16_t kind,
                                      HandlerProc procedure, void* context);
BOOL RPCCLIENT_InstanceByteStreamToServer(uint16_t instance, uint32_t handle, uint32_t ignored,
                                          CallerHeader* header, const uint8_t* data,
                                          uint32_t length, uint8_t** reply_data,
                                          uint32_t* reply_length);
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
BOOL RPCCLIENT_InstanceByteStreamToServerEx(uint16_t instance, uint32_t handle, uint32_t ignored,
                                            uint32_t compress, CallerHeader* header,
                                            const uint8_t* data, uint32_t length,
                                            uint8_t** reply_data, uint32_t* reply_length);

/* The CAL family: connections through the central communication to a
 * protocol id; HRESULT results (S_OK, E_INVALIDARG, the connect's failure)
 * where declared so. */
HRESULT RPCCLIENT_CALOpenInstance(uint16_t* instance_out);
uint32_t RPCCLIENT_CALCloseInstance(uint16_t instance);
HRESULT RPCCLIENT_CALConnect(uint16_t instance, uint16_t protocol_id, const WCHAR* network_address,
                             const WCHAR* endpoint, const WCHAR* uuid, const WCHAR* connect_name,
                             uint32_t* handle_out);
HRESULT RPCCLIENT_CALConnectWithoutReconnect(uint16_t instance, uint16_t protocol_id,
                                             const WCHAR* network_address, const WCHAR* endpoint,
                                             const WCHAR* uuid, const WCHAR* connect_name,
                                             uint32_t* handle_out);
BOOL RPCCLIENT_CALDisconnect(uint16_t instance, uint32_t handle);
BOOL RPCCLIENT_CALSendToServerSynchron(uint16_t instance, uint32_t handle, uint32_t compress,
                                       CallerHeader* header, const uint8_t* data, uint32_t length,
                                       uint8_t** reply_data, uint32_t* reply_length);
BOOL RPCCLIENT_CALSendToServerASynchron(uint16_t instance, uint32_t handle, uint32_t compress,
                                        CallerHeader* header, const uint8_t* data,
                                        uint32_t length);
BOOL RPCCLIENT_CALGetUserBinding(uint16_t instance, uint32_t handle, UserBinding* out);
BOOL RPCCLIENT_CALSetHandlerProc(uint16_t instance, uint32_t handle, uint16_t kind,
                                 HandlerProc procedure, void* context);
void RPCCLIENT_CALSetCustomMemoryMgmtFuncs(uint16_t instance, RpcAllocFunc allocate,
                                           RpcFreeFunc release);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_RPC_CLIENT_H */
