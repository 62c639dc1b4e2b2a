// The exported RPCSERVER_ functions of the RPC server library, bound by
// name. Results: "status" functions answer 1726 without the library's
// application object, E_FAIL without a server instance, else the instance's
// HRESULT; BOOL functions 1 or 0; the CAL functions S_OK or E_FAIL.
// "data" describes the payload (required; length 0 or no bytes sends the
// header alone); "answer" points at the caller's variable holding its
// ResultBlock for a synchronous answer; compress 1 compresses the body, any
// other value sends it plain. Any thread may call any function.
#pragma once

#include <cstdint>

#include "central/access/channel/handler_record.h"
#include "central/access/carrowin/rpc_server_instance.h"
#include "central/access/rpc_server/server_channel_message.h"
#include "platform/base/types.h"

extern "C" {

uint32_t RPCSERVER_InstallRpcService(const RpcServiceDescription* description);
uint32_t RPCSERVER_RemoveRpcService();
BOOL RPCSERVER_ByteStreamToClient(uint32_t code, uint16_t client, CallerHeader* header,
                                  const ResultBlock* data, ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClients(uint32_t code, CallerHeader* header, const ResultBlock* data);
BOOL RPCSERVER_GetClientInfo(uint16_t client, ClientInfoRecord* record);
BOOL RPCSERVER_SetNewProcHandler(uint16_t kind, ServiceProc procedure, void* context);
BOOL RPCSERVER_SetNewEventHandler(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
BOOL RPCSERVER_SetTraceWnd(uint32_t window);
void RPCSERVER_UnlockEventData(uint32_t);
void RPCSERVER_LockEventData(uint32_t);
BOOL RPCSERVER_GetAdvancedClientInfo(uint16_t client, void* buffer, uint32_t buffer_size,
                                     uint32_t info_code);
void RPCSERVER_SetCustomMemoryMgmtFuncs(ServerAllocFunction allocate, ServerFreeFunction release);
BOOL RPCSERVER_ByteStreamToClientNoLock(uint32_t code, uint16_t client, CallerHeader* header,
                                        const ResultBlock* data, ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsNoLock(uint32_t code, CallerHeader* header,
                                            const ResultBlock* data);
uint32_t RPCSERVER_InstallRpcServiceEx(const RpcServiceDescription* description,
                                       uint16_t* service_out);
uint32_t RPCSERVER_RemoveRpcServiceEx(uint16_t service);
BOOL RPCSERVER_ByteStreamToClientEx(uint16_t service, uint32_t code, uint16_t client,
                                    CallerHeader* header, const ResultBlock* data,
                                    ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsEx(uint16_t service, uint32_t code, CallerHeader* header,
                                        const ResultBlock* data);
BOOL RPCSERVER_GetClientInfoEx(uint16_t service, uint16_t client, ClientInfoRecord* record);
BOOL RPCSERVER_SetNewProcHandlerEx(uint16_t service, uint16_t kind, ServiceProc procedure,
                                   void* context);
BOOL RPCSERVER_GetAdvancedClientInfoEx(uint16_t service, uint16_t client, void* buffer,
                                       uint32_t buffer_size, uint32_t info_code);
BOOL RPCSERVER_ByteStreamToClientNoLockEx(uint16_t service, uint32_t code, uint16_t client,
                                          CallerHeader* header, const ResultBlock* data,
                                          ResultBlock** answer);
BOOL RPCSERVER_ByteStreamToAllClientsNoLockEx(uint16_t service, uint32_t code,
                                              CallerHeader* header, const ResultBlock* data);
void RPCSERVER_SetCustomMemoryMgmtFuncsEx(uint16_t service, ServerAllocFunction allocate,
                                          ServerFreeFunction release);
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

}  // extern "C"
