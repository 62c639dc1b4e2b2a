// Loading type libraries and the ITypeLib / ITypeInfo objects over them.
//
// LoadTypeLib reads a whole file of this platform's format
// (type_lib_format.h), checks it completely and returns an ITypeLib that
// owns the immutable model; every ITypeInfo it hands out keeps the library
// alive. All objects are free-threaded: any thread may call any method.
//
// A dual interface appears as Windows presents it: GetTypeInfo and
// GetTypeInfoOfGuid give its TKIND_DISPATCH view (every function of the chain
// from IUnknown down, FUNC_DISPATCH, [retval] turned into the result, [lcid] parameters left
// out), whose
// GetRefTypeOfImplType(-1) gives the TKIND_INTERFACE view (own functions,
// FUNC_PUREVIRTUAL, oVft = slot * sizeof(void*)). While an ITypeInfo is
// alive, every path to the same type and view yields that same object.
//
// Ownership: TYPEATTR, FUNCDESC, VARDESC and TLIBATTR come from one allocation
// each, valid until the matching Release* call on the same object (or until
// that object is destroyed); BSTRs handed out belong to the caller.
//
// Registration (RegisterTypeLib, LoadRegTypeLib, QueryPathOfRegTypeLib,
// UnRegisterTypeLib) is in type_lib_registration.h; LoadTypeLibEx with
// REGKIND_REGISTER registers the library under the path as given.
//
// Differences from Windows: LoadTypeLib never registers anything, and
// REGKIND_DEFAULT behaves as REGKIND_NONE; a pure dispinterface lists only
// its declared methods and properties (not IUnknown's and IDispatch's, which
// the dispatch view of a dual interface does list, restricted); the standard
// library's IUnknown and IDispatch are built in (stdole2.tlb is no file);
// ITypeInfo::Invoke is described in dispatch_invoke.h; GetTypeComp, GetDllEntry,
// AddressOfMember, CreateInstance and GetMops return E_NOTIMPL; types referred to from imported IDL files are
// copied into the library that uses them (only stdole's IUnknown and IDispatch
// are referred to across libraries). LoadTypeLib with a name without a
// directory that does not exist as given is looked for in the library
// directory.
#pragma once

#include "platform/com/type_lib_interfaces.h"
#include "platform/com/type_lib_model.h"

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);

namespace zyl::platform {

// Makes an ITypeLib over bytes already in memory (same checks as
// LoadTypeLib). `path` is what registration records for it.
HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib);

// The model behind one of our ITypeInfo objects (nullptr for others), and the
// type it presents: the function list as that view shows it. For generic
// proxies and stubs that need slots, array links and types without FUNCDESCs.
struct TypeInfoView {
  std::shared_ptr<const tlb::LibraryModel> lib;
  const tlb::TypeModel* type = nullptr;
  bool dispatch_view = false;  // a dual interface seen as TKIND_DISPATCH
  const std::vector<tlb::FuncModel>* funcs = nullptr;
};
bool GetTypeInfoView(ITypeInfo* info, TypeInfoView* out);

}  // namespace zyl::platform
