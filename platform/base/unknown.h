// IUnknown: the root of every COM interface.
//
// Interfaces are abstract classes without a virtual destructor whose methods
// sit in their documented slot order, so a vtable of this platform has the
// same slot layout as the interface definition.
#pragma once

#include "platform/base/types.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
  STDMETHOD_(ULONG, AddRef)() PURE;
  STDMETHOD_(ULONG, Release)() PURE;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
using LPUNKNOWN = IUnknown*;

// Forward declarations of interfaces that OLE Automation types refer to.
struct IDispatch;
struct ITypeInfo;
struct ITypeLib;
struct IRecordInfo;
