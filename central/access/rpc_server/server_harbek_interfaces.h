// What the server core's objects share about the central communication
// server's interfaces: their type information for calls between processes,
// and the IDispatch half of the dual interfaces, which these objects answer
// with E_NOTIMPL (they are called through their vtables only).
//
// Threads: any; RegisterHarbekTypeInfo does its work once per process.
#pragma once

#include "harbek.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

// Makes the interfaces of the central communication server's type library
// known to this process (from the type library built with the server core).
// S_OK, or the failure to load it (traced).
HRESULT RegisterHarbekTypeInfo();

// Makes the listed interfaces of a type library file known to this process
// for calls between processes. S_OK, or the failure to load the library.
HRESULT RegisterTypeLibraryInterfaces(const WCHAR* file, const IID* const* iids, size_t count);

// The IDispatch methods of a dual interface I, not implemented.
template <typename I>
class DispatchNotImplemented : public I {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
};
