// The multiplexer's side of the mux client in tests and benchmarks: an
// IQvRedundancyNotify whose StateNotification hands each told value to
// the derived class. Made with zyl::com::Object<T>::New (no module).
#pragma once

#include "platform/comkit/object.h"
#include "thistow.h"

namespace zyl::test {

class MultiplexerDouble : public zyl::com::ObjectRoot, public IQvRedundancyNotify {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IQvRedundancyNotify>>;

  STDMETHODIMP StateNotification(LONG id, QvMossgraveEnum state) override {
    OnTold(id, static_cast<int>(state));
    return S_OK;
  }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  // On the thread that tells the value.
  virtual void OnTold(LONG id, int value) = 0;
};

}  // namespace zyl::test
