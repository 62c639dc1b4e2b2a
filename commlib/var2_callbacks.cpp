/*
 * Delivers callbacks either through a typed sink interface or, without one, by name through
 * IDispatch::Invoke. Both callback functions try the sink first and otherwise pass a reversed
 * argument array to InvokeMethod, which asks GetDispID for the method's number unless the caller
 * supplied one.
 */
#include "commlib/var2_callbacks.h"

#include <string>

#include "platform/base/errors.h"

namespace {

constexpr LCID kUserDefaultLocale = 0x0400;

// Calls the method `name` of `dispatch` (its DISPID from `cached`, else
// asked for) with `args` given last to first, as Invoke takes them.
HRESULT InvokeMethod(IDispatch* dispatch, DISPID* cached, const OLECHAR* name, LCID locale,
                     VARIANT* args, UINT count) {
  if (dispatch == nullptr) return E_INVALIDARG;
  DISPID dispid = 0;
  if (cached != nullptr) {
    // The caller's number is used unchecked and takes the place of the name; a number looked up
    // below is not stored back.
    dispid = *cached;
  } else {
    // The names array needs writable characters, so the constant name is copied first.
    std::u16string text(name);
    LPOLESTR names[] = {text.data()};
    if (FAILED(GetDispID(names, &dispid, dispatch))) return E_INVALIDARG;
  }
  DISPPARAMS params{args, nullptr, count, 0};
  return dispatch->Invoke(dispid, IID_NULL, locale, DISPATCH_METHOD, &params, nullptr, nullptr,
                          nullptr);
}

}  // namespace

extern "C" HRESULT GetDispID(LPOLESTR* names, DISPID* dispid, IUnknown* object) {
  if (names == nullptr || dispid == nullptr || object == nullptr) return E_POINTER;
  IDispatch* dispatch = nullptr;
  HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr)) return hr;
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, dispid);
  // Gives back the reference that QueryInterface added, whether or not the name was found.
  dispatch->Release();
  return hr;
}

extern "C" HRESULT IVar2_OnDataChanged(IReadVarAsyncCallback2* sink, IDispatch* dispatch,
                                       DISPID* cached, VARIANT first, VARIANT fourth,
                                       VARIANT second, VARIANT third, VARIANT fifth,
                                       VARIANT sixth) {
  // Called with a, b, c, d, e, f after `cached`, the sink receives a, c, d, b, e, f, because b is
  // the fourth value.
  if (sink != nullptr) return sink->OnDataChanged(first, second, third, fourth, fifth, sixth);
  VARIANT args[6] = {sixth, fifth, fourth, third, second, first};
  return InvokeMethod(dispatch, cached, u"OnDataChanged", kUserDefaultLocale, args, 6);
}

extern "C" HRESULT IVar2_OnWriteComplete(IWriteVarAsyncCallback2* sink, IDispatch* dispatch,
                                         DISPID* cached, VARIANT first, VARIANT second) {
  if (sink != nullptr) return sink->OnWriteComplete(first, second);
  VARIANT args[2] = {second, first};
  return InvokeMethod(dispatch, cached, u"OnWriteComplete", LOCALE_SYSTEM_DEFAULT, args, 2);
}
