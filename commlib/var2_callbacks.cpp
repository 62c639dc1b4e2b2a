#include "commlib/var2_callbacks.h"

#include "platform/base/errors.h"

namespace {
constexpr LCID kUserDefaultLocale = 0x0400;
}

extern "C" HRESULT GetDispID(LPOLESTR* names, DISPID* dispid, IUnknown* object) {
  if (names == nullptr || dispid == nullptr || object == nullptr) return E_POINTER;
  IDispatch* dispatch = nullptr;
  HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr)) return hr;
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, dispid);
  dispatch->Release();
  return hr;
}

extern "C" HRESULT IVar2_OnDataChanged(IReadVarAsyncCallback2* sink, IDispatch* dispatch,
                                       DISPID* cached, VARIANT first, VARIANT fourth,
                                       VARIANT second, VARIANT third, VARIANT fifth,
                                       VARIANT sixth) {
  if (sink != nullptr) return sink->OnDataChanged(first, second, third, fourth, fifth, sixth);
  if (dispatch == nullptr) return E_INVALIDARG;
  DISPID dispid = 0;
  if (cached != nullptr) {
    dispid = *cached;
  } else {
    OLECHAR name[] = u"OnDataChanged";
    LPOLESTR names[] = {name};
    if (FAILED(GetDispID(names, &dispid, dispatch))) return E_INVALIDARG;
  }
  // Invoke takes the arguments last to first.
  VARIANT args[6] = {sixth, fifth, fourth, third, second, first};
  DISPPARAMS params{args, nullptr, 6, 0};
  return dispatch->Invoke(dispid, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params, nullptr,
                          nullptr, nullptr);
}

extern "C" HRESULT IVar2_OnWriteComplete(IWriteVarAsyncCallback2* sink, IDispatch* dispatch,
                                         DISPID* cached, VARIANT first, VARIANT second) {
  if (sink != nullptr) return sink->OnWriteComplete(first, second);
  if (dispatch == nullptr) return E_INVALIDARG;
  DISPID dispid = 0;
  if (cached != nullptr) {
    dispid = *cached;
  } else {
    OLECHAR name[] = u"OnWriteComplete";
    LPOLESTR names[] = {name};
    if (FAILED(GetDispID(names, &dispid, dispatch))) return E_INVALIDARG;
  }
  // Invoke takes the arguments last to first.
  VARIANT args[2] = {second, first};
  DISPPARAMS params{args, nullptr, 2, 0};
  return dispatch->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params,
                          nullptr, nullptr, nullptr);
}
