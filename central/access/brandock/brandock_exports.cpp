// The exported RPCCLIENT_ functions, the library's application object and
// its load and unload hooks.
#include "central/access/brandock/brandock_exports.h"

#include "central/access/brandock/brandock_app.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "central/access/rpc_server/server_diagnosis.h"
#include "common/registry_util.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"
#include "platform/registry/registry_api.h"

// Default visibility keeps a function findable by name in the shared library even when the build
// hides symbols by default.
#define BRANDOCK_EXPORT __attribute__((visibility("default")))

namespace {

constexpr const WCHAR* kPalKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
// The two values of the mode argument that ends at the client's Connect and ConnectEx. The
// WithoutReconnect exports pass 0, the other connect exports 1.
constexpr uint32_t kWaitForInitialConnect = 1;
constexpr uint32_t kNoWaitForInitialConnect = 0;
// Compress argument for the byte stream exports that have no such parameter; the Ex and CAL ones
// pass the caller's value instead.
constexpr uint32_t kCompressConfigured = 1;

// A plain function so that its address can be registered as the trace's diagnosis source in the
// Library constructor.
CDiagnosisBase* BrandockDiagnosis() { return server_core::ServerDiagnosis(); }

// Made when the library loads, ended when it unloads.
struct Library {
  // The app member is constructed before this body runs, so instance 0 is already in the table
  // when the module name and the diagnosis source are set.
  Library() {
    server_core::ServerDiagnosisSetModule(u"Brandock");
    SetRpcClientDiagnosisSource(BrandockDiagnosis);
  }
  ~Library() {
    // The instances trace their ends; under the loader's lock a link can
    // no longer be made (its factory starts a thread).
    server_core::ServerDiagnosisStopOpening();
    // Called here rather than left to the member's destructor, which runs only after this body,
    // when the source is unset and the diagnosis closed. That destructor then finds the table
    // empty.
    app.ReleaseAllCommInstances();
    // Unset before the close below, so that traces no longer reach for the diagnosis through this
    // source.
    SetRpcClientDiagnosisSource(nullptr);
    server_core::ServerDiagnosisClose();
  }
  // Constructing this member is what makes CCLIENTDLLApp::Get return an object; destroying it
  // makes Get return null again.
  CCLIENTDLLApp app;
} g_library;

uint16_t ReadDefaultClientProtocol() {
  // Read again at each call, so a changed registry value counts from the next binding or connect.
  // Only the low 16 bits are kept: 0x00010002 would give 2.
  return static_cast<uint16_t>(
      zyl::CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kPalKey, u"DefaultClientProtocol", 0) &
      0xFFFF);
}

// Calls `call` with the instance's facade, holding a reference for the
// call; `absent` when the id is not open.
template <typename R, typename Call>
R With(uint16_t id, R absent, Call call) {
  CCLIENTDLLApp* app = CCLIENTDLLApp::Get();
  // A missing application object is treated like an unknown id, so a call outside the library's
  // lifetime gets `absent` too.
  CCommunicationInstance* instance = app ? app->GetCommInstance(id) : nullptr;
  if (!instance) return absent;
  R result = call(instance);
  // If the instance was closed during the call, the table's reference is already gone and this
  // Release destroys the facade on the calling thread.
  instance->Release();
  return result;
}

template <typename Call>
void WithVoid(uint16_t id, Call call) {
  // With has to return a value, so the wrapper supplies a 0 that is then dropped.
  With<int>(id, 0, [&](CCommunicationInstance* instance) {
    call(instance);
    return 0;
  });
}

BOOL Binding(uint16_t id, uint16_t protocol, const WCHAR* address, const WCHAR* endpoint,
             const WCHAR* uuid) {
  return With<BOOL>(id, FALSE, [&](CCommunicationInstance* instance) {
    // The first call on an instance also creates its client, which Connect, Stream and the others
    // below rely on.
    return instance->SetUserBinding(protocol, address, endpoint, uuid);
  });
}

// Needs no earlier Binding, since the call brings its own address data and creates the client if
// there is none.
uint32_t ConnectEx(uint16_t id, uint16_t protocol, const WCHAR* address, const WCHAR* endpoint,
                   const WCHAR* uuid, const WCHAR* name, uint32_t mode) {
  return With<uint32_t>(id, 0, [&](CCommunicationInstance* instance) {
    return instance->ConnectEx(protocol, address, endpoint, uuid, name, mode);
  });
}

uint32_t Connect(uint16_t id, const WCHAR* name, uint32_t mode) {
  // Works on the client made by an earlier Binding or ConnectEx; without one the result is 0, the
  // same as for an id that is not open.
  return With<uint32_t>(
      id, 0, [&](CCommunicationInstance* instance) { return instance->Connect(name, mode); });
}

BOOL Disconnect(uint16_t id, uint32_t handle) {
  return With<BOOL>(id, FALSE, [&](CCommunicationInstance* instance) {
    // The immediate argument is fixed at 0, so the exported DisconnectEx functions behave exactly
    // like the plain Disconnect ones.
    return instance->DisconnectEx(handle, 0);
  });
}

BOOL Handler(uint16_t id, uint32_t handle, uint16_t kind, HandlerProc procedure, void* context) {
  return With<BOOL>(id, FALSE, [&](CCommunicationInstance* instance) {
    // The context pointer is handed on unchanged in value; the caller has to keep what it points
    // to alive for as long as the procedure may use it.
    return instance->SetHandlerProc(handle, kind, procedure, context);
  });
}

BOOL GetBinding(uint16_t id, uint32_t handle, UserBinding* out) {
  return With<BOOL>(id, FALSE, [&](CCommunicationInstance* instance) {
    // A FALSE does not tell which part was missing: the instance, its client or the handle's
    // binding.
    return instance->GetUserBinding(handle, out);
  });
}

void Memory(uint16_t id, RpcAllocFunc allocate, RpcFreeFunc release) {
  // Reaches a client only if one exists. Functions given before the first Binding or ConnectEx are
  // not remembered, so callers set them afterwards, and separately for each instance.
  WithVoid(id, [&](CCommunicationInstance* instance) {
    instance->SetCustomMemoryMgmtFuncs(allocate, release);
  });
}

BOOL Stream(uint16_t id, uint32_t handle, uint32_t compress, bool synchronous,
            CallerHeader* header, const uint8_t* data, uint32_t length, uint8_t** reply_data,
            uint32_t* reply_length) {
  // The facade's reference is held for the whole call, so a synchronous stream keeps its instance
  // alive during the wait even if the id is closed meanwhile.
  return With<BOOL>(id, FALSE, [&](CCommunicationInstance* instance) {
    return instance->ByteStreamToServer(handle, compress, synchronous, header, data, length,
                                        reply_data, reply_length);
  });
}

// Synchronous exactly when both reply pointers are given.
BOOL StreamChosen(uint16_t id, uint32_t handle, uint32_t compress, CallerHeader* header,
                  const uint8_t* data, uint32_t length, uint8_t** reply_data,
                  uint32_t* reply_length) {
  // With only one of the two pointers given, the stream goes out asynchronously and both are
  // passed on as null, so the given one is never written.
  const bool synchronous = reply_data && reply_length;
  return Stream(id, handle, compress, synchronous, header, data, length,
                synchronous ? reply_data : nullptr, synchronous ? reply_length : nullptr);
}

HRESULT Open(uint16_t* id_out) {
  CCLIENTDLLApp* app = CCLIENTDLLApp::Get();
  // A null id_out is refused by OpenInstance, so it needs no test here.
  return app ? app->OpenInstance(id_out) : E_FAIL;
}

uint32_t Close(uint16_t id) {
  // An id that is not open is ignored, and the result is 0 either way. A call still running on the
  // instance finishes first, because it holds its own reference.
  if (CCLIENTDLLApp* app = CCLIENTDLLApp::Get()) app->CloseInstance(id);
  return 0;
}

HRESULT CalConnect(uint16_t id, uint16_t protocol, const WCHAR* address, const WCHAR* endpoint,
                   const WCHAR* uuid, const WCHAR* name, uint32_t* handle_out, uint32_t mode) {
  // Tested before connecting, since a connection whose handle could not be returned could never be
  // disconnected by the caller.
  if (!handle_out) return E_FAIL;
  *handle_out = ConnectEx(id, protocol, address, endpoint, uuid, name, mode);
  // Handle 0 is the failure value of ConnectEx; it is also what the caller's variable then holds.
  return *handle_out ? S_OK : E_FAIL;
}

}  // namespace

// Keeps the library in the process until the process ends.
extern "C" BRANDOCK_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Pinning is needed once per process; thread notifications and the detach pass through with
  // TRUE.
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE self = nullptr;
    // With the FROM_ADDRESS flag the second argument is not a name but any address inside the
    // module, so the library finds itself whatever its file is called. The function chosen has no
    // other meaning here.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&ReadDefaultClientProtocol), &self);
  }
  return TRUE;
}

extern "C" {

BRANDOCK_EXPORT uint32_t RPCCLIENT_Connect(const WCHAR* connect_name) {
  // Uses the binding stored earlier through RPCCLIENT_SetUserBinding; on an instance without a
  // client it returns 0.
  return Connect(0, connect_name, kWaitForInitialConnect);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_Disconnect(uint32_t handle) { return Disconnect(0, handle); }
BRANDOCK_EXPORT BOOL RPCCLIENT_SetUserBinding(const WCHAR*, const WCHAR* network_address,
                                              const WCHAR*, const WCHAR* endpoint,
                                              const WCHAR* uuid) {
  // The caller cannot name a protocol in this family, so it comes from the registry. The first and
  // third strings are ignored.
  const uint16_t protocol = ReadDefaultClientProtocol();
  return Binding(0, protocol, network_address, endpoint, uuid);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_SetHandlerProc(uint32_t handle, uint16_t kind,
                                              HandlerProc procedure, void* context) {
  return Handler(0, handle, kind, procedure, context);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_SetHandlerEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                               uint32_t, uint32_t) {
  // Takes seven arguments, uses none and reports FALSE; notifications are received through
  // RPCCLIENT_SetHandlerProc.
  return FALSE;
}
// A build for the tests of the library's callers leaves one entry point out.
#ifndef BRANDOCK_WITHOUT_LOCK_EVENT_DATA
BRANDOCK_EXPORT void RPCCLIENT_LockEventData(uint32_t, uint32_t) {}
#endif
// Has no effect, so calling it without a matching lock changes nothing.
BRANDOCK_EXPORT void RPCCLIENT_UnlockEventData(uint32_t, uint32_t) {}
BRANDOCK_EXPORT BOOL RPCCLIENT_ByteStreamToServer(uint32_t handle, uint32_t, CallerHeader* header,
                                                  const uint8_t* data, uint32_t length,
                                                  uint8_t** reply_data, uint32_t* reply_length) {
  // The unnamed second argument is not used, and compression follows the fixed constant. Whether
  // the call blocks depends on the two reply pointers.
  return StreamChosen(0, handle, kCompressConfigured, header, data, length, reply_data,
                      reply_length);
}
// Ignores the mode; tracing is not switched here.
BRANDOCK_EXPORT void RPCCLIENT_SetTraceMode(uint32_t) {}
BRANDOCK_EXPORT void RPCCLIENT_SetCustomMemoryMgmtFuncs(RpcAllocFunc allocate,
                                                        RpcFreeFunc release) {
  Memory(0, allocate, release);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_GetUserBinding(uint32_t handle, UserBinding* out) {
  return GetBinding(0, handle, out);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_ConnectEx(const WCHAR*, const WCHAR* network_address,
                                             const WCHAR* endpoint, const WCHAR*,
                                             const WCHAR* uuid, const WCHAR* connect_name) {
  const uint16_t protocol = ReadDefaultClientProtocol();
  // Connects with the given address in one step. The ignored strings are the first and the fourth,
  // unlike RPCCLIENT_SetUserBinding, where they are the first and the third.
  return ConnectEx(0, protocol, network_address, endpoint, uuid, connect_name,
                   kWaitForInitialConnect);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_DisconnectEx(uint32_t handle, uint32_t) {
  // The second argument is dropped, so no value of it makes the disconnect immediate.
  return Disconnect(0, handle);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_ConnectWithoutReconnect(const WCHAR* connect_name) {
  // Differs from RPCCLIENT_Connect only in the mode value.
  return Connect(0, connect_name, kNoWaitForInitialConnect);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_ConnectWithoutReconnectEx(const WCHAR*,
                                                             const WCHAR* network_address,
                                                             const WCHAR* endpoint, const WCHAR*,
                                                             const WCHAR* uuid,
                                                             const WCHAR* connect_name) {
  // The protocol is read as for RPCCLIENT_ConnectEx; only the mode differs.
  const uint16_t protocol = ReadDefaultClientProtocol();
  return ConnectEx(0, protocol, network_address, endpoint, uuid, connect_name,
                   kNoWaitForInitialConnect);
}
// The id written on success is the first argument of the Instance and CAL functions.
BRANDOCK_EXPORT HRESULT RPCCLIENT_OpenInstance(uint16_t* instance_out) { return Open(instance_out); }
BRANDOCK_EXPORT uint32_t RPCCLIENT_CloseInstance(uint16_t instance) { return Close(instance); }
BRANDOCK_EXPORT uint32_t RPCCLIENT_InstanceConnect(uint16_t instance, const WCHAR* connect_name) {
  // Each instance has its own client, so the binding must have been set on this same instance.
  return Connect(instance, connect_name, kWaitForInitialConnect);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceDisconnect(uint16_t instance, uint32_t handle) {
  // The handle is looked up in this instance's client, so it has to come from a connect on the
  // same id.
  return Disconnect(instance, handle);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceSetUserBinding(uint16_t instance, const WCHAR*,
                                                      const WCHAR* network_address, const WCHAR*,
                                                      const WCHAR* endpoint, const WCHAR* uuid) {
  const uint16_t protocol = ReadDefaultClientProtocol();
  // The protocol default is shared by all instances; a caller that needs another one uses
  // RPCCLIENT_CALConnect.
  return Binding(instance, protocol, network_address, endpoint, uuid);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceSetHandlerProc(uint16_t instance, uint32_t handle,
                                                      uint16_t kind, HandlerProc procedure,
                                                      void* context) {
  return Handler(instance, handle, kind, procedure, context);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceByteStreamToServer(uint16_t instance, uint32_t handle,
                                                          uint32_t, CallerHeader* header,
                                                          const uint8_t* data, uint32_t length,
                                                          uint8_t** reply_data,
                                                          uint32_t* reply_length) {
  // Send ids are counted per instance, so streams on different instances may carry the same id.
  return StreamChosen(instance, handle, kCompressConfigured, header, data, length, reply_data,
                      reply_length);
}
BRANDOCK_EXPORT void RPCCLIENT_InstanceSetCustomMemoryMgmtFuncs(uint16_t instance,
                                                                RpcAllocFunc allocate,
                                                                RpcFreeFunc release) {
  // Sets the pair for this instance alone; instance 0 and the others keep theirs.
  Memory(instance, allocate, release);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceGetUserBinding(uint16_t instance, uint32_t handle,
                                                      UserBinding* out) {
  return GetBinding(instance, handle, out);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_InstanceConnectEx(uint16_t instance, const WCHAR*,
                                                     const WCHAR* network_address,
                                                     const WCHAR* endpoint, const WCHAR*,
                                                     const WCHAR* uuid,
                                                     const WCHAR* connect_name) {
  const uint16_t protocol = ReadDefaultClientProtocol();
  // Here the ignored strings are the second and the fifth argument, because the instance id comes
  // first.
  return ConnectEx(instance, protocol, network_address, endpoint, uuid, connect_name,
                   kWaitForInitialConnect);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceDisconnectEx(uint16_t instance, uint32_t handle, uint32_t) {
  return Disconnect(instance, handle);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_InstanceConnectWithoutReconnect(uint16_t instance,
                                                                   const WCHAR* connect_name) {
  return Connect(instance, connect_name, kNoWaitForInitialConnect);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_InstanceConnectWithoutReconnectEx(
    uint16_t instance, const WCHAR*, const WCHAR* network_address, const WCHAR* endpoint,
    const WCHAR*, const WCHAR* uuid, const WCHAR* connect_name) {
  const uint16_t protocol = ReadDefaultClientProtocol();
  return ConnectEx(instance, protocol, network_address, endpoint, uuid, connect_name,
                   kNoWaitForInitialConnect);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_ByteStreamToServerEx(uint32_t handle, uint32_t, uint32_t compress,
                                                    CallerHeader* header, const uint8_t* data,
                                                    uint32_t length, uint8_t** reply_data,
                                                    uint32_t* reply_length) {
  // Passes the caller's compress value, the third argument; the second is ignored.
  return StreamChosen(0, handle, compress, header, data, length, reply_data, reply_length);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_InstanceByteStreamToServerEx(uint16_t instance, uint32_t handle,
                                                            uint32_t, uint32_t compress,
                                                            CallerHeader* header,
                                                            const uint8_t* data, uint32_t length,
                                                            uint8_t** reply_data,
                                                            uint32_t* reply_length) {
  // With the instance id in front, the ignored value is the third argument and compress the
  // fourth.
  return StreamChosen(instance, handle, compress, header, data, length, reply_data, reply_length);
}
BRANDOCK_EXPORT HRESULT RPCCLIENT_CALOpenInstance(uint16_t* instance_out) {
  return Open(instance_out);
}
BRANDOCK_EXPORT uint32_t RPCCLIENT_CALCloseInstance(uint16_t instance) { return Close(instance); }
BRANDOCK_EXPORT HRESULT RPCCLIENT_CALConnect(uint16_t instance, uint16_t protocol_id,
                                             const WCHAR* network_address, const WCHAR* endpoint,
                                             const WCHAR* uuid, const WCHAR* connect_name,
                                             uint32_t* handle_out) {
  // The protocol comes from the caller, so the registry default is not read in this family.
  return CalConnect(instance, protocol_id, network_address, endpoint, uuid, connect_name,
                    handle_out, kWaitForInitialConnect);
}
BRANDOCK_EXPORT HRESULT RPCCLIENT_CALConnectWithoutReconnect(
    uint16_t instance, uint16_t protocol_id, const WCHAR* network_address, const WCHAR* endpoint,
    const WCHAR* uuid, const WCHAR* connect_name, uint32_t* handle_out) {
  return CalConnect(instance, protocol_id, network_address, endpoint, uuid, connect_name,
                    handle_out, kNoWaitForInitialConnect);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_CALDisconnect(uint16_t instance, uint32_t handle) {
  return Disconnect(instance, handle);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_CALSendToServerSynchron(uint16_t instance, uint32_t handle,
                                                       uint32_t compress, CallerHeader* header,
                                                       const uint8_t* data, uint32_t length,
                                                       uint8_t** reply_data,
                                                       uint32_t* reply_length) {
  // Waits even when the reply pointers are null, unlike the functions that go through
  // StreamChosen. Such a caller still learns from the result whether the server answered in time.
  return Stream(instance, handle, compress, true, header, data, length, reply_data, reply_length);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_CALGetUserBinding(uint16_t instance, uint32_t handle,
                                                 UserBinding* out) {
  return GetBinding(instance, handle, out);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_CALSetHandlerProc(uint16_t instance, uint32_t handle,
                                                 uint16_t kind, HandlerProc procedure,
                                                 void* context) {
  return Handler(instance, handle, kind, procedure, context);
}
BRANDOCK_EXPORT void RPCCLIENT_CALSetCustomMemoryMgmtFuncs(uint16_t instance,
                                                           RpcAllocFunc allocate,
                                                           RpcFreeFunc release) {
  Memory(instance, allocate, release);
}
BRANDOCK_EXPORT BOOL RPCCLIENT_CALSendToServerASynchron(uint16_t instance, uint32_t handle,
                                                        uint32_t compress, CallerHeader* header,
                                                        const uint8_t* data, uint32_t length) {
  // Never waits: TRUE means the client accepted the request, not that the server has handled it.
  // The header is copied into the request and not written back.
  return Stream(instance, handle, compress, false, header, data, length, nullptr, nullptr);
}

}  // extern "C"
