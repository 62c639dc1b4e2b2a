// The exported RPCSERVER_ functions and the library's application object.
#include "central/access/carrowin/carrowin_exports.h"

#include <type_traits>

#include "central/access/carrowin/carrowin_app.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "commlib/rpc_library_api.h"
#include "platform/base/errors.h"

#define CARROWIN_EXPORT __attribute__((visibility("default")))

// The RPC wrappers bind these exports by name through their own pointer
// types; each must be the export's type exactly.
#define CARROWIN_SAME_TYPE(function, pointer) \
  static_assert(std::is_same_v<decltype(&function), zyl::rpc::pointer>, #function)
CARROWIN_SAME_TYPE(RPCSERVER_InstallRpcServiceEx, InstallRpcServiceExFunc);
CARROWIN_SAME_TYPE(RPCSERVER_RemoveRpcServiceEx, RemoveRpcServiceExFunc);
CARROWIN_SAME_TYPE(RPCSERVER_SetNewProcHandlerEx, SetNewProcHandlerExFunc);
CARROWIN_SAME_TYPE(RPCSERVER_SetCustomMemoryMgmtFuncsEx, SetCustomMemoryMgmtFuncsExFunc);
#undef CARROWIN_SAME_TYPE

namespace {

constexpr uint32_t kNoApplication = 1726;

// Made when the library loads, ended when it unloads.
struct Library {
  ~Library() { server_core::ServerDiagnosisClose(); }
  CCARROWINApp app;
} g_library;

uint32_t Install(uint32_t flags, const RpcServiceDescription* description, uint16_t* out) {
  CCARROWINApp* app = CCARROWINApp::Get();
  return app ? static_cast<uint32_t>(app->Install(flags, description, out)) : kNoApplication;
}

uint32_t Remove(uint16_t service) {
  CCARROWINApp* app = CCARROWINApp::Get();
  return app ? static_cast<uint32_t>(app->Remove(service)) : kNoApplication;
}

BOOL Send(uint16_t service, uint16_t client, uint32_t compress, bool synchronous,
          CallerHeader* header, const ResultBlock* data, ResultBlock** answer) {
  CCARROWINApp* app = CCARROWINApp::Get();
  if (!app || !data) return FALSE;
  return app->InternalSendData(service, client, compress, synchronous, header, data, answer);
}

BOOL ToClient(uint16_t service, uint16_t client, uint32_t compress, CallerHeader* header,
              const ResultBlock* data, ResultBlock** answer) {
  return Send(service, client, compress, answer != nullptr, header, data, answer);
}

BOOL ToAll(uint16_t service, uint32_t compress, CallerHeader* header, const ResultBlock* data) {
  return Send(service, kAllClients, compress, false, header, data, nullptr);
}

BOOL ClientInfo(uint16_t service, uint16_t client, ClientInfoRecord* record) {
  CCARROWINApp* app = CCARROWINApp::Get();
  CServerInstance* instance = app && record ? app->Instance(false) : nullptr;
  return instance ? instance->GetClientInfo(service, client, record) : FALSE;
}

BOOL AdvancedInfo(uint16_t service, uint16_t client, void* buffer, uint32_t size, uint32_t code) {
  CCARROWINApp* app = CCARROWINApp::Get();
  CServerInstance* instance = app && buffer ? app->Instance(false) : nullptr;
  return instance ? instance->GetAdvancedClientInfo(service, client, buffer, size, code) : FALSE;
}

BOOL Handler(uint16_t service, uint16_t kind, ServiceProc procedure, void* context) {
  CCARROWINApp* app = CCARROWINApp::Get();
  CServerInstance* instance = app && procedure ? app->Instance(true) : nullptr;
  return instance ? instance->SetNewProcHandler(service, kind, procedure,
                                                reinterpret_cast<ULONG_PTR>(context))
                  : FALSE;
}

void Memory(uint16_t service, ServerAllocFunction allocate, ServerFreeFunction release) {
  CCARROWINApp* app = CCARROWINApp::Get();
  if (CServerInstance* instance = app ? app->Instance(true) : nullptr)
    instance->SetCustomMemoryMgmtFuncs(service, allocate, release);
}

HRESULT AsHresult(BOOL ok) { return ok ? S_OK : E_FAIL; }

}  // namespace

extern "C" {

CARROWIN_EXPORT uint32_t RPCSERVER_InstallRpcService(const RpcServiceDescription* description) {
  return Install(CCARROWINApp::ListenMode(), description, nullptr);
}
CARROWIN_EXPORT uint32_t RPCSERVER_RemoveRpcService() { return Remove(0); }
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClient(uint32_t, uint16_t client, CallerHeader* header,
                                                  const ResultBlock* data, ResultBlock** answer) {
  return ToClient(0, client, 1, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClients(uint32_t, CallerHeader* header,
                                                      const ResultBlock* data) {
  return ToAll(0, 1, header, data);
}
CARROWIN_EXPORT BOOL RPCSERVER_GetClientInfo(uint16_t client, ClientInfoRecord* record) {
  return ClientInfo(0, client, record);
}
CARROWIN_EXPORT BOOL RPCSERVER_SetNewProcHandler(uint16_t kind, ServiceProc procedure,
                                                 void* context) {
  return Handler(0, kind, procedure, context);
}
CARROWIN_EXPORT BOOL RPCSERVER_SetNewEventHandler(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                  uint32_t) {
  return FALSE;
}
CARROWIN_EXPORT BOOL RPCSERVER_SetTraceWnd(uint32_t) { return TRUE; }
CARROWIN_EXPORT void RPCSERVER_UnlockEventData(uint32_t) {}
CARROWIN_EXPORT void RPCSERVER_LockEventData(uint32_t) {}
CARROWIN_EXPORT BOOL RPCSERVER_GetAdvancedClientInfo(uint16_t client, void* buffer,
                                                     uint32_t buffer_size, uint32_t info_code) {
  return AdvancedInfo(0, client, buffer, buffer_size, info_code);
}
CARROWIN_EXPORT void RPCSERVER_SetCustomMemoryMgmtFuncs(ServerAllocFunction allocate,
                                                        ServerFreeFunction release) {
  Memory(0, allocate, release);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientNoLock(uint32_t, uint16_t client,
                                                        CallerHeader* header,
                                                        const ResultBlock* data,
                                                        ResultBlock** answer) {
  return ToClient(0, client, 1, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsNoLock(uint32_t, CallerHeader* header,
                                                            const ResultBlock* data) {
  return ToAll(0, 1, header, data);
}
CARROWIN_EXPORT uint32_t RPCSERVER_InstallRpcServiceEx(const RpcServiceDescription* description,
                                                       uint16_t* service_out) {
  return Install(CCARROWINApp::ListenMode(), description, service_out);
}
CARROWIN_EXPORT uint32_t RPCSERVER_RemoveRpcServiceEx(uint16_t service) { return Remove(service); }
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientEx(uint16_t service, uint32_t, uint16_t client,
                                                    CallerHeader* header, const ResultBlock* data,
                                                    ResultBlock** answer) {
  return ToClient(service, client, 1, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsEx(uint16_t service, uint32_t,
                                                        CallerHeader* header,
                                                        const ResultBlock* data) {
  return ToAll(service, 1, header, data);
}
CARROWIN_EXPORT BOOL RPCSERVER_GetClientInfoEx(uint16_t service, uint16_t client,
                                               ClientInfoRecord* record) {
  return ClientInfo(service, client, record);
}
CARROWIN_EXPORT BOOL RPCSERVER_SetNewProcHandlerEx(uint16_t service, uint16_t kind,
                                                   ServiceProc procedure, void* context) {
  return Handler(service, kind, procedure, context);
}
CARROWIN_EXPORT BOOL RPCSERVER_GetAdvancedClientInfoEx(uint16_t service, uint16_t client,
                                                       void* buffer, uint32_t buffer_size,
                                                       uint32_t info_code) {
  return AdvancedInfo(service, client, buffer, buffer_size, info_code);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientNoLockEx(uint16_t service, uint32_t,
                                                          uint16_t client, CallerHeader* header,
                                                          const ResultBlock* data,
                                                          ResultBlock** answer) {
  return ToClient(service, client, 1, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsNoLockEx(uint16_t service, uint32_t,
                                                              CallerHeader* header,
                                                              const ResultBlock* data) {
  return ToAll(service, 1, header, data);
}
CARROWIN_EXPORT void RPCSERVER_SetCustomMemoryMgmtFuncsEx(uint16_t service,
                                                          ServerAllocFunction allocate,
                                                          ServerFreeFunction release) {
  Memory(service, allocate, release);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientCompression(uint32_t, uint16_t client,
                                                             uint32_t compress,
                                                             CallerHeader* header,
                                                             const ResultBlock* data,
                                                             ResultBlock** answer) {
  return ToClient(0, client, compress, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsCompression(uint32_t, uint32_t compress,
                                                                 CallerHeader* header,
                                                                 const ResultBlock* data) {
  return ToAll(0, compress, header, data);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientCompressionNoLock(uint32_t, uint16_t client,
                                                                   uint32_t compress,
                                                                   CallerHeader* header,
                                                                   const ResultBlock* data,
                                                                   ResultBlock** answer) {
  return ToClient(0, client, compress, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsCompressionNoLock(uint32_t, uint32_t compress,
                                                                       CallerHeader* header,
                                                                       const ResultBlock* data) {
  return ToAll(0, compress, header, data);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientCompressionEx(uint16_t service, uint32_t,
                                                               uint16_t client, uint32_t compress,
                                                               CallerHeader* header,
                                                               const ResultBlock* data,
                                                               ResultBlock** answer) {
  return ToClient(service, client, compress, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsCompressionEx(uint16_t service, uint32_t,
                                                                   uint32_t compress,
                                                                   CallerHeader* header,
                                                                   const ResultBlock* data) {
  return ToAll(service, compress, header, data);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToClientCompressionNoLockEx(
    uint16_t service, uint32_t, uint16_t client, uint32_t compress, CallerHeader* header,
    const ResultBlock* data, ResultBlock** answer) {
  return ToClient(service, client, compress, header, data, answer);
}
CARROWIN_EXPORT BOOL RPCSERVER_ByteStreamToAllClientsCompressionNoLockEx(uint16_t service,
                                                                         uint32_t,
                                                                         uint32_t compress,
                                                                         CallerHeader* header,
                                                                         const ResultBlock* data) {
  return ToAll(service, compress, header, data);
}
CARROWIN_EXPORT uint32_t RPCSERVER_CALInstallService(uint32_t protocol_flags,
                                                     const WCHAR* service_uuid,
                                                     const WCHAR* endpoint,
                                                     uint16_t* service_out) {
  RpcServiceDescription description{};
  description.ServiceUuid = service_uuid;
  description.Endpoint = endpoint;
  return Install(protocol_flags, &description, service_out);
}
CARROWIN_EXPORT uint32_t RPCSERVER_CALRemoveService(uint16_t service) { return Remove(service); }
CARROWIN_EXPORT HRESULT RPCSERVER_CALSendToClientSynchron(uint16_t service, uint16_t client,
                                                          uint32_t compress, CallerHeader* header,
                                                          const ResultBlock* data,
                                                          ResultBlock** answer) {
  return AsHresult(Send(service, client, compress, true, header, data, answer));
}
CARROWIN_EXPORT HRESULT RPCSERVER_CALSendToClientASynchron(uint16_t service, uint16_t client,
                                                           uint32_t compress, CallerHeader* header,
                                                           const ResultBlock* data) {
  return AsHresult(Send(service, client, compress, false, header, data, nullptr));
}
CARROWIN_EXPORT HRESULT RPCSERVER_CALSetHandlerProc(uint16_t service, uint16_t kind,
                                                    ServiceProc procedure, void* context) {
  return AsHresult(Handler(service, kind, procedure, context));
}
CARROWIN_EXPORT HRESULT RPCSERVER_CALGetClientInfo(uint16_t service, uint16_t client,
                                                   ClientInfoRecord* record) {
  return AsHresult(ClientInfo(service, client, record));
}
CARROWIN_EXPORT HRESULT RPCSERVER_CALGetAdvancedClientInfo(uint16_t service, uint16_t client,
                                                           void* buffer, uint32_t buffer_size,
                                                           uint32_t info_code) {
  return AsHresult(AdvancedInfo(service, client, buffer, buffer_size, info_code));
}
CARROWIN_EXPORT void RPCSERVER_CALSetCustomMemoryMgmtFuncs(uint16_t service,
                                                           ServerAllocFunction allocate,
                                                           ServerFreeFunction release) {
  Memory(service, allocate, release);
}

}  // extern "C"
