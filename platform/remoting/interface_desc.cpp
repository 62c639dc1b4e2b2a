/*
 * Builds, for an interface ID, a table of its methods from slot 3 up: a libffi call signature for
 * each one and a description of how its parameters travel. WireInterfaceFor looks in a
 * process-wide cache first, then tries the hand-written tables of AddBuiltin, and falls back to
 * AddFromTypeInfo, which walks type information from the base interface down and turns each
 * parameter into a WireType through Describe. Both routes store their methods by slot through Put.
 * The finished table gets its proxy vtable layout before it is published under the cache's mutex,
 * and from then on it is shared, constant and never freed.
 */
#include "platform/remoting/interface_desc.h"

#include <cstddef>
#include <map>
#include <mutex>

#include "platform/apartment/method_table.h"
#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/com/object_interfaces.h"
#include "platform/com/type_info_holders.h"
#include "platform/com/type_lib.h"
#include "platform/oleaut/dispatch.h"

namespace zyl::platform::remoting {
namespace {

// The mutex guards the map only. Entries are added and never replaced or erased, so a table
// pointer stays valid after the lock is dropped.
struct Cache {
  std::mutex mu;
  std::map<IID, const WireInterface*, GuidLess> tables;
};
// Allocated once and deliberately never deleted, so the mutex and the tables outlive static
// destruction and late calls still find them.
Cache& C() {
  static Cache* c = new Cache;
  return *c;
}

// A VARIANT passed by value, described to libffi as a struct of three 8-byte words, 24 bytes in
// all. The element array and the type are static because libffi keeps pointers to them rather than
// copies.
ffi_type* VariantFfi() {
  static ffi_type* elements[] = {&ffi_type_uint64, &ffi_type_uint64, &ffi_type_uint64, nullptr};
  static ffi_type type{0, 0, FFI_TYPE_STRUCT, elements};
  // The type starts with size and alignment 0, and preparing a throwaway call signature makes
  // libffi compute them. Doing it in a static initializer means it happens once, under the
  // language's own locking, so later signatures on different threads only read the shared type.
  static bool laid = [] {
    ffi_cif cif;
    ffi_type* t = &type;
    return ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 1, &ffi_type_void, &t) == FFI_OK;
  }();
  (void)laid;
  return &type;
}

// Doubles as the test for a plain scalar: null means that the type needs other handling. VT_BOOL
// is a signed 16-bit value, VT_CY travels as its 64-bit integer, and the pointer-sized integers
// are taken as 64-bit.
ffi_type* ScalarFfi(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2: case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4: case VT_UINT: return &ffi_type_uint32;
    case VT_I8: case VT_CY: case VT_INT_PTR: return &ffi_type_sint64;
    case VT_UI8: case VT_UINT_PTR: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8: case VT_DATE: return &ffi_type_double;
    default: return nullptr;
  }
}

bool Describe(ITypeInfo* ti, const TYPEDESC& td, WireType* out, ffi_type** ffi, int depth);

// A record made only of scalar fields: its size.
bool ScalarRecord(ITypeInfo* rec, const TYPEATTR* attr, unsigned* size, int depth) {
  // Records can nest through Describe, which calls back here with a greater depth; the limit ends
  // runaway or circular definitions.
  if (depth > 8) return false;
  for (WORD i = 0; i < attr->cVars; ++i) {
    VARDESC* vd = nullptr;
    if (FAILED(rec->GetVarDesc(i, &vd)) || !vd) return false;
    WireType field;
    ffi_type* f = nullptr;
    const TYPEDESC& td = vd->elemdescVar.tdesc;
    // A fixed array counts as scalar when its element type does. Any other field must come out of
    // Describe as kScalar, so a record holding a BSTR, a pointer or an interface is refused: its
    // bytes would mean nothing in another process.
    bool ok = td.vt == VT_CARRAY ? td.lpadesc && ScalarFfi(td.lpadesc->tdescElem.vt) != nullptr
                                 : Describe(rec, td, &field, &f, depth + 1) &&
                                       field.kind == WireKind::kScalar;
    rec->ReleaseVarDesc(vd);
    if (!ok) return false;
  }
  *size = attr->cbSizeInstance;
  // The size comes from the type information, not from adding up the fields, so padding is
  // included. Empty records and those above 256 bytes are refused.
  return *size > 0 && *size <= 256;
}

// Fills in two views of one type: `out` says how the value travels and `ffi` how it is passed in
// the call. On false neither may be relied on, as they can be partly written. The depth starts at
// 0 for a parameter and grows through pointers, aliases and record fields.
bool Describe(ITypeInfo* ti, const TYPEDESC& td, WireType* out, ffi_type** ffi, int depth) {
  if (depth > 16) return false;
  if (ffi_type* s = ScalarFfi(td.vt)) {
    out->kind = WireKind::kScalar;
    out->size = static_cast<unsigned>(s->size);
    *ffi = s;
    return true;
  }
  switch (td.vt) {
    case VT_BSTR:
      out->kind = WireKind::kBstr;
      *ffi = &ffi_type_pointer;
      return true;
    case VT_VARIANT:
      out->kind = WireKind::kVariant;
      *ffi = VariantFfi();
      return true;
    case VT_SAFEARRAY:
      out->kind = WireKind::kSafeArray;
      *ffi = &ffi_type_pointer;
      return true;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      out->kind = WireKind::kInterface;
      out->iid = td.vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch;
      *ffi = &ffi_type_pointer;
      return true;
    case VT_USERDEFINED: {
      ScopedTypeInfo ref;
      if (FAILED(ti->GetRefTypeInfo(td.hreftype, &ref.ti)) || !ref.ti) return false;
      ScopedTypeAttr attr(ref.ti);
      if (!attr) return false;
      // An enum is passed as a 32-bit integer whatever its constants are.
      if (attr->typekind == TKIND_ENUM) {
        out->kind = WireKind::kScalar;
        out->size = 4;
        *ffi = &ffi_type_sint32;
        return true;
      }
      if (attr->typekind == TKIND_ALIAS)
        return Describe(ref.ti, attr->tdescAlias, out, ffi, depth + 1);
      if (attr->typekind == TKIND_RECORD && depth > 0) {  // only behind a pointer
        unsigned size = 0;
        if (!ScalarRecord(ref.ti, attr.operator->(), &size, depth)) return false;
        out->kind = WireKind::kScalar;
        out->size = size;
        *ffi = nullptr;
        return true;
      }
      return false;
    }
    // `IFoo*` becomes kInterface itself, so `IFoo**` becomes kPointer to kInterface and `BSTR*`
    // becomes kPointer to kBstr. The argument is a machine pointer in each case, so the ffi type
    // found for the pointee is dropped.
    case VT_PTR: {
      if (!td.lptdesc) return false;
      const TYPEDESC& inner = *td.lptdesc;
      *ffi = &ffi_type_pointer;
      if (inner.vt == VT_VOID) {  // void**: [iid_is] is filled in by the caller
        return false;
      }
      if (inner.vt == VT_USERDEFINED) {  // an interface pointer?
        ScopedTypeInfo ref;
        if (FAILED(ti->GetRefTypeInfo(inner.hreftype, &ref.ti)) || !ref.ti) return false;
        ScopedTypeAttr attr(ref.ti);
        if (attr && (attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH)) {
          out->kind = WireKind::kInterface;
          out->iid = attr->guid;
          return true;
        }
      }
      // Has to be caught before the recursion below, which would see a bare `void*` and refuse it.
      // The IID parameter isn't known yet; AddFromTypeInfo links it once all parameters are read.
      if (inner.vt == VT_PTR && inner.lptdesc && inner.lptdesc->vt == VT_VOID) {
        out->kind = WireKind::kPointer;
        out->pointee = std::make_shared<WireType>();
        out->pointee->kind = WireKind::kInterfaceIidIs;
        return true;
      }
      auto pointee = std::make_shared<WireType>();
      ffi_type* unused = nullptr;
      if (!Describe(ti, inner, pointee.get(), &unused, depth + 1)) return false;
      // Refuses a second level of plain pointers such as `long**`. Interface pointers pass,
      // because their inner pointer was already folded into kInterface.
      if (pointee->kind == WireKind::kPointer) return false;
      out->kind = WireKind::kPointer;
      out->pointee = std::move(pointee);
      return true;
    }
    default:
      return false;
  }
}

// Methods are indexed by vtable slot, so slots not described are left as null entries. Slots 0 to
// 2, the IUnknown methods, are such gaps, since descriptions start at 3. A second method for the
// same slot replaces the first.
void Put(WireInterface* t, std::unique_ptr<WireMethod> m) {
  size_t slot = static_cast<size_t>(m->slot);
  if (t->methods.size() <= slot) t->methods.resize(slot + 1);
  t->methods[slot] = std::move(m);
}

// ---------------------------------------------------------------------------
// Standard interfaces without a type library, written out here.

std::shared_ptr<WireType> Shared(WireType t) { return std::make_shared<WireType>(std::move(t)); }

// Leaves `kind` at its default, which must be kScalar. The size may exceed a machine word when the
// value sits behind a pointer; it is then a block of bytes copied as is.
WireType Scalar(unsigned size) {
  WireType t;
  t.size = size;
  return t;
}
WireType Kind(WireKind kind) {
  WireType t;
  t.kind = kind;
  return t;
}
WireType Itf(const IID& iid) {
  WireType t;
  t.kind = WireKind::kInterface;
  t.iid = iid;
  return t;
}
WireType Ptr(WireType pointee) {
  WireType t;
  t.kind = WireKind::kPointer;
  t.pointee = Shared(std::move(pointee));
  return t;
}
// `size_param` and `length_param` are zero-based positions in the method's parameter list, not
// counting the object pointer. The first gives the capacity, the second the number of elements
// actually filled in; -1 means there is no separate length.
WireType Array(WireType element, int size_param, int length_param = -1) {
  WireType t;
  t.kind = WireKind::kArray;
  t.pointee = Shared(std::move(element));
  t.size_param = size_param;
  t.length_param = length_param;
  return t;
}
// Lists the fields by byte offset within a record of `size` bytes. Bytes that no field covers,
// such as padding, are not described.
WireType Record(unsigned size, std::initializer_list<std::pair<unsigned, WireType>> fields) {
  WireType t;
  t.kind = WireKind::kRecord;
  t.size = size;
  for (const auto& [offset, type] : fields) t.fields.push_back({offset, Shared(type)});
  return t;
}

WireParam In(WireType t) { return {std::move(t), true, false}; }
WireParam Out(WireType t) { return {std::move(t), false, true}; }
WireParam InOut(WireType t) { return {std::move(t), true, true}; }
// The extra flag marks results that a caller may decline by passing a null pointer, such as the
// byte count of a stream read.
WireParam OptOut(WireType t) { return {std::move(t), false, true, true}; }

// Everything except VARIANTs and scalars is passed as a pointer. Scalars are taken as unsigned of
// the same width, and any size other than 1, 2 or 4 as 64-bit, so larger blocks must be wrapped in
// Ptr.
ffi_type* FfiOf(const WireType& t) {
  if (t.kind == WireKind::kVariant) return VariantFfi();
  if (t.kind != WireKind::kScalar) return &ffi_type_pointer;
  switch (t.size) {
    case 1: return &ffi_type_uint8;
    case 2: return &ffi_type_uint16;
    case 4: return &ffi_type_uint32;
    default: return &ffi_type_uint64;
  }
}

// A method returning an HRESULT with the parameters given.
void AddMethod(WireInterface* t, int slot, std::vector<WireParam> params, bool supported = true) {
  auto m = std::make_unique<WireMethod>();
  m->slot = slot;
  m->supported = supported;
  m->result = &ffi_type_sint32;
  // Argument 0 is the object pointer, so parameter i is libffi argument i + 1.
  m->arg_types.push_back(&ffi_type_pointer);
  for (const WireParam& p : params) m->arg_types.push_back(FfiOf(p.type));
  m->params = std::move(params);
  // The signature keeps the address of the `arg_types` buffer, so that vector must not change from
  // here on. Moving the unique_ptr into the table is fine, as the method itself stays where it is.
  ffi_prep_cif(&m->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(m->arg_types.size()), m->result,
               m->arg_types.data());
  Put(t, std::move(m));
}

// A REFIID is a pointer to a 16-byte block, the same shape that AddFromTypeInfo looks for when it
// pairs a `void**` with its IID.
const WireType kRefIid = Ptr(Scalar(sizeof(IID)));
const WireType kUlong = Scalar(4);

// The deferred fill-in of an EXCEPINFO runs before it travels.
void FillInExcepInfo(void* value) {
  auto* e = static_cast<EXCEPINFO*>(value);
  if (e->pfnDeferredFillIn) {
    auto fill = e->pfnDeferredFillIn;
    // Cleared before the call so that the fill-in can't run twice on the same structure.
    e->pfnDeferredFillIn = nullptr;
    fill(e);
  }
}

WireType ExcepInfoType() {
  static_assert(sizeof(EXCEPINFO) == 64 && offsetof(EXCEPINFO, scode) == 56);
  // The reserved pointer and the deferred fill-in pointer are left out of the fields: an address
  // from one process is of no use in another. That is why the fill-in has to run first, through
  // `prepare`.
  WireType t = Record(sizeof(EXCEPINFO), {{offsetof(EXCEPINFO, wCode), Scalar(2)},
                                          {offsetof(EXCEPINFO, wReserved), Scalar(2)},
                                          {offsetof(EXCEPINFO, bstrSource), Kind(WireKind::kBstr)},
                                          {offsetof(EXCEPINFO, bstrDescription), Kind(WireKind::kBstr)},
                                          {offsetof(EXCEPINFO, bstrHelpFile), Kind(WireKind::kBstr)},
                                          {offsetof(EXCEPINFO, dwHelpContext), Scalar(4)},
                                          {offsetof(EXCEPINFO, scode), Scalar(4)}});
  t.prepare = &FillInExcepInfo;
  return t;
}

void AddDispatch(WireInterface* t) {
  AddMethod(t, 3, {Out(Ptr(kUlong))});
  // Type information does not cross processes.
  AddMethod(t, 4, {In(kUlong), In(kUlong), Out(Ptr(Itf(IID_ITypeInfo)))}, false);
  // Both arrays take their count from parameter 2: with three names, three strings go in and three
  // 4-byte DISPIDs come back.
  AddMethod(t, 5, {In(kRefIid), In(Array(Kind(WireKind::kLpwstr), 2)), In(kUlong), In(kUlong),
                   Out(Array(Scalar(4), 2))});
  AddMethod(t, 6, {In(Scalar(4)), In(kRefIid), In(kUlong), In(Scalar(2)),
                   InOut(Ptr(Kind(WireKind::kDispParams))), OptOut(Ptr(Kind(WireKind::kVariant))),
                   OptOut(Ptr(ExcepInfoType())), OptOut(Ptr(kUlong))});
}

// Next, Skip, Reset and Clone of an enumerator of `element`.
void AddEnumerator(WireInterface* t, const IID& iid, WireType element) {
  // Parameter 0 is the number asked for and parameter 2 the number fetched. Asking for 10 and
  // getting 4 gives an array with room for 10 of which 4 are valid.
  AddMethod(t, 3, {In(kUlong), Out(Array(std::move(element), 0, 2)), OptOut(Ptr(kUlong))});
  AddMethod(t, 4, {In(kUlong)});
  AddMethod(t, 5, {});
  AddMethod(t, 6, {Out(Ptr(Itf(iid)))});
}

void AddSequentialStream(WireInterface* t) {
  // Read and Write both size the buffer by parameter 1. Read also takes its valid length from
  // parameter 2, so a short read carries only the bytes that were read.
  AddMethod(t, 3, {Out(Array(Scalar(1), 1, 2)), In(kUlong), OptOut(Ptr(kUlong))});
  AddMethod(t, 4, {In(Array(Scalar(1), 1)), In(kUlong), OptOut(Ptr(kUlong))});
}

// IMoniker's own methods (after IPersistStream's). Reduce (an [in, out]
// moniker) and Enum (an enumerator without a description) stay local.
void AddMoniker(WireInterface* t) {
  const WireType bc = Itf(IID_IBindCtx), mk = Itf(IID_IMoniker);
  WireType bound;
  // The type of the bound object is whatever interface the caller names in parameter 2, the
  // REFIID, so it can't be fixed here.
  bound.kind = WireKind::kInterfaceIidIs;
  bound.iid_param = 2;
  AddMethod(t, 8, {In(bc), In(mk), In(kRefIid), Out(Ptr(bound))});
  AddMethod(t, 9, {In(bc), In(mk), In(kRefIid), Out(Ptr(bound))});
  // Unsupported methods still get an entry, so their slot keeps a callable signature and the slots
  // after it keep their numbers.
  AddMethod(t, 10, {In(bc), In(kUlong), InOut(Ptr(mk)), Out(Ptr(mk))}, false);
  AddMethod(t, 11, {In(mk), In(Scalar(4)), Out(Ptr(mk))});
  AddMethod(t, 12, {In(Scalar(4)), Out(Ptr(Itf(IID_IEnumMoniker)))}, false);
  AddMethod(t, 13, {In(mk)});
  AddMethod(t, 14, {Out(Ptr(kUlong))});
  AddMethod(t, 15, {In(bc), In(mk), In(mk)});
  AddMethod(t, 16, {In(bc), In(mk), Out(Ptr(Scalar(sizeof(FILETIME))))});
  AddMethod(t, 17, {Out(Ptr(mk))});
  AddMethod(t, 18, {In(mk), Out(Ptr(mk))});
  AddMethod(t, 19, {In(mk), Out(Ptr(mk))});
  AddMethod(t, 20, {In(bc), In(mk), Out(Ptr(Kind(WireKind::kLpwstr)))});
  AddMethod(t, 21, {In(bc), In(mk), In(Kind(WireKind::kLpwstr)), OptOut(Ptr(kUlong)), Out(Ptr(mk))});
  AddMethod(t, 22, {Out(Ptr(kUlong))});
}

// IBindCtx: the bound objects and the object parameters travel; the bind
// options (a record sized by its caller) and the running-object table stay
// local.
void AddBindCtx(WireInterface* t) {
  AddMethod(t, 3, {In(Itf(IID_IUnknown))});
  AddMethod(t, 4, {In(Itf(IID_IUnknown))});
  AddMethod(t, 5, {});
  AddMethod(t, 6, {In(Ptr(Scalar(sizeof(BIND_OPTS))))}, false);
  AddMethod(t, 7, {InOut(Ptr(Scalar(sizeof(BIND_OPTS))))}, false);
  AddMethod(t, 8, {Out(Ptr(Itf(IID_IRunningObjectTable)))}, false);
  AddMethod(t, 9, {In(Kind(WireKind::kLpwstr)), In(Itf(IID_IUnknown))});
  AddMethod(t, 10, {In(Kind(WireKind::kLpwstr)), Out(Ptr(Itf(IID_IUnknown)))});
  AddMethod(t, 11, {Out(Ptr(Itf(IID_IEnumString)))});
  AddMethod(t, 12, {In(Kind(WireKind::kLpwstr))});
}

bool AddBuiltin(REFIID iid, WireInterface* t) {
  const WireType u64 = Scalar(8);
  // IUnknown succeeds with no methods added. This also ends the walk up the base interfaces in
  // AddFromTypeInfo.
  if (iid == IID_IUnknown) return true;
  if (iid == IID_IDispatch) {
    AddDispatch(t);
  } else if (iid == IID_IClassFactory) {
    // COM does not aggregate objects across apartments, so the outer object of CreateInstance is
    // marked instead of being treated as an ordinary interface argument. The created object's type
    // comes from parameter 1.
    WireType outer = Itf(IID_IUnknown);
    outer.no_aggregation = true;
    WireType made;
    made.kind = WireKind::kInterfaceIidIs;
    made.iid_param = 1;
    AddMethod(t, 3, {In(outer), In(kRefIid), Out(Ptr(made))});
    AddMethod(t, 4, {In(Scalar(4))});
  } else if (iid == IID_ISupportErrorInfo) {
    AddMethod(t, 3, {In(kRefIid)});
  } else if (iid == IID_IConnectionPointContainer) {
    AddMethod(t, 3, {Out(Ptr(Itf(IID_IEnumConnectionPoints)))});
    AddMethod(t, 4, {In(kRefIid), Out(Ptr(Itf(IID_IConnectionPoint)))});
  } else if (iid == IID_IConnectionPoint) {
    AddMethod(t, 3, {Out(Ptr(Scalar(sizeof(IID))))});
    AddMethod(t, 4, {Out(Ptr(Itf(IID_IConnectionPointContainer)))});
    AddMethod(t, 5, {In(Itf(IID_IUnknown)), Out(Ptr(kUlong))});
    AddMethod(t, 6, {In(kUlong)});
    AddMethod(t, 7, {Out(Ptr(Itf(IID_IEnumConnections)))});
  } else if (iid == IID_IEnumConnections) {
    static_assert(sizeof(CONNECTDATA) == 16);
    AddEnumerator(t, iid, Record(sizeof(CONNECTDATA), {{offsetof(CONNECTDATA, pUnk), Itf(IID_IUnknown)},
                                                       {offsetof(CONNECTDATA, dwCookie), Scalar(4)}}));
  } else if (iid == IID_IEnumConnectionPoints) {
    AddEnumerator(t, iid, Itf(IID_IConnectionPoint));
  } else if (iid == IID_IEnumVARIANT) {
    AddEnumerator(t, iid, Kind(WireKind::kVariant));
  } else if (iid == IID_IEnumUnknown) {
    AddEnumerator(t, iid, Itf(IID_IUnknown));
  } else if (iid == IID_IEnumString) {
    AddEnumerator(t, iid, Kind(WireKind::kLpwstr));
  } else if (iid == IID_ISequentialStream) {
    AddSequentialStream(t);
  } else if (iid == IID_IStream) {
    static_assert(offsetof(STATSTG, type) == 8);
    AddSequentialStream(t);
    AddMethod(t, 5, {In(u64), In(kUlong), OptOut(Ptr(u64))});
    AddMethod(t, 6, {In(u64)});
    AddMethod(t, 7, {In(Itf(IID_IStream)), In(u64), OptOut(Ptr(u64)), OptOut(Ptr(u64))});
    AddMethod(t, 8, {In(kUlong)});
    AddMethod(t, 9, {});
    AddMethod(t, 10, {In(u64), In(u64), In(kUlong)});
    AddMethod(t, 11, {In(u64), In(u64), In(kUlong)});
    // The name is a string pointer in the first 8 bytes and needs its own handling. Everything
    // from offset 8 on is plain data and travels as one block.
    AddMethod(t, 12, {Out(Ptr(Record(sizeof(STATSTG), {{0, Kind(WireKind::kLpwstr)},
                                                       {8, Scalar(sizeof(STATSTG) - 8)}}))),
                      In(kUlong)});
    AddMethod(t, 13, {Out(Ptr(Itf(IID_IStream)))});
  } else if (iid == IID_IPersist || iid == IID_IPersistStream || iid == IID_IMoniker) {
    AddMethod(t, 3, {Out(Ptr(Scalar(sizeof(CLSID))))});
    // Slots follow the inheritance chain: IPersist has slot 3, IPersistStream adds 4 to 7, and
    // IMoniker continues at 8.
    if (iid != IID_IPersist) {
      AddMethod(t, 4, {});
      AddMethod(t, 5, {In(Itf(IID_IStream))});
      AddMethod(t, 6, {In(Itf(IID_IStream)), In(Scalar(4))});
      AddMethod(t, 7, {Out(Ptr(u64))});
    }
    if (iid == IID_IMoniker) AddMoniker(t);
  } else if (iid == IID_IBindCtx) {
    AddBindCtx(t);
  } else if (iid == IID_IParseDisplayName) {
    AddMethod(t, 3, {In(Itf(IID_IBindCtx)), In(Kind(WireKind::kLpwstr)), OptOut(Ptr(kUlong)),
                     Out(Ptr(Itf(IID_IMoniker)))});
  } else {
    // Nothing has been added to the table at this point, so the caller can go on to fill it from
    // type information.
    return false;
  }
  return true;
}

bool AddFromTypeInfo(ITypeInfo* ti, WireInterface* t, int depth) {
  // Bounds the recursion through base interfaces and dual views, so a circular chain fails instead
  // of exhausting the stack.
  if (depth > 32) return false;
  ScopedTypeAttr attr(ti);
  if (!attr) return false;
  // Written-out interfaces take precedence over their type information, for bases as well. An
  // interface derived from IDispatch therefore gets slots 3 to 6 from AddDispatch.
  if (AddBuiltin(attr->guid, t)) return true;
  if (attr->typekind == TKIND_DISPATCH) {
    if (!(attr->wTypeFlags & TYPEFLAG_FDUAL)) {
      AddDispatch(t);  // a pure dispinterface travels as IDispatch
      return true;
    }
    // For a dual interface, index -1 asks for the vtable view of the same interface; the
    // dispinterface view doesn't describe the direct calls.
    HREFTYPE href;
    ScopedTypeInfo view;
    if (FAILED(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) ||
        FAILED(ti->GetRefTypeInfo(href, &view.ti)) || !view.ti)
      return false;
    return AddFromTypeInfo(view.ti, t, depth + 1);
  }
  if (attr->typekind != TKIND_INTERFACE) return false;
  // The base goes first and fills the lower slots; the loop below then adds only the functions
  // this interface declares itself.
  if (attr->cImplTypes > 0) {
    HREFTYPE href;
    ScopedTypeInfo base;
    if (FAILED(ti->GetRefTypeOfImplType(0, &href)) || FAILED(ti->GetRefTypeInfo(href, &base.ti)) ||
        !base.ti || !AddFromTypeInfo(base.ti, t, depth + 1))
      return false;
  }
  TypeInfoView view;
  // Null when there is no such model for this type information. Pointers to scalars then stay
  // pointers to a single element.
  const std::vector<tlb::FuncModel>* funcs = GetTypeInfoView(ti, &view) ? view.funcs : nullptr;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(ti->GetFuncDesc(i, &fd)) || !fd) return false;
    auto m = std::make_unique<WireMethod>();
    // Turns a byte offset into a slot number: with 8-byte pointers, offset 56 is slot 7, the first
    // after IDispatch. Slots below 3 belong to IUnknown and are refused.
    m->slot = fd->oVft / static_cast<SHORT>(sizeof(void*));
    m->arg_types.push_back(&ffi_type_pointer);
    bool ok = m->slot >= 3;
    bool supported = true;
    m->result = ScalarFfi(fd->elemdescFunc.tdesc.vt);
    if (fd->elemdescFunc.tdesc.vt == VT_VOID) m->result = &ffi_type_void;
    // Results must be void or a scalar of at most 4 bytes, such as an HRESULT. One method
    // returning a 64-bit value makes the whole interface fail.
    if (!m->result || (m->result->size > 4 && m->result != &ffi_type_void)) ok = false;
    for (SHORT j = 0; ok && j < fd->cParams; ++j) {
      const ELEMDESC& e = fd->lprgelemdescParam[j];
      WireParam p;
      USHORT flags = e.paramdesc.wParamFlags;
      p.out = (flags & PARAMFLAG_FOUT) != 0;
      // A parameter without direction flags counts as [in]; one marked only [out] is not sent.
      p.in = (flags & PARAMFLAG_FIN) != 0 || !p.out;
      ffi_type* type = nullptr;
      if (!Describe(ti, e.tdesc, &p.type, &type, 0)) {
        // Cannot travel: keep the slot's shape where the type is known.
        supported = false;
        type = e.tdesc.vt == VT_PTR ? &ffi_type_pointer : ScalarFfi(e.tdesc.vt);
        if (e.tdesc.vt == VT_VARIANT) type = VariantFfi();
        if (!type) {
          ok = false;
          break;
        }
      }
      // A result can only come back through a pointer, so an [out] parameter of any other kind
      // can't be honoured.
      if (p.type.kind != WireKind::kPointer && p.out) supported = false;
      m->arg_types.push_back(type);
      m->params.push_back(p);
    }
    // Released before `ok` is tested so that the failure path frees it too. Nothing after this
    // reads the descriptor.
    ti->ReleaseFuncDesc(fd);
    if (!ok) return false;
    // [in, size_is(n)] pointers to scalars: arrays of n elements, from the
    // parameter links our own type libraries keep.
    if (funcs && i < funcs->size() && (*funcs)[i].params.size() == m->params.size()) {
      for (size_t j = 0; j < m->params.size(); ++j) {
        WireParam& p = m->params[j];
        const tlb::ParamModel& model = (*funcs)[i].params[j];
        // Only [in] pointers to scalars become arrays; [out] ones keep describing a single
        // element.
        if (model.size_is == tlb::kNoParamIndex || p.out || p.type.kind != WireKind::kPointer ||
            p.type.pointee->kind != WireKind::kScalar)
          continue;
        const WireParam& count = m->params[model.size_is];
        // The element count has to be a 4-byte scalar passed by value.
        if (count.type.kind != WireKind::kScalar || count.type.size != 4) {
          supported = false;
          continue;
        }
        // For `(ULONG n, long* values)` with size_is(n), parameter 1 changes from a pointer to one
        // 4-byte scalar into an array of them sized by parameter 0. The libffi type stays a
        // pointer, so `arg_types` needs no update.
        p.type = Array(*p.type.pointee, model.size_is);
      }
    }
    // [iid_is] void**: the IID is the REFIID parameter before it.
    for (size_t j = 0; j < m->params.size(); ++j) {
      WireParam& p = m->params[j];
      if (p.type.kind == WireKind::kPointer && p.type.pointee->kind == WireKind::kInterfaceIidIs) {
        int found = -1;
        for (size_t k = 0; k < m->params.size(); ++k) {
          const WireParam& q = m->params[k];
          // The IID is recognised by shape. A GUID record has only scalar fields and a scalar
          // array, 4 + 2 + 2 + 8 = 16 bytes, so Describe has already reduced it to a 16-byte
          // scalar.
          if (q.type.kind == WireKind::kPointer && q.type.pointee->kind == WireKind::kScalar &&
              q.type.pointee->size == sizeof(GUID) && !q.out)
            found = static_cast<int>(k);
        }
        // Without an IID nothing says which interface the `void**` returns, so the method can't
        // travel.
        if (found < 0) supported = false;
        p.type.pointee->iid_param = found;
      }
    }
    m->supported = supported;
    // Done last because the signature refers to the `arg_types` buffer, which must have stopped
    // growing.
    if (ffi_prep_cif(&m->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(m->arg_types.size()),
                     m->result, m->arg_types.data()) != FFI_OK)
      return false;
    Put(t, std::move(m));
  }
  return true;
}

// The description when one was made already, else null.
const WireInterface* KnownWireInterface(REFIID iid) {
  std::lock_guard<std::mutex> lock(C().mu);
  auto it = C().tables.find(iid);
  return it == C().tables.end() ? nullptr : it->second;
}

}  // namespace

const WireInterface* WireInterfaceFor(REFIID iid, const ProxyEntries& entries) {
  // A cached table is returned as it is, so `entries` matters only to the call that builds it.
  if (const WireInterface* known = KnownWireInterface(iid)) return known;
  auto table = std::make_unique<WireInterface>();
  table->iid = iid;
  // Building runs without the lock, so a slow type library lookup doesn't hold up other
  // interfaces. Failures aren't cached; the next request for the same IID tries again.
  if (!AddBuiltin(iid, table.get())) {
    ITypeInfo* info = TypeInfoForInterface(iid);
    if (!info) return nullptr;
    bool ok = AddFromTypeInfo(info, table.get(), 0);
    // TypeInfoForInterface hands over a reference, which is dropped here whether or not the
    // description succeeded.
    info->Release();
    if (!ok) return nullptr;
  }
  // The interface's C++ type, so that the sanitizer's dynamic-type check
  // accepts calls through proxies.
  if (!com::LayOutProxyVtable(entries, CxxTypeForInterface(iid), &table->methods, &table->layout))
    return nullptr;
  // Two threads may have built the same table. The first to arrive gives up ownership to the
  // cache; the other's insert does nothing, its own copy is destroyed on return, and both get the
  // same pointer.
  std::lock_guard<std::mutex> lock(C().mu);
  auto [it, inserted] = C().tables.emplace(iid, table.get());
  if (inserted) table.release();
  return it->second;
}

}  // namespace zyl::platform::remoting
