// The exported functions of the server access layer and the library's load
// and unload hooks.
#include "central/access/duverin/duverin_exports.h"

#include "central/access/duverin/duverin_server_main.h"
#include "central/access/duverin/duverin_server_modul.h"
#include "central/access/rpc_server/server_data_channel.h"
#include "central/access/rpc_server/server_diagnosis.h"

// Thin C entry points over the process's one CCALServerMain object, which does the counting,
// starting and stopping. The two sends and the connection query work on a single service instead:
// they check their pointers, look the module up through Find, call it and give the reference back.
// No state is kept here.
#define DUVERIN_EXPORT __attribute__((visibility("default")))

namespace {

// The module of a listen id with a reference, or the result for its
// absence.
HRESULT Find(uint64_t listen_id, CCALServerModul** out) {
  *out = CCALServerMain::Instance().FindModul(static_cast<uint32_t>(listen_id));
  // On S_OK the caller owns one reference and must call Release on every path after it; on
  // E_HANDLE *out is null and there is nothing to release. The cast drops the high half of the id,
  // so 0x100000005 finds the module of listen id 5.
  return *out ? S_OK : E_HANDLE;
}

// Runs when the library is unloaded or the process exits, whether or not the use count was brought
// back down.
__attribute__((destructor)) void OnUnload() { server_core::ServerDiagnosisClose(); }

}  // namespace

extern "C" {

DUVERIN_EXPORT HRESULT CAL_ServerInitialize() {
  // Set before the user is counted, so the name is in place when the first count creates the
  // shortcut's server side.
  server_core::ServerDiagnosisSetModule(u"Duverin");
  return CCALServerMain::Instance().IncrementDLLUseCount();
}

DUVERIN_EXPORT HRESULT CAL_ServerUnInitialize() {
  return CCALServerMain::Instance().DecrementDLLUseCount();
}

DUVERIN_EXPORT HRESULT CAL_StartListen(uint32_t protocol_flags, const WCHAR* service_id,
                                       const WCHAR* endpoint, CalServerEventCallback callback,
                                       CalAllocFunction allocate, CalFreeFunction release,
                                       uint64_t caller_context, uint64_t* listen_id) {
  return CCALServerMain::Instance().StartListen(protocol_flags, service_id, endpoint, callback,
                                                allocate, release, caller_context, listen_id);
}

DUVERIN_EXPORT HRESULT CAL_StopListen(uint64_t listen_id) {
  return CCALServerMain::Instance().StopListen(static_cast<uint32_t>(listen_id));
}

DUVERIN_EXPORT HRESULT CAL_ServerSendSync(uint64_t listen_id, uint32_t client_id, uint32_t compress,
                                          const void* data, uint32_t length, void** answer_data,
                                          uint32_t* answer_length, uint32_t reserved) {
  // Tested before the lookup: null data with an unknown listen id gives E_INVALIDARG, not
  // E_HANDLE.
  if (data == nullptr || length == 0) return E_INVALIDARG;
  CCALServerModul* modul = nullptr;
  HRESULT hr = Find(listen_id, &modul);
  if (FAILED(hr)) return hr;
  hr = modul->SendSync(client_id, compress, data, length, answer_data, answer_length, reserved);
  // Held until here because SendSync can wait long for the answer, while another thread may stop
  // the service.
  modul->Release();
  return hr;
}

DUVERIN_EXPORT HRESULT CAL_ServerSendAsync(uint64_t listen_id, uint32_t client_id,
                                           uint32_t compress, const void* data, uint32_t length,
                                           uint32_t user_value, CalServerSendCompletion completion,
                                           uint64_t context) {
  if (data == nullptr || length == 0) return E_INVALIDARG;
  CCALServerModul* modul = nullptr;
  HRESULT hr = Find(listen_id, &modul);
  if (FAILED(hr)) return hr;
  hr = modul->SendAsync(client_id, compress, data, length, user_value, completion, context);
  // This reference covers the queuing only; the completion may run after it has been given back.
  modul->Release();
  return hr;
}

DUVERIN_EXPORT HRESULT CAL_ServerGetConnectionInfo(uint64_t listen_id, uint32_t client_id,
                                                   uint32_t kind, void** out) {
  // Only the pointer is tested; when Find fails, *out keeps its old value.
  if (out == nullptr) return E_INVALIDARG;
  CCALServerModul* modul = nullptr;
  HRESULT hr = Find(listen_id, &modul);
  if (FAILED(hr)) return hr;
  hr = modul->GetConnectionInfo(client_id, kind, out);
  modul->Release();
  return hr;
}

DUVERIN_EXPORT HRESULT CAL_ServerLendTurn() {
  // S_FALSE is a success code, so SUCCEEDED() holds for both results; a caller that needs to know
  // must compare with S_OK.
  return CServDataRPC::LendHandlerTurn() ? S_OK : S_FALSE;
}

}  // extern "C"
