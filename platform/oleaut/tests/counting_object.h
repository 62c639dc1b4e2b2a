// A COM object for tests that counts its references and answers IDispatch
// with a fixed DISPID_VALUE property. It is never freed by Release, so a test
// can read the count after the last reference is gone.
#pragma once

#include "platform/base/errors.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/variant.h"

namespace zyl::platform::testing {

class CountingObject : public IDispatch {
 public:
  // `dispatch`: whether QueryInterface answers IID_IDispatch.
  explicit CountingObject(bool dispatch = true) : dispatch_(dispatch) { VariantInit(&value_); }
  ~CountingObject() { VariantClear(&value_); }

  ULONG refs() const { return refs_; }
  void set_value(const VARIANT& v) { VariantCopy(&value_, &v); }
  int invokes() const { return invokes_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || (dispatch_ && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    *pctinfo = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    ++invokes_;
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !params || params->cArgs != 0)
      return DISP_E_MEMBERNOTFOUND;
    if (value_.vt == VT_EMPTY) return DISP_E_MEMBERNOTFOUND;
    return result ? VariantCopy(result, &value_) : S_OK;
  }

 private:
  bool dispatch_;
  ULONG refs_ = 1;
  int invokes_ = 0;
  VARIANT value_;
};

}  // namespace zyl::platform::testing
