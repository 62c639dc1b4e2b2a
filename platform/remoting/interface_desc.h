// Descriptions of interfaces for calls between processes, built from type
// information: for each slot, how every parameter travels (its wire kind,
// direction and libffi type) and a proxy vtable of libffi closures.
//
// What can travel: integers, floats, enumerations, CY, DATE, DECIMAL, BSTR,
// VARIANT, SAFEARRAY(...), interface pointers (also [iid_is] void**),
// records made only of such scalars when passed by pointer (a GUID, REFIID),
// and one level of pointer to any of these for [out] and [in, out]
// parameters; an [in] pointer to a scalar with [size_is(n)] (a 32-bit n)
// travels as an array of n elements. A method with any other parameter stays in the vtable but
// answers E_NOTIMPL through a proxy. Interfaces derived from IDispatch
// (dual) get their own methods remoted and IDispatch's as well; a pure
// dispinterface travels as IDispatch.
//
// Standard interfaces that have no type library are described here:
// IDispatch (GetTypeInfoCount, GetIDsOfNames, and Invoke with its
// DISPPARAMS, by-reference arguments coming back, EXCEPINFO and argument
// error index; GetTypeInfo answers E_NOTIMPL, type information does not
// cross processes), IClassFactory, ISupportErrorInfo,
// IConnectionPointContainer, IConnectionPoint, IEnumConnections,
// IEnumConnectionPoints, IEnumVARIANT, IEnumUnknown, IEnumString,
// ISequentialStream, IStream, IPersist, IPersistStream, IParseDisplayName,
// IMoniker (Reduce and Enum answer E_NOTIMPL through a proxy) and IBindCtx
// (the bind options and the running-object table stay local). Their arrays
// ([size_is], [length_is]) and records (CONNECTDATA, STATSTG, EXCEPINFO)
// travel by their own kinds.
//
// Descriptions are made once per interface and kept for the life of the
// process. Threads: any; a mutex guards the cache and is not held while
// type information is read.
#pragma once

#include <ffi.h>

#include <memory>
#include <vector>

#include "platform/base/unknown.h"

namespace zyl::platform::remoting {

enum class WireKind : unsigned char {
  kScalar,          // `size` raw bytes
  kBstr,
  kVariant,
  kSafeArray,
  kInterface,       // `iid`
  kInterfaceIidIs,  // the IID is parameter `iid_param` (a REFIID)
  kPointer,         // to `pointee` (which is not a pointer)
  kArray,           // of `pointee`: [size_is(size_param)], [length_is(*length_param)]
  kRecord,          // `size` bytes with `fields`
  kLpwstr,          // a CoTaskMemAlloc'ed string
  kDispParams,      // DISPPARAMS: by-reference arguments come back
};

struct WireType;

struct WireField {
  unsigned offset = 0;
  std::shared_ptr<WireType> type;
};

struct WireType {
  WireKind kind = WireKind::kScalar;
  unsigned size = 0;
  IID iid{};
  int iid_param = -1;
  std::shared_ptr<WireType> pointee;
  int size_param = -1;    // kArray: the element count (an [in] integer)
  int length_param = -1;  // kArray [out]: the count filled (an [out] ULONG*), or all
  std::vector<WireField> fields;  // kRecord
  // An [out] value the callee filled, before it travels back (EXCEPINFO's
  // deferred fill-in).
  void (*prepare)(void* value) = nullptr;
  bool no_aggregation = false;  // an [in] pointer that must be null (pUnkOuter)
};

struct WireParam {
  WireType type;
  bool in = true;
  bool out = false;
  bool optional = false;  // an [out] pointer the caller may leave null
};

struct WireMethod {
  int slot = 0;
  bool supported = false;
  ffi_cif cif{};
  std::vector<ffi_type*> arg_types;  // [0] is the interface pointer
  ffi_type* result = nullptr;
  std::vector<WireParam> params;
};

struct WireInterface {
  IID iid{};
  std::vector<void*> layout;  // offset to top, C++ type information, slots
  std::vector<std::unique_ptr<WireMethod>> methods;  // by slot; null for 0-2
  void* const* entries() const { return layout.data() + 2; }
};

struct ProxyEntries {
  void* query_interface;
  void* add_ref;
  void* release;
  void (*call)(ffi_cif* cif, void* result, void** args, void* method);
};

// The description of `iid`, or null when there is none. The entry points
// are those of the first call (the process has one proxy implementation).
const WireInterface* WireInterfaceFor(REFIID iid, const ProxyEntries& entries);

}  // namespace zyl::platform::remoting
