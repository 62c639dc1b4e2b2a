// The exported CAL_ client functions of Tibbert and the library's load and
// unload hooks. Handles arrive as 64-bit values of which only the lower
// half counts.
#include "central/access/tibbert/cal_api.h"
#include "central/access/tibbert/cal_client_main.h"
#include "central/access/rpc_client/rpc_client_trace.h"
#include "central/access/tibbert/tibbert_diagnosis.h"

namespace {

uint32_t HandleOf(uint64_t handle) { return static_cast<uint32_t>(handle & 0xFFFFFFFFu); }

__attribute__((constructor)) void TibbertAttach() { SetRpcClientDiagnosisSource(TibbertDiagnosis); }

__attribute__((destructor)) void TibbertDetach() {
  SetRpcClientDiagnosisSource(nullptr);
  TibbertDiagnosisClose();
}

}  // namespace

extern "C" {

HRESULT CAL_ClientInitialize() { return CCALClientMain::Instance().Initialize(); }

HRESULT CAL_ClientUnInitialize() { return CCALClientMain::Instance().UnInitialize(); }

HRESULT CAL_Connect(const WCHAR* network_address, const WCHAR* endpoint, const WCHAR* service_id,
                    const WCHAR* connect_name, uint32_t protocol_flag, CalEventCallback callback,
                    CalAllocFunction allocate, CalFreeFunction release, uint32_t auto_reconnect,
                    uint64_t caller_context, uint32_t timeout_ms, uint64_t reserved,
                    uint64_t* handle_out, uint32_t wait_for_connect) {
  return CCALClientMain::Instance().Connect(
      network_address, endpoint, service_id, connect_name, protocol_flag, callback, allocate,
      release, auto_reconnect, caller_context, timeout_ms, reserved, handle_out, wait_for_connect);
}

HRESULT CAL_Disconnect(uint64_t handle) {
  return CCALClientMain::Instance().Disconnect(HandleOf(handle));
}

HRESULT CAL_ClientSendSync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                           void** answer_data, uint32_t* answer_length, uint32_t) {
  return CCALClientMain::Instance().SendSync(HandleOf(handle), compress, data, length, answer_data,
                                             answer_length);
}

HRESULT CAL_ClientSendAsync(uint64_t handle, uint32_t compress, const void* data, uint32_t length,
                            uint32_t user_value, CalSendCompletion completion,
                            uint64_t caller_context) {
  return CCALClientMain::Instance().SendAsync(HandleOf(handle), compress, data, length, user_value,
                                              completion, caller_context);
}

HRESULT CAL_ClientGetConnectionInfo(uint64_t handle, uint32_t kind, void** out) {
  return CCALClientMain::Instance().GetConnectionInfo(HandleOf(handle), kind, out);
}

}  // extern "C"
