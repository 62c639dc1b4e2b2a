// Late-bound calls from type information: ITypeInfo::Invoke, DispInvoke,
// DispGetIDsOfNames, DispGetParam and CreateStdDispatch.
//
// A call is bound by the function's member id and invoke kind in the type
// information of a dual or plain vtable interface (any function of the whole
// chain except IUnknown's and IDispatch's), and carried out with libffi on
// the function's vtable slot of the instance, with the argument types that
// the type library records. With DISPATCH_PROPERTYPUT | PROPERTYPUTREF an
// object value goes to the putref and any other to the put. For a pure
// dispinterface the instance is its IDispatch: a member of the type is
// passed on to the instance's IDispatch::Invoke unchanged. The arguments of DISPPARAMS (reverse
// order; named arguments first, their DISPIDs being parameter positions) are matched to the
// parameters of the function's dispatch view and converted with VariantChangeType; VT_BYREF
// arguments serve [out] and [in, out] parameters without conversion; [retval] goes to pVarResult,
// [lcid] parameters get the locale. A failing HRESULT of the method becomes DISP_E_EXCEPTION with
// EXCEPINFO::scode = that HRESULT, and, when the instance answers ISupportErrorInfo for the
// interface, source, description and help from the thread's error object (GetErrorInfo, taken off
// the thread). Argument errors report the index into rgvarg in *puArgErr.
//
// Ownership: the caller owns DISPPARAMS and every VARIANT in it (callee
// writes go only through VT_BYREF arguments); *pVarResult and the EXCEPINFO
// strings belong to the caller afterwards. Converted copies of arguments
// are freed before returning.
//
// Threads: any thread; the call runs on the calling thread. A process-wide
// cache of prepared call descriptions (per interface of a loaded library)
// is guarded by a mutex held only while looking up or filling it.
//
// Deliberate differences from Windows:
//  - Named arguments are supported for methods and property gets; a property
//    put or putref accepts only DISPID_PROPERTYPUT by name (other names give
//    DISP_E_NONAMEDARGS), and its value must be passed that way (else
//    DISP_E_PARAMNOTOPTIONAL).
//  - Malformed DISPPARAMS (null arrays with non-zero counts, more named
//    arguments than arguments, a named DISPID given twice) fail with
//    E_INVALIDARG or, for the duplicate, DISP_E_PARAMNOTFOUND.
//  - Parameters that OLE Automation cannot express (records, C arrays, raw
//    pointers, strings other than BSTR) make the member fail with
//    DISP_E_BADVARTYPE.
//  - An interface argument for a parameter of a specific interface type is
//    passed after QueryInterface for that interface (DISP_E_TYPEMISMATCH
//    when it does not answer).
//  - ITypeInfo::Invoke and DispInvoke pass LOCALE_USER_DEFAULT to [lcid]
//    parameters; the dispatch objects of CreateStdDispatch pass the locale
//    of their Invoke call.
//  - The error object is read through GetErrorInfo of the apartment library
//    (built after this one) when that library was loaded together with this
//    one, as a dependency of the program or of the same library; otherwise
//    EXCEPINFO gets the scode only.
//  - An [in] VARIANT* parameter given a plain (not VT_BYREF) VARIANT gets a
//    pointer to that argument itself.
//  - DispGetParam refuses VT_VARIANT, VT_EMPTY, VT_NULL and VT_BYREF /
//    VT_ARRAY target types with DISP_E_BADVARTYPE.
#pragma once

#include "platform/com/object_interfaces.h"
#include "platform/com/type_lib.h"

HRESULT DispGetParam(DISPPARAMS* pdispparams, UINT position, VARTYPE vtTarg, VARIANT* pvarResult,
                     UINT* puArgErr);
HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, OLECHAR** rgszNames, UINT cNames, DISPID* rgdispid);
HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                   DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);
// The dispatch object answers IUnknown and IDispatch; with punkOuter it is
// aggregated (its IDispatch delegates IUnknown to the outer object) and
// *ppunkStdDisp is its inner unknown. `pvThis` must stay valid while the
// dispatch object lives; the object holds a reference on `ptinfo`.
HRESULT CreateStdDispatch(IUnknown* punkOuter, void* pvThis, ITypeInfo* ptinfo,
                          IUnknown** ppunkStdDisp);

namespace zyl::platform {

// DispInvoke with the locale that [lcid] parameters receive.
HRESULT InvokeFromTypeInfo(void* instance, ITypeInfo* info, DISPID member, WORD flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepinfo, UINT* arg_err,
                           LCID lcid);

}  // namespace zyl::platform
