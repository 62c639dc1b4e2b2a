// The exports of the HTTP server provider (libSelvorn.so): the four PAL_
// functions of the server side, and the diagnosis link made when the
// library is loaded.
#include "platform/module/module.h"
#include "transport/common/pal_kit.h"
#include "transport/http/client/diagnosis_hook.h"
#include "transport/http/server/http_pal_server.h"

PAL_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    haskel::OpenDiagnosis(u"Selvorn");
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    haskel::CloseDiagnosis();
  }
  return TRUE;
}

PAL_EXPORT HRESULT PAL_Listen(LPCWSTR endpoint, PalServerCallback callback, PalAllocFunction alloc,
                              PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) {
  return CHttpPalServer::Get().Listen(endpoint, callback, alloc, free_fn, context, listen_handle);
}

PAL_EXPORT HRESULT PAL_StopListen(ULONG64 listen_handle) { return CHttpPalServer::Get().StopListen(listen_handle); }

PAL_EXPORT HRESULT PAL_ServerSend(ULONG64 listen_handle, DWORD client_id, void* data, DWORD length) {
  return CHttpPalServer::Get().ServerSend(listen_handle, client_id, data, length);
}

PAL_EXPORT HRESULT PAL_ServerGetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD info_code,
                                               VARIANT* value) {
  return CHttpPalServer::Get().GetConnectionInfo(listen_handle, client_id, info_code, value);
}
