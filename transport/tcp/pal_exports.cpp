// The ten exported PAL_ functions and the library's attach and detach. Every
// export checks its arguments first and never throws.
#include "platform/module/module.h"
#include "transport/common/pal_kit.h"
#include "transport/tcp/communication_mgr.h"
#include "transport/tcp/diagnosis_link.h"
#include "transport/tcp/ping_server.h"

using zyl::pal::AllocatorPairValid;
using zyl::pal::PalGuarded;
using zyl::pal::ValidListenHandle;

namespace {

// Set by the attach and deleted by the detach. The exports read it without a lock and treat null
// as not attached.
CCommunicationMgr* g_manager = nullptr;

int InformationCallback(const WCHAR*) {
  // The diagnosis gets this callback before the manager is created, and the detach deletes the
  // manager before it closes the diagnosis, so null has to be expected here.
  if (g_manager != nullptr) grendam::WriteInformation(g_manager->StatisticsText());
  return 0;
}

}  // namespace

PAL_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    // The provider cannot run without the ping server (name resolution,
    // adapter reports): the load fails as a missing import would fail it.
    if (!grendam::BindPingServer()) return FALSE;
    grendam::OpenDiagnosis(&InformationCallback);
    g_manager = new CCommunicationMgr();
  } else if (reason == DLL_PROCESS_DETACH) {
    if (g_manager != nullptr && reserved == nullptr) {
      // The manager goes first: its engines may still trace or resolve names, which needs the
      // diagnosis and the ping library that are released below.
      delete g_manager;
      g_manager = nullptr;
    }
    // At process exit (reserved set) threads may be gone already: the
    // engines are left to the exit.
    if (reserved == nullptr) {
      grendam::CloseDiagnosis();
      grendam::UnbindPingServer();
    }
  }
  return TRUE;
}

PAL_EXPORT HRESULT PAL_Listen(LPCWSTR endpoint, PalServerCallback callback, PalAllocFunction alloc,
                              PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) {
  // Endpoint is passed on unchecked. These early returns leave the handle variable untouched; past
  // them it is set to the invalid handle first, so a failing Listen cannot leave an old value that
  // looks usable.
  if (callback == nullptr || listen_handle == nullptr) return PAL_E_INVALID_ARG;
  if (!AllocatorPairValid(alloc, free_fn)) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  *listen_handle = PAL_INVALID_LISTEN_HANDLE;
  return PalGuarded([&] { return g_manager->Listen(endpoint, callback, alloc, free_fn, context, listen_handle); });
}

PAL_EXPORT HRESULT PAL_StopListen(ULONG64 listen_handle) {
  if (!ValidListenHandle(listen_handle)) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] { return g_manager->StopListen(listen_handle); });
}

PAL_EXPORT HRESULT PAL_ServerSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) {
  // A rejected call has not taken over the data buffer: the listener's Send, which releases it, is
  // reached only through the manager. An empty message counts as an invalid argument.
  if (!ValidListenHandle(listen_handle) || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_POINTER;
  return PalGuarded([&] { return g_manager->ServerSend(listen_handle, client_id, data, length); });
}

PAL_EXPORT HRESULT PAL_ServerGetConnectionInfo(ULONG64 listen_handle, DWORD client_id,
                                               DWORD info_code, VARIANT* value) {
  // Argument errors of this query have a code of their own, unlike those of PAL_GetConnectionInfo.
  if (!ValidListenHandle(listen_handle) || value == nullptr) return PAL_E_INFO_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] { return g_manager->ServerInformation(listen_handle, client_id, info_code, value); });
}

PAL_EXPORT HRESULT PAL_Connect(LPCWSTR server_name, LPCWSTR endpoint, PalClientCallback callback,
                               PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                               ULONG64* connection) {
  // Endpoint may be null as far as this check goes. The connection variable is not preset here, so
  // after an early return it still holds what the caller put there.
  if (server_name == nullptr || callback == nullptr || connection == nullptr)
    return PAL_E_INVALID_ARG;
  if (!AllocatorPairValid(alloc, free_fn)) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] {
    return g_manager->Connect(server_name, endpoint, callback, alloc, free_fn, context, connection);
  });
}

PAL_EXPORT HRESULT PAL_Disconnect(ULONG64 connection) {
  // Zero is the one value refused here for a client connection; server handles go through
  // ValidListenHandle instead.
  if (connection == 0) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] { return g_manager->Disconnect(connection); });
}

PAL_EXPORT HRESULT PAL_Send(ULONG64 connection, void* data, DWORD length) {
  // As in PAL_ServerSend, a call refused here never hands the buffer to the manager.
  if (connection == 0 || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] { return g_manager->Send(connection, data, length); });
}

PAL_EXPORT HRESULT PAL_GetConnectionInfo(ULONG64 connection, DWORD info_code, VARIANT* value) {
  if (connection == 0 || value == nullptr) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] { return g_manager->Information(connection, info_code, value); });
}

PAL_EXPORT HRESULT PAL_NormalizeName(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  // A null buffer is let through to the manager; only the name and the length variable are
  // required.
  if (name == nullptr || length == nullptr) return PAL_E_INVALID_ARG;
  if (g_manager == nullptr) return E_UNEXPECTED;
  return PalGuarded([&] { return g_manager->NormalizeName(name, buffer, length); });
}

PAL_EXPORT HRESULT PAL_Stop() {
  // Without a manager there is nothing to stop, so this counts as success where the other exports
  // fail.
  if (g_manager == nullptr) return S_OK;
  return PalGuarded([&] { return g_manager->Stop(); });
}
