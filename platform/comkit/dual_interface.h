// DualInterface<I, Lib>: IDispatch of a dual interface from its type
// library.
//
// A class implements the vtable methods of its dual interface I and
// derives from DualInterface<I, kLib> in place of I; GetTypeInfoCount,
// GetTypeInfo, GetIDsOfNames and Invoke then come from the type information
// of I in the type library kLib (registered, or a file), with Invoke going
// through the platform's DispInvoke on the object's I. The interface map
// lists Implements<I> and ImplementsVia<IDispatch, I>.
//
// The type information is loaded on first use and kept for the process
// (one per interface and library); a library that cannot be loaded yet is
// tried again on the next call. Threads: any thread.
#pragma once

#include <atomic>

#include "platform/base/errors.h"
#include "platform/com/dispatch_invoke.h"
#include "platform/com/type_lib.h"
#include "platform/com/uuid_of.h"

namespace zyl::com {

// Where a type library comes from: the file when `file` is set (a path, or
// a file name looked for in the library directory), else the registration
// of `libid` with the version.
struct TypeLibrary {
  const GUID* libid = nullptr;
  WORD major = 1;
  WORD minor = 0;
  const char16_t* file = nullptr;
};

// The loaded library (one reference for the caller).
HRESULT LoadTypeLibrary(const TypeLibrary& lib, ITypeLib** out);
// The type information of `iid` in `lib` (one reference for the caller),
// cached for the process.
HRESULT GetTypeInfoOf(const TypeLibrary& lib, REFIID iid, ITypeInfo** out);

template <typename I, const TypeLibrary& Lib>
class DualInterface : public I {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_INVALIDARG;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    ITypeInfo* info = nullptr;
    HRESULT hr = Info(&info);
    if (FAILED(hr)) return hr;
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
  }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                             DISPID* rgDispId) override {
    if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = Info(&info);
    if (FAILED(hr)) return hr;
    return DispGetIDsOfNames(info, rgszNames, cNames, rgDispId);
  }
  STDMETHODIMP Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                      DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                      UINT* puArgErr) override {
    if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = Info(&info);
    if (FAILED(hr)) return hr;
    return zyl::platform::InvokeFromTypeInfo(static_cast<I*>(this), info, dispIdMember, wFlags,
                                             pDispParams, pVarResult, pExcepInfo, puArgErr, lcid);
  }

 private:
  // Not counted: the cache keeps the type information for the process.
  static HRESULT Info(ITypeInfo** out) {
    static std::atomic<ITypeInfo*> cached{nullptr};
    ITypeInfo* info = cached.load(std::memory_order_acquire);
    if (info == nullptr) {
      HRESULT hr = GetTypeInfoOf(Lib, zyl::platform::uuid_of<I>(), &info);
      if (FAILED(hr)) return hr;
      info->Release();  // the process-wide cache holds it
      cached.store(info, std::memory_order_release);
    }
    *out = info;
    return S_OK;
  }
};

}  // namespace zyl::com
