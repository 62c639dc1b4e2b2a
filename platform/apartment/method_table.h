// Call descriptions of interfaces for generic cross-apartment proxies: one
// MethodTable per interface, built from type information (a registered type
// library, HKCR\Interface\{iid}\TypeLib, or type information registered
// with RegisterInterfaceTypeInfo) or, for a few standard interfaces that
// have no type library (IDispatch, IClassFactory, ISupportErrorInfo,
// IConnectionPointContainer, IConnectionPoint), written here.
//
// A table holds the proxy vtable: slots 0-2 are the proxy's own IUnknown
// functions, every other slot a libffi closure that calls the proxy call
// handler with the slot's SlotInfo. Tables are made once per interface and
// kept for the life of the process (proxies point at them without counting).
//
// Threads: MethodTableFor may be called on any thread; a mutex guards the
// table cache and is not held while type information is read.
#pragma once

#include <ffi.h>

#include <algorithm>
#include <memory>
#include <typeinfo>
#include <vector>

#include "platform/base/unknown.h"

struct ITypeInfo;

namespace zyl::platform::com {

enum class ParamKind : unsigned char {
  kPlain,              // copied as is (same process: pointers stay valid)
  kInInterface,        // [in] interface pointer
  kOutInterface,       // [out] or [in, out] pointer to an interface pointer
  kOutInterfaceIidIs,  // [out] void** whose IID is another (REFIID) argument
  kAggregator,         // pUnkOuter: must be null across apartments
  kVariant,            // [in] VARIANT by value
  kVariantPointer,     // VARIANT* ([in], [out] or both)
  kDispParams,         // DISPPARAMS* of IDispatch::Invoke
};

struct ParamInfo {
  ParamKind kind = ParamKind::kPlain;
  bool in = true;
  bool out = false;
  IID iid{};
  int iid_param = -1;
};

struct SlotInfo {
  int slot = 0;
  ffi_cif cif{};
  std::vector<ffi_type*> arg_types;  // [0] is the interface pointer
  ffi_type* result = nullptr;
  bool integer_result = false;  // an HRESULT (or other integer) comes back
  std::vector<ParamInfo> params;
  bool has_interfaces = false;  // some parameter needs translation
};

struct MethodTable {
  IID iid{};
  // The vtable as the C++ ABI lays it out: offset to top (0), the type
  // information of the interface (so that the sanitizer's dynamic-type check
  // sees a proxy of IFoo as an IFoo), then the slots. Proxies point at
  // entries().
  std::vector<void*> layout;
  std::vector<std::unique_ptr<SlotInfo>> slots;  // by slot; null for 0-2
  void* const* entries() const { return layout.data() + 2; }
};

struct ProxyEntryPoints {
  void* query_interface;
  void* add_ref;
  void* release;
  void (*call)(ffi_cif* cif, void* result, void** args, void* slot_info);
};

// The table of `iid`, or null when no description of it is known.
const MethodTable* MethodTableFor(REFIID iid, const ProxyEntryPoints& entry);

// A libffi closure calling `call` through `cif` with `user_data`: its code
// address, or null when none can be made. The closure is never freed.
void* MakeProxyClosure(ffi_cif* cif, void (*call)(ffi_cif*, void*, void**, void*),
                       void* user_data);

// Fills `layout` with a proxy vtable as the C++ ABI lays it out: offset to
// top (0), `type`, then the slots. Slots 0-2 are the entries' IUnknown
// functions; every other slot i is a closure calling `entries.call` with
// (*slots)[i]->cif and (*slots)[i]. `slots` (null for 0-2) grows to at least
// three. False when a slot from 3 on is missing (the description is
// incomplete) or a closure cannot be made. Shared by the proxies between
// apartments and those between processes.
template <class Entries, class Slot>
bool LayOutProxyVtable(const Entries& entries, const std::type_info* type,
                       std::vector<std::unique_ptr<Slot>>* slots, std::vector<void*>* layout) {
  size_t count = std::max<size_t>(3, slots->size());
  slots->resize(count);
  layout->assign(count + 2, nullptr);
  (*layout)[1] = const_cast<std::type_info*>(type);
  void** vtable = layout->data() + 2;
  vtable[0] = entries.query_interface;
  vtable[1] = entries.add_ref;
  vtable[2] = entries.release;
  for (size_t i = 3; i < count; ++i) {
    Slot* slot = (*slots)[i].get();
    if (!slot) return false;
    vtable[i] = MakeProxyClosure(&slot->cif, entries.call, slot);
    if (!vtable[i]) return false;
  }
  return true;
}

}  // namespace zyl::platform::com

namespace zyl::platform {

// The type information describing `iid` (registered with
// RegisterInterfaceTypeInfo or through the registry's Interface key), with
// one reference for the caller, or null. For the process-crossing proxies.
ITypeInfo* TypeInfoForInterface(REFIID iid);

// The C++ type information a proxy vtable of `iid` carries (as for the
// proxies made here), or null when `iid` has no description. Made once
// per interface name and kept for the life of the process.
const std::type_info* CxxTypeForInterface(REFIID iid);

// The libffi type of a value of `vt` as the calling convention passes it
// (VARIANT and DECIMAL by value as their structures, strings and interface
// pointers as pointers), or null for a VARTYPE that is no plain value
// (VT_USERDEFINED included).
ffi_type* FfiTypeOfVarType(VARTYPE vt);

// The C++ type information for the interface that `info` describes (its
// name, derived from its base's), as CxxTypeForInterface makes it, for
// vtables laid out from descriptions this process loaded itself. Null when
// `info` cannot be read.
const std::type_info* CxxTypeForTypeInfo(ITypeInfo* info);

// Makes `info` (an interface, dual or dispinterface type) the description
// used for proxies of `iid` in this process, whether or not its library is
// registered. The type information is kept for the life of the process.
HRESULT RegisterInterfaceTypeInfo(REFIID iid, ITypeInfo* info);

}  // namespace zyl::platform
