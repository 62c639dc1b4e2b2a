// Cross-apartment proxies: the client side of an exported object in one
// apartment.
//
// A ProxyManager is the identity (IUnknown) of one exported object in one
// client apartment; it owns the interface proxies made for it, one per
// interface asked for. Each interface proxy is a small record whose vtable
// comes from the interface's MethodTable: slots 0-2 go back to the manager
// (one reference count for the whole object, as on Windows), every other
// slot is a libffi closure that runs the call in the object's home
// apartment (RunInApartment), translating interface pointers on the way:
// [in] interfaces arrive in the home apartment as proxies to the caller's
// apartment (or as the object itself when it lives there), [out] interfaces
// come back the same way. A failing call brings the callee's error object
// along (error_info.h).
//
// The manager holds the ExportedObject; the last Release of the manager
// frees the proxies and lets go of the export, which releases the real
// object in its apartment. QueryInterface for an interface without a
// description answers E_NOINTERFACE, as Windows does without a proxy.
//
// Threads: a proxy may be used from any thread of its apartment (and, as on
// Windows, misuse from other apartments is not detected). A process-wide
// mutex guards the (apartment, object) -> manager table; each manager has a
// mutex for its proxy list. No lock is held while a call runs.
//
// What is translated: interface pointers as direct parameters, behind one
// [out] pointer, in VARIANTs passed by value or by VARIANT*, and in the
// DISPPARAMS of IDispatch::Invoke. Everything else is passed as it is: both
// apartments share the process's memory and allocators, so BSTRs, arrays
// and [out] buffers need no copy. Interface pointers inside SAFEARRAYs,
// records or VT_BYREF VARIANTs, and the ITypeInfo of
// IDispatch::GetTypeInfo (free-threaded here), pass untranslated.
//
// Each proxy vtable carries C++ type information for the interface's name
// in the global namespace (as zylidl declares interfaces), so that builds
// with the sanitizer's dynamic-type check accept calls through proxies.
//
// A disconnection (CoDisconnectObject, also by the object itself inside a
// call) waits for the calls running on the object: the last of them
// releases it. Difference from Windows: a proxy checks nothing about the
// thread that calls it.
#pragma once

#include "platform/apartment/object_export.h"
