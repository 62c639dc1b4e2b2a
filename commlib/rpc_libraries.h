// The process-wide binding of the RPC client library, the ping library and
// the RPC server library, shared by all RPC wrapper objects (internal).
//
// Each library is loaded by its Windows name at first use and bound by entry
// point name. A binding is all or nothing: when one entry point is missing
// the library is given back and every pointer stays null, so that no
// operation calls through a half-bound table. The ping library is optional.
// Load and free are serialised by one lock; the bound pointers are read
// without it (they change only in load and free, which callers do not run
// against their own calls). The libraries are given back when Venlow is
// unloaded.
#pragma once

#include "commlib/rpc_library_api.h"
#include "platform/module/module.h"

namespace zyl::rpc {

struct ClientLibrary {
  HMODULE module = nullptr;
  ConnectFunc connect = nullptr;
  DisconnectFunc disconnect = nullptr;
  DisconnectExFunc disconnect_ex = nullptr;
  SetTraceModeFunc set_trace_mode = nullptr;
  SetUserBindingFunc set_user_binding = nullptr;
  SetHandlerProcFunc set_handler_proc = nullptr;
  SetHandlerEventFunc set_handler_event = nullptr;
  LockEventDataFunc lock_event_data = nullptr;
  LockEventDataFunc unlock_event_data = nullptr;
  ByteStreamToServerFunc byte_stream_to_server = nullptr;
  SetCustomMemoryMgmtFuncsFunc set_custom_memory_mgmt_funcs = nullptr;
  ConnectWithoutReconnectFunc connect_without_reconnect = nullptr;
  HMODULE ping_module = nullptr;
  PingByNameExFunc ping_by_name_ex = nullptr;
};

struct ServerLibrary {
  HMODULE module = nullptr;
  InstallRpcServiceExFunc install_rpc_service_ex = nullptr;
  RemoveRpcServiceExFunc remove_rpc_service_ex = nullptr;
  SetNewProcHandlerExFunc set_new_proc_handler_ex = nullptr;
  SetCustomMemoryMgmtFuncsExFunc set_custom_memory_mgmt_funcs_ex = nullptr;
};

// Binds "BRANDOCK_x64.DLL" and "Plonder_x64.DLL" unless bound; true when the
// client library is bound.
bool LoadClientLibrary();
// Gives back the client and the ping library.
void FreeClientLibrary();
const ClientLibrary& Client();

// Binds "CARROWIN_x64.DLL" unless bound; true when bound.
bool LoadServerLibrary();
const ServerLibrary& Server();

}  // namespace zyl::rpc
