#include "commlib/rpc_libraries.h"

#include <mutex>
#include <string>

namespace zyl::rpc {

namespace {

std::mutex g_lock;
ClientLibrary g_client;
ServerLibrary g_server;

template <typename Fn>
bool Bind(HMODULE module, const char* prefix, const char* name, Fn* target) {
  std::string full = std::string(prefix) + name;
  *target = reinterpret_cast<Fn>(GetProcAddress(module, full.c_str()));
  return *target != nullptr;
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
    HMODULE module = LoadLibraryA("BRANDOCK_x64.DLL");
    if (module != nullptr) {
      ClientLibrary bound;
      bound.module = module;
      const char* p = "RPCCLIENT_";
      bool ok = Bind(module, p, "Connect", &bound.connect);
      ok = Bind(module, p, "Disconnect", &bound.disconnect) && ok;
      ok = Bind(module, p, "DisconnectEx", &bound.disconnect_ex) && ok;
      ok = Bind(module, p, "SetTraceMode", &bound.set_trace_mode) && ok;
      ok = Bind(module, p, "SetUserBinding", &bound.set_user_binding) && ok;
      ok = Bind(module, p, "SetHandlerProc", &bound.set_handler_proc) && ok;
      ok = Bind(module, p, "SetHandlerEvent", &bound.set_handler_event) && ok;
      ok = Bind(module, p, "LockEventData", &bound.lock_event_data) && ok;
      ok = Bind(module, p, "UnlockEventData", &bound.unlock_event_data) && ok;
      ok = Bind(module, p, "ByteStreamToServer", &bound.byte_stream_to_server) && ok;
      ok = Bind(module, p, "SetCustomMemoryMgmtFuncs", &bound.set_custom_memory_mgmt_funcs) && ok;
      ok = Bind(module, p, "ConnectWithoutReconnect", &bound.connect_without_reconnect) && ok;
      if (ok) {
        bound.ping_module = g_client.ping_module;
        bound.ping_by_name_ex = g_client.ping_by_name_ex;
        g_client = bound;
      } else {
        FreeLibrary(module);
      }
    }
  }
  if (g_client.ping_module == nullptr) {
    g_client.ping_module = LoadLibraryA("Plonder_x64.DLL");
    if (g_client.ping_module != nullptr) {
      g_client.ping_by_name_ex =
          reinterpret_cast<PingByNameExFunc>(GetProcAddress(g_client.ping_module, "PingByNameEx"));
    }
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
    HMODULE module = LoadLibraryA("CARROWIN_x64.DLL");
    if (module != nullptr) {
      ServerLibrary bound;
      bound.module = module;
      const char* p = "RPCSERVER_";
      bool ok = Bind(module, p, "InstallRpcServiceEx", &bound.install_rpc_service_ex);
      ok = Bind(module, p, "RemoveRpcServiceEx", &bound.remove_rpc_service_ex) && ok;
      ok = Bind(module, p, "SetNewProcHandlerEx", &bound.set_new_proc_handler_ex) && ok;
      ok = Bind(module, p, "SetCustomMemoryMgmtFuncsEx", &bound.set_custom_memory_mgmt_funcs_ex) &&
           ok;
      if (ok) {
        g_server = bound;
      } else {
        FreeLibrary(module);
      }
    }
  }
  return g_server.install_rpc_service_ex != nullptr;
}

const ServerLibrary& Server() { return g_server; }

}  // namespace zyl::rpc
