/*
 * Forwards listen, stop, send and information calls to a table of provider functions, any of which
 * may be null. StartListen records the free function that SendData later needs for a buffer the
 * provider did not take. Information codes 16 and 17 are answered from the constructor's values
 * without asking the provider.
 */
#include "central/server/stub_function_binding.h"

#include "central/access/channel/qve_telegram.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

// Any other result, even a failing one, counts as buffer taken. Adding a code that a provider
// returns after taking the buffer would free it twice.
bool QvEProviderKeptNoBuffer(HRESULT hr) {
  return hr == PAL_E_INVALID_ARG || hr == E_POINTER || hr == E_UNEXPECTED;
}

CQvEFunctionBinding::CQvEFunctionBinding(const QvEProviderFunctions& functions,
                                         uint32_t protocol_flag, std::u16string protocol_name)
    : functions_(functions), protocol_flag_(protocol_flag), protocol_name_(std::move(protocol_name)) {}

ULONG CQvEFunctionBinding::AddRef() { return ++refs_; }

ULONG CQvEFunctionBinding::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CQvEFunctionBinding::IsLoaded() {
  return functions_.listen != nullptr ? S_OK : PAL_E_PROTOCOL_UNAVAILABLE;
}

HRESULT CQvEFunctionBinding::StartListen(const WCHAR* endpoint, PalServerCallback callback,
                                         PalAllocFunction alloc, PalFreeFunction free_fn,
                                         ULONG64 context, ULONG64* listen_handle) {
  if (listen_handle == nullptr || functions_.listen == nullptr) return E_INVALIDARG;
  // Stored before the provider starts, because a send may follow as soon as it listens.
  free_.store(free_fn);
  return functions_.listen(endpoint, callback, alloc, free_fn, context, listen_handle);
}

HRESULT CQvEFunctionBinding::StopListen(ULONG64 listen_handle) {
  if (functions_.stop_listen == nullptr) return E_FAIL;
  return functions_.stop_listen(listen_handle);
}

HRESULT CQvEFunctionBinding::SendData(ULONG64 listen_handle, DWORD client_id, void* data,
                                      DWORD length) {
  HRESULT hr = E_FAIL;
  if (functions_.send != nullptr) hr = functions_.send(listen_handle, client_id, data, length);
  // A missing entry point needs its own test: hr is then E_FAIL, which the function above does not
  // count as a kept buffer.
  if (functions_.send == nullptr || QvEProviderKeptNoBuffer(hr)) {
    PalFreeFunction free_fn = free_.load();
    if (free_fn == nullptr) free_fn = QvETransportFree;
    free_fn(data);
  }
  return hr;
}

HRESULT CQvEFunctionBinding::GetConnectionInfo(ULONG64 listen_handle, DWORD client_id, DWORD code,
                                               VARIANT* value) {
  if (value == nullptr) return E_FAIL;
  if (code == 16) {
    value->vt = VT_I4;
    value->lVal = static_cast<LONG>(protocol_flag_);
    return S_OK;
  }
  if (code == 17) {
    value->vt = VT_BSTR;
    // The caller owns the new string and frees it.
    value->bstrVal = SysAllocStringLen(protocol_name_.data(), static_cast<UINT>(protocol_name_.size()));
    return S_OK;
  }
  if (functions_.connection_info == nullptr) return E_FAIL;
  return functions_.connection_info(listen_handle, client_id, code, value);
}
