#include "commlib/rpc_libraries.h"

#include <iterator>
#include <mutex>
#include <string>

#include "platform/module/library_binding.h"

namespace zyl::rpc {

namespace {

std::mutex g_lock;
ClientLibrary g_client;
ServerLibrary g_server;

// Binds `entries` of `name` from the library directory; the reference goes
// with the functions (null when any of them is missing).
HMODULE BindLibrary(const char* name, const zyl::platform::LibraryEntryPoint* entries, size_t count) {
  zyl::platform::LibraryBinding binding;
  if (FAILED(binding.Bind(name, entries, count, zyl::platform::LibraryPlace::kAsNamed))) return nullptr;
  return binding.Detach();
}

// Gives back the client and the ping library; the caller holds g_lock.
void ReleaseClient() {
  if (g_client.module != nullptr) FreeLibrary(g_client.module);
  if (g_client.ping_module != nullptr) FreeLibrary(g_client.ping_module);
  g_client = ClientLibrary{};
}

void FreeAll() {
  std::lock_guard<std::mutex> guard(g_lock);
  ReleaseClient();
  if (g_server.module != nullptr) FreeLibrary(g_server.module);
  g_server = ServerLibrary{};
}

// Gives the libraries back when this library is unloaded.
struct Unloader {
  ~Unloader() { FreeAll(); }
} g_unloader;

}  // namespace

bool LoadClientLibrary() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_client.module == nullptr) {
    using zyl::platform::RequiredEntry;
    ClientLibrary bound;
    const zyl::platform::LibraryEntryPoint entries[] = {
        RequiredEntry("RPCCLIENT_Connect", &bound.connect),
        RequiredEntry("RPCCLIENT_Disconnect", &bound.disconnect),
        RequiredEntry("RPCCLIENT_DisconnectEx", &bound.disconnect_ex),
        RequiredEntry("RPCCLIENT_SetTraceMode", &bound.set_trace_mode),
        RequiredEntry("RPCCLIENT_SetUserBinding", &bound.set_user_binding),
        RequiredEntry("RPCCLIENT_SetHandlerProc", &bound.set_handler_proc),
        RequiredEntry("RPCCLIENT_SetHandlerEvent", &bound.set_handler_event),
        RequiredEntry("RPCCLIENT_LockEventData", &bound.lock_event_data),
        RequiredEntry("RPCCLIENT_UnlockEventData", &bound.unlock_event_data),
        RequiredEntry("RPCCLIENT_ByteStreamToServer", &bound.byte_stream_to_server),
        RequiredEntry("RPCCLIENT_SetCustomMemoryMgmtFuncs", &bound.set_custom_memory_mgmt_funcs),
        RequiredEntry("RPCCLIENT_ConnectWithoutReconnect", &bound.connect_without_reconnect),
    };
    bound.module = BindLibrary("BRANDOCK_x64.DLL", entries, std::size(entries));
    if (bound.module != nullptr) {
      bound.ping_module = g_client.ping_module;
      bound.ping_by_name_ex = g_client.ping_by_name_ex;
      g_client = bound;
    }
  }
  if (g_client.ping_module == nullptr) {
    const zyl::platform::LibraryEntryPoint entries[] = {
        zyl::platform::OptionalEntry("PingByNameEx", &g_client.ping_by_name_ex)};
    g_client.ping_module = BindLibrary("Plonder_x64.DLL", entries, std::size(entries));
  }
  return g_client.connect != nullptr;
}

void FreeClientLibrary() {
  std::lock_guard<std::mutex> guard(g_lock);
  ReleaseClient();
}

const ClientLibrary& Client() { return g_client; }

bool LoadServerLibrary() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_server.module == nullptr) {
    using zyl::platform::RequiredEntry;
    ServerLibrary bound;
    const zyl::platform::LibraryEntryPoint entries[] = {
        RequiredEntry("RPCSERVER_InstallRpcServiceEx", &bound.install_rpc_service_ex),
        RequiredEntry("RPCSERVER_RemoveRpcServiceEx", &bound.remove_rpc_service_ex),
        RequiredEntry("RPCSERVER_SetNewProcHandlerEx", &bound.set_new_proc_handler_ex),
        RequiredEntry("RPCSERVER_SetCustomMemoryMgmtFuncsEx", &bound.set_custom_memory_mgmt_funcs_ex),
    };
    bound.module = BindLibrary("CARROWIN_x64.DLL", entries, std::size(entries));
    if (bound.module != nullptr) g_server = bound;
  }
  return g_server.install_rpc_service_ex != nullptr;
}

const ServerLibrary& Server() { return g_server; }

}  // namespace zyl::rpc
