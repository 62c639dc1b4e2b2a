/* The RPC server library (libCarrowin.so, pkg-config package
 * zyl-rpc-server): the RPCSERVER_ functions with which an application
 * offers RPC services (up to 32) to the clients of zyl/rpc_client.h and
 * sends byte streams to them. For C and C++; C linkage, also bound by name.
 *
 * Families: the plain functions work on the first service
 * (RPCSERVER_InstallRpcService); the Ex functions take the service number
 * that RPCSERVER_InstallRpcServiceEx gave; the CAL functions install
 * services through the central communication with CAL protocol flags.
 * Results: "status" functions (uint32_t) answer 0 for success, 1726
 * without the library's application object, E_FAIL without a server
 * instance, else the instance's HRESULT; BOOL functions 1 or 0; the CAL
 * functions S_OK or E_FAIL.
 *
 * Data: `data` describes the payload (required; length 0 sends the header
 * alone); `answer` points at the caller's variable that receives the
 * client's answer of a synchronous send (a ResultBlock and its bytes from
 * the library's memory functions, RPCSERVER_SetCustomMemoryMgmtFuncs; the
 * caller frees both); compress 1 compresses the body. The NoLock forms
 * are for calls from inside a handler.
 *
 * Threads: any thread may call any function; handler procedures run on the
 * library's threads. */
#ifndef ZYL_SDK_RPC_SERVER_H
#define ZYL_SDK_RPC_SERVER_H

#include <zyl/rpc_types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZYL_RPC_SERVER_TYPES_DEFINED

/* Handler of one kind of event of a service; 1 means success. */
typedef uint32_t (*ServiceProc)(uint16_t client_stub_id, HandlerRecord* record);
typedef void* (*ServerAllocFunction)(uint32_t size);
typedef void (*ServerFreeFunction)(void* block);

/* What RPCSERVER_InstallRpcService reads: the service's UUID text, its
 * endpoint and security text (a service with a security text accepts no
 * clients); the other fields are not used. 56 bytes. */
typedef struct RpcServiceDescription {
  const WCHAR* const* ProtocolList;
  uint32_t ProtocolCount;
  const WCHAR* Security;
  const WCHAR* Endpoint;
  const WCHAR* ServiceUuid;
  uint32_t MinimumCalls;
  uint32_t MaximumCalls;
  uint32_t DontWait;
} RpcServiceDescription;

#pragma pack(push, 1)
/* What the library answers about one client (136 bytes). */
typedef struct ClientInfoRecord {
  uint16_t ClientStubId;
  uint8_t Zero[4];
  WCHAR Text[65]; /* the central server's text for the client */
} ClientInfoRecord;
#pragma pack(pop)

#endif /* ZYL_RPC_SERVER_TYPES_DEFINED */

uint32_t RPCSERVER_InstallRpcService(const RpcServiceDescription* description);
uint32_t RPCSERVER_RemoveRpcService(void);
uint32_t RPCSERVER_InstallRpcServiceEx(const RpcServiceDescription* description,
                                       uint16_t* service_out);
uint32_t RPCSERVER_RemoveRpcServiceEx(uint16_t service);
BOOL RPCSERVER_SetNewProcHandler(uint16_t kind, ServiceProc procedure, void* context);
BOOL RPCSERVER_SetNewProcHandlerEx(uint16_t service, uint16_t kind, ServiceProc procedure,
                                   void* context);
BOOL RPCSERVER_SetNewEventHandler(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
BOOL RPCSERVER_SetTraceWnd(uint32_t window);
void RPCSERVER_UnlockEventData(uint32_t);
void RPCSERVER_LockEventData(uint32_t);
void RPCSERVER_SetCustomMemoryMgmtFuncs(ServerAllocFunction allocate, ServerFreeFunction release);
void RPCSERVER_SetCustomMemoryMgmtFuncsEx(uint16_t service, ServerAllocFunction allocate,
                                          ServerFreeFunction release);
/* Copies what is known of a client into the caller's record or buffer. */
BOOL RPCSERVER_GetClientInfo(uint16_t client, ClientInfoRecord* record);
BOOL RPCSERVER_GetClientInfoEx(uint16_t service, uint16_t client, ClientInfoRecord* record);
BOOL RPCSERVER_GetAdvancedClientInfo(uint16_t client, void* buffer, uint32_t buffer_size,
                                     uint32_t info_code);
BOOL RPCSERVER_GetAdvancedClientInfoEx(uint16_t service, uint16_t client, void* buffer,
                                       uint32_t buffer_size, uint32_t info_code);

/* Byte streams to one client (answer: see above) or to all clients. */
BOOL RPCSERVER_ByteStreamToClient(uint32_t code, uint16_t client, CallerHeader* header,
                                  const ResultBlock* data, ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClients(uint32_t code, CallerHeader* header, const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientNoLock(uint32_t code, uint16_t client, CallerHeader* header,
                                        const ResultBlock* data, ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsNoLock(uint32_t code, CallerHeader* header,
                                            const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientEx(uint16_t service, uint32_t code, uint16_t client,
                                    CallerHeader* header, const ResultBlock* data,
                                    ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsEx(uint16_t service, uint32_t code, CallerHeader* header,
                                        const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientNoLockEx(uint16_t service, uint32_t code, uint16_t client,
                                          CallerHeader* header, const ResultBlock* data,
                                          ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsNoLockEx(uint16_t service, uint32_t code,
                                              CallerHeader* header, const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientCompression(uint32_t code, uint16_t client, uint32_t compress,
                                             CallerHeader* header, const ResultBlock* data,
                                             ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsCompression(uint32_t code, uint32_t compress,
                                                 CallerHeader* header, const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientCompressionNoLock(uint32_t code, uint16_t client,
                                                   uint32_t compress, CallerHeader* header,
                                                   const ResultBlock* data, ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsCompressionNoLock(uint32_t code, uint32_t compress,
                                                       CallerHeader* header,
                                                       const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientCompressionEx(uint16_t service, uint32_t code, uint16_t client,
                                               uint32_t compress, CallerHeader* header,
                                               const ResultBlock* data, ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsCompressionEx(uint16_t service, uint32_t code,
                                                   uint32_t compress, CallerHeader* header,
                                                   const ResultBlock* data);
BOOL RPCSERVER_ByteStreamToClientCompressionNoLockEx(uint16_t service, uint32_t code,
                                                     uint16_t client, uint32_t compress,
                                                     CallerHeader* header, const ResultBlock* data,
                                                     ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsCompressionNoLockEx(uint16_t service, uint32_t code,
                                                         uint32_t compress, CallerHeader* header,
                                                         const ResultBlock* data);

/* The CAL family: services installed through the central communication
 * (protocol flags as CAL_StartListen; the listening thread needs COM as
 * there), sends to one client synchronously or without waiting. */
uint32_t RPCSERVER_CALInstallService(uint32_t protocol_flags, const WCHAR* service_uuid,
                                     const WCHAR* endpoint, uint16_t* service_out);
uint32_t RPCSERVER_CALRemoveService(uint16_t service);
HRESULT RPCSERVER_CALSendToClientSynchron(uint16_t service, uint16_t client, uint32_t compress,
                                          CallerHeader* header, const ResultBlock* data,
                                          ResultBlock** answer);
HRESULT RPCSERVER_CALSendToClientASynchron(uint16_t service, uint16_t client, uint32_t compress,
                                           CallerHeader* header, const ResultBlock* data);
HRESULT RPCSERVER_CALSetHandlerProc(uint16_t service, uint16_t kind, ServiceProc procedure,
                                    void* context);
HRESULT RPCSERVER_CALGetClientInfo(uint16_t service, uint16_t client, ClientInfoRecord* record);
HRESULT RPCSERVER_CALGetAdvancedClientInfo(uint16_t service, uint16_t client, void* buffer,
                                           uint32_t buffer_size, uint32_t info_code);
void RPCSERVER_CALSetCustomMemoryMgmtFuncs(uint16_t service, ServerAllocFunction allocate,
                                           ServerFreeFunction release);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZYL_SDK_RPC_SERVER_H */
